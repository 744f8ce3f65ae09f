#pragma once
// Where a benchmark's instruction count under qemu-arm starts and stops: the
// counting plugin (bench/qemu_count_plugin.c) counts what a thread executes between
// its call of the first and of the second, and finds them by these names. Out of
// line and in the program itself (QEMU looks symbols up in the program only); they
// do nothing, and cost a call each elsewhere.

extern "C" {
void ostrel_bench_count_start();
void ostrel_bench_count_stop();
}
