/* Runs one program and records its own resource usage.
 *
 * Linux carries a process's peak RSS across exec, and a child starts with a
 * copy of its parent's: a program started straight from the benchmark's
 * Python harness would report the harness's 30 MiB as its own floor. Started
 * from this small process instead, the program's ru_maxrss is its own.
 *
 * Usage: child_usage RESULT_FILE PROGRAM [ARGS...]
 * Writes "exit wall_ns user_us system_us maxrss_kib" to RESULT_FILE and exits
 * with the program's exit status (128 + signal when a signal ended it).
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long micros(struct timeval t) {
  return (long long)t.tv_sec * 1000000LL + t.tv_usec;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: child_usage RESULT_FILE PROGRAM [ARGS...]\n");
    return 125;
  }
  FILE* result = fopen(argv[1], "w");
  if (result == NULL) {
    fprintf(stderr, "child_usage: %s: %s\n", argv[1], strerror(errno));
    return 125;
  }
  long long start = now_ns();
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "child_usage: fork: %s\n", strerror(errno));
    return 125;
  }
  if (child == 0) {
    fclose(result);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "child_usage: %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "child_usage: wait4: %s\n", strerror(errno));
      return 125;
    }
  }
  long long wall = now_ns() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(result, "%d %lld %lld %lld %ld\n", code, wall, micros(usage.ru_utime),
          micros(usage.ru_stime), usage.ru_maxrss);
  if (fclose(result) != 0) return 125;
  return code;
}
