/* A small program built in two versions for each executable format: the
 * second inserts code and data at several places, so that calls, jumps,
 * absolute pointers and relocations move between the versions. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*operation_fn)(int, int);

static int add(int a, int b) { return a + b; }
static int sub(int a, int b) { return a - b; }
#if PROGRAM_VERSION >= 2
static int mul(int a, int b) { return a * b; }
static int mod(int a, int b) { return b ? a % b : 0; }
#endif
static int xor_op(int a, int b) { return a ^ b; }

/* Absolute pointers: each entry needs a base relocation. */
static operation_fn operations[] = {
    add, sub,
#if PROGRAM_VERSION >= 2
    mul, mod,
#endif
    xor_op,
};

static const char* names[] = {
    "add", "sub",
#if PROGRAM_VERSION >= 2
    "mul", "mod",
#endif
    "xor",
};

static char scratch[4096];

__attribute__((noinline)) static int run_all(int a, int b) {
  int total = 0;
  for (size_t i = 0; i < sizeof(operations) / sizeof(operations[0]); ++i) {
    int value = operations[i](a, b);
    snprintf(scratch, sizeof(scratch), "%s(%d, %d) = %d\n", names[i], a, b,
             value);
    fputs(scratch, stdout);
    total += value;
  }
  return total;
}

#if PROGRAM_VERSION >= 2
__attribute__((noinline)) static unsigned checksum(const char* text) {
  unsigned h = 2166136261u;
  while (*text)
    h = (h ^ (unsigned char)*text++) * 16777619u;
  return h;
}
#endif

__attribute__((noinline)) static int parse(const char* text) {
  if (!text)
    return 0;
  return atoi(text);
}

int main(int argc, char** argv) {
  int a = argc > 1 ? parse(argv[1]) : 7;
  int b = argc > 2 ? parse(argv[2]) : 3;
  int total = run_all(a, b);
#if PROGRAM_VERSION >= 2
  printf("checksum %u\n", checksum(scratch));
#endif
  printf("total %d\n", total);
  return strlen(scratch) > 0 ? 0 : 1;
}
