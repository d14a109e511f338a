// Execution context queries and the page-fault disabling used around
// atomic mappings.
#pragma once

#include "thread_info.h"

namespace quarn {

// The preemption count of thread_stack_info: preemption-disable depth in
// bits 0-7, the softirq count in bits 8-15 (SOFTIRQ_OFFSET while softirq
// handlers run, SOFTIRQ_DISABLE_OFFSET per bottom-half disable), the
// hard-interrupt nesting in bits 16-19 and the non-maskable bit 20.
constexpr s32 PREEMPT_MASK = 0x000000ff;
constexpr s32 SOFTIRQ_MASK = 0x0000ff00;
constexpr s32 HARDIRQ_MASK = 0x000f0000;
constexpr s32 NMI_MASK = 0x00100000;
constexpr s32 PREEMPT_OFFSET = 0x1;
constexpr s32 SOFTIRQ_OFFSET = 0x100;
constexpr s32 SOFTIRQ_DISABLE_OFFSET = 0x200;
constexpr s32 HARDIRQ_OFFSET = 0x10000;
constexpr s32 NMI_OFFSET = 0x100000;
// Hard interrupt, softirq running or bottom halves disabled.
constexpr s32 IN_INTERRUPT_MASK = SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK;

inline s32 preempt_count() { return current_thread_info()->preempt_count; }
inline void preempt_count_set(s32 count) { current_thread_info()->preempt_count = count; }
inline void preempt_count_add(s32 value) { current_thread_info()->preempt_count += value; }
inline void preempt_count_sub(s32 value) { current_thread_info()->preempt_count -= value; }

// True in hard or soft interrupt context (or with bottom halves off).
bool in_interrupt();
// Hard-interrupt context; serving a soft interrupt (not merely with bottom
// halves off); non-maskable interrupt context.
bool in_irq();
bool in_serving_softirq();
bool in_nmi();
// While disabled, a fault in a user access fails at once instead of
// sleeping to bring the page in.
void pagefault_disable();
void pagefault_enable();

}  // namespace quarn
