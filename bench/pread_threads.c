/* The C ceiling of the thread rows: THREADS threads, started together, each pread(2) 1 KiB at
 * offset 0 of its own file OPERATIONS times (thread i reads PREFIX followed by i); prints the wall
 * seconds from the start to the last join.
 *
 *     pread_threads PREFIX THREADS OPERATIONS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static const char* prefix;
static long operations;
static pthread_barrier_t start_line;

static void* reader(void* number) {
  char name[4096];
  snprintf(name, sizeof name, "%s%ld", prefix, (long)(intptr_t)number);
  const int file = open(name, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    perror(name);
    exit(1);
  }
  char buffer[1024];
  pthread_barrier_wait(&start_line);
  for (long i = 0; i < operations; ++i) {
    if (pread(file, buffer, sizeof buffer, 0) < 0) {
      perror("pread");
      exit(1);
    }
  }
  close(file);
  return NULL;
}

static double now(void) {
  struct timespec moment;
  clock_gettime(CLOCK_MONOTONIC, &moment);
  return (double)moment.tv_sec + (double)moment.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PREFIX THREADS OPERATIONS\n", argv[0]);
    return 2;
  }
  prefix = argv[1];
  const int count = atoi(argv[2]);
  operations = atol(argv[3]);
  if (count < 1 || operations < 1) return 2;
  pthread_t* threads = calloc((size_t)count, sizeof *threads);
  if (threads == NULL) return 1;
  pthread_barrier_init(&start_line, NULL, (unsigned)count + 1);
  for (int i = 0; i < count; ++i) {
    if (pthread_create(&threads[i], NULL, reader, (void*)(intptr_t)i) != 0) return 1;
  }
  pthread_barrier_wait(&start_line);
  const double start = now();
  for (int i = 0; i < count; ++i) pthread_join(threads[i], NULL);
  printf("%.9f\n", now() - start);
  return 0;
}
