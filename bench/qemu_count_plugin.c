// A TCG plugin for qemu-arm (user mode) that counts the guest instructions a thread
// executes between its calls of ostrel_bench_count_start() and
// ostrel_bench_count_stop() (bench/CountedRegion.h), summed over all threads, and
// writes the sum to the file named by its argument out=FILE when the program ends:
// the ARM rows' counterpart of callgrind's instruction counts.
//
//   qemu-arm -L / -plugin ./qemu_count_plugin.so,out=FILE PROGRAM ARGS...
//
// Counted per translated block as it runs (its instructions at once), so a block
// left early by a fault counts whole; the benchmarks' blocks are not. The marker
// functions are found by their symbols, which QEMU looks up in the program itself.
//
// Built by bench/run.sh for the build machine. Debian 12 ships no qemu-plugin.h, so
// the few functions of QEMU's plugin API used here are declared below, as version 1
// of the API (QEMU 7.2) has them.

#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const char* qemu_plugin_insn_symbol(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

// Threads get their vCPU index in order of creation; a benchmark makes a few dozen.
#define MAX_THREADS 4096

static bool counting[MAX_THREADS];  // each slot written by its own thread only
static uint64_t counted[MAX_THREADS];
static _Atomic uint64_t total;
static char out_path[1024];

static void OnBlock(unsigned int vcpu, void* userdata) {
  if (vcpu < MAX_THREADS && counting[vcpu]) {
    counted[vcpu] += (uint64_t)(uintptr_t)userdata;
  }
}

static void OnStart(unsigned int vcpu, void* userdata) {
  (void)userdata;
  if (vcpu < MAX_THREADS) {
    counting[vcpu] = true;
    counted[vcpu] = 0;
  }
}

static void OnStop(unsigned int vcpu, void* userdata) {
  (void)userdata;
  if (vcpu < MAX_THREADS && counting[vcpu]) {
    counting[vcpu] = false;
    atomic_fetch_add(&total, counted[vcpu]);
  }
}

static void OnTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  const char* symbol = n > 0 ? qemu_plugin_insn_symbol(qemu_plugin_tb_get_insn(tb, 0)) : NULL;
  if (symbol && strcmp(symbol, "ostrel_bench_count_start") == 0) {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, OnStart, QEMU_PLUGIN_CB_NO_REGS, NULL);
  } else if (symbol && strcmp(symbol, "ostrel_bench_count_stop") == 0) {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, OnStop, QEMU_PLUGIN_CB_NO_REGS, NULL);
  } else {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, OnBlock, QEMU_PLUGIN_CB_NO_REGS, (void*)(uintptr_t)n);
  }
}

static void OnExit(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  FILE* out = out_path[0] ? fopen(out_path, "w") : stderr;
  if (!out) {
    return;
  }
  fprintf(out, "instructions=%llu\n", (unsigned long long)atomic_load(&total));
  if (out != stderr) {
    fclose(out);
  }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const void* info, int argc,
                                                               char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      snprintf(out_path, sizeof(out_path), "%s", argv[i] + 4);
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, OnTranslate);
  qemu_plugin_register_atexit_cb(id, OnExit, NULL);
  return 0;
}
