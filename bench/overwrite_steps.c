/* The steps of an overwrite in C, to tell what each costs apart from the rest of a write:
 * a 1 KiB text written to a new file beside the name, which then takes the name, OPERATIONS
 * times over NAMES names in DIR. Prints microseconds per overwrite for each variant:
 *
 *   rename          rename(2) over the name (what os.replace does; ext4 starts writeback of the
 *                   new file at such a rename: auto_da_alloc)
 *   exchange        renameat2(RENAME_EXCHANGE), then unlink of the old file (no writeback started)
 *   exchange+wb     sync_file_range(SYNC_FILE_RANGE_WRITE) of the new file, then the exchange
 *   rename+closer   rename, with the replaced file's last close left to another thread
 *   exchange+closer exchange, with the old file's last close left to another thread
 *   exchange+wb+closer  both
 *
 * Deferred closes go to one closer thread through a queue of 64 (a full queue closes in the
 * caller), and each variant's timed round lasts until that thread has closed what it was given.
 *
 *     overwrite_steps DIR NAMES OPERATIONS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { RENAME, EXCHANGE, EXCHANGE_WRITEBACK, RENAME_CLOSER, EXCHANGE_CLOSER, EXCHANGE_WRITEBACK_CLOSER, VARIANTS };
static const char* variant_names[VARIANTS] = {"rename",          "exchange",        "exchange+wb",
                                             "rename+closer",   "exchange+closer", "exchange+wb+closer"};

/* A closer thread with a bounded queue, as the file store's: a full queue closes in the caller.
 * Each timed round ends only when the closer has closed all it was handed, so what it defers
 * is still counted in the round that caused it (a throughput, not only the caller's latency). */
enum { QUEUE = 64 };
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_work = PTHREAD_COND_INITIALIZER, queue_idle = PTHREAD_COND_INITIALIZER;
static int queue[QUEUE], queued, closing;
static long closed_in_caller;

static void* closer(void* unused) {
  (void)unused;
  pthread_mutex_lock(&queue_lock);
  for (;;) {
    while (queued == 0) pthread_cond_wait(&queue_work, &queue_lock);
    const int fd = queue[--queued];
    closing = 1;
    pthread_mutex_unlock(&queue_lock);
    close(fd);
    pthread_mutex_lock(&queue_lock);
    closing = 0;
    if (queued == 0) pthread_cond_broadcast(&queue_idle);
  }
  return NULL;
}

static void close_later(int fd) {
  pthread_mutex_lock(&queue_lock);
  if (queued == QUEUE) {
    ++closed_in_caller;
    pthread_mutex_unlock(&queue_lock);
    close(fd);
    return;
  }
  queue[queued++] = fd;
  pthread_cond_signal(&queue_work);
  pthread_mutex_unlock(&queue_lock);
}

static void wait_for_closer(void) {
  pthread_mutex_lock(&queue_lock);
  while (queued != 0 || closing) pthread_cond_wait(&queue_idle, &queue_lock);
  pthread_mutex_unlock(&queue_lock);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void must(int ok, const char* what) {
  if (!ok) {
    perror(what);
    exit(1);
  }
}

static void overwrite(int dir, const char* name, const char* text, int variant) {
  const int old = openat(dir, name, O_RDWR | O_CLOEXEC);
  must(old >= 0, "open old");
  const int staged = openat(dir, ".staged", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  must(staged >= 0, "create staged");
  must(write(staged, text, 1024) == 1024, "write");
  if (variant == EXCHANGE_WRITEBACK || variant == EXCHANGE_WRITEBACK_CLOSER) sync_file_range(staged, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (variant == RENAME || variant == RENAME_CLOSER) {
    must(renameat(dir, ".staged", dir, name) == 0, "rename");
  } else {
    must(renameat2(dir, ".staged", dir, name, RENAME_EXCHANGE) == 0, "exchange");
    must(unlinkat(dir, ".staged", 0) == 0, "unlink old");
  }
  close(staged);
  if (variant >= RENAME_CLOSER) {
    close_later(old);
  } else {
    close(old);
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR NAMES OPERATIONS\n", argv[0]);
    return 2;
  }
  const int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(dir >= 0, argv[1]);
  const long names = atol(argv[2]), operations = atol(argv[3]);
  char text[1024];
  memset(text, 'x', sizeof text);
  pthread_t thread;
  pthread_create(&thread, NULL, closer, NULL);
  char name[64];
  for (long i = 0; i < names; ++i) {
    snprintf(name, sizeof name, "f%ld", i);
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    must(fd >= 0 && write(fd, text, sizeof text) == sizeof text, "create");
    close(fd);
  }
  /* Variants interleaved round by round, so that the machine's drift touches each alike. */
  double spent[VARIANTS] = {0};
  const int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    for (int variant = 0; variant < VARIANTS; ++variant) {
      const double start = now();
      for (long i = 0; i < operations / rounds; ++i) {
        snprintf(name, sizeof name, "f%ld", i % names);
        overwrite(dir, name, text, variant);
      }
      wait_for_closer();
      spent[variant] += now() - start;
    }
  }
  for (int variant = 0; variant < VARIANTS; ++variant) {
    printf("%-18s %8.1f us/op\n", variant_names[variant], spent[variant] * 1e6 / (operations / rounds * rounds));
  }
  printf("closed in the caller (queue full): %ld of %ld deferred\n", closed_in_caller, 3 * (operations / rounds * rounds));
  return 0;
}
