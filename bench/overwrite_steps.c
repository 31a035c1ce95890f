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

/* A closer thread: descriptors handed over a pipe, closed there. */
static int closer_pipe[2];
static void* closer(void* unused) {
  (void)unused;
  int fd;
  while (read(closer_pipe[0], &fd, sizeof fd) == sizeof fd) close(fd);
  return NULL;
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
    must(write(closer_pipe[1], &old, sizeof old) == sizeof old, "hand over");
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
  must(pipe(closer_pipe) == 0, "pipe");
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
      spent[variant] += now() - start;
    }
  }
  for (int variant = 0; variant < VARIANTS; ++variant) {
    printf("%-16s %8.1f us/op\n", variant_names[variant], spent[variant] * 1e6 / (operations / rounds * rounds));
  }
  return 0;
}
