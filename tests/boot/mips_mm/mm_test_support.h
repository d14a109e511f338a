// What the processor-layer self-test and benchmark kernels share: serial
// output, the captured kernel log, checks, test-only exception vectors and
// a few direct processor accesses.
#pragma once

#include "types.h"

namespace quarn {
struct seq_file;
}

namespace mm_test {

using quarn::u32;

void put_text(const char *s);
void put_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The kernel log since the last clear (printk is captured), levels dropped.
void log_clear();
bool log_has(const char *text);
// What seq_printf wrote since the last clear.
void seq_clear();
const char *seq_text();

extern int passed, failed;
void check(bool ok, const char *name, unsigned long expected, unsigned long actual);
void check_eq(const char *name, unsigned long expected, unsigned long actual);
void check_log(const char *name, const char *text);
void check_text(const char *name, const char *haystack, const char *needle);
// "N passed, M failed", then a restart.
[[noreturn]] void finish();

// The general vector dispatching through a test table: the TLB fast paths
// for codes 1-3, a report for everything else. Clears Status.BEV.
void install_vectors();

// The TLB slot mapping va under the current ASID, or -1.
int tlb_probe_slot(unsigned long va);
// Accesses that may take an exception: compiler barriers around them.
u32 load(unsigned long va);
void store(unsigned long va, u32 v);
// The same with an exception-table entry: 0, or -EFAULT when the access
// faulted and resumed at its fixup.
long probe_load(unsigned long va, u32 *value);
long probe_store(unsigned long va, u32 value);
// CP0 Count: one tick per two instructions.
u32 read_count();

}  // namespace mm_test
