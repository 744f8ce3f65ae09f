#include "CountedRegion.h"

// The empty statements keep the compiler from folding the two into one function.
extern "C" {
__attribute__((noinline, used)) void ostrel_bench_count_start() { asm volatile("" ::: "memory"); }
__attribute__((noinline, used)) void ostrel_bench_count_stop() { asm volatile("" ::: "memory"); }
}
