// The record at the base of every task's 8 KiB kernel-stack block. The gp
// register points at it whenever the processor runs kernel code, and the
// block is found from any kernel stack pointer by clearing the low 13 bits,
// so the block must be 8 KiB in size and aligned to 8 KiB.
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;

// What an exception entry saves on the kernel stack. The entry code, the
// fault stubs and the generated TLB handlers use the byte offsets pinned
// below. regs[0] is stored as 0 and then serves the system-call return as
// its restart marker; k1 (regs[27]) is never saved; bad_vaddr is written
// only by the entries that need it.
struct exception_register_frame {
	u32 args[8];  // the handler's outgoing-argument space; 4-7: syscall args 5-8
	u32 regs[32];
	u32 cp0_status;
	u32 hi;
	u32 lo;
	u32 cp0_badvaddr;
	u32 cp0_cause;
	u32 cp0_epc;
};

static_assert(offsetof(exception_register_frame, regs) == 32);
static_assert(offsetof(exception_register_frame, cp0_status) == 160);
static_assert(offsetof(exception_register_frame, hi) == 164);
static_assert(offsetof(exception_register_frame, lo) == 168);
static_assert(offsetof(exception_register_frame, cp0_badvaddr) == 172);
static_assert(offsetof(exception_register_frame, cp0_cause) == 176);
static_assert(offsetof(exception_register_frame, cp0_epc) == 180);
static_assert(sizeof(exception_register_frame) == 184);

constexpr size_t THREAD_STACK_SIZE = 8192;
constexpr u32 THREAD_STACK_MASK = ~static_cast<u32>(THREAD_STACK_SIZE - 1);
// The top 32 bytes of a block are never used; the frame of an entry from
// user mode lies directly below them.
constexpr size_t THREAD_STACK_TOP_RESERVE = 32;
constexpr size_t EXCEPTION_FRAME_SIZE = sizeof(exception_register_frame);
// Where the boot stack starts inside the first task's block: below the
// unused top and room for one register frame.
constexpr size_t BOOT_STACK_OFFSET =
	THREAD_STACK_SIZE - THREAD_STACK_TOP_RESERVE - EXCEPTION_FRAME_SIZE;

// The entry code addresses these fields by fixed offsets: keep the order.
struct thread_stack_info {
	task_struct *task;
	u32 flags;
	u32 tls_value;
	u32 cpu;
	s32 preempt_count;
	u32 unused;
	u32 addr_limit;
	exception_register_frame *regs;
	u32 syscall_nr;
};

static_assert(offsetof(thread_stack_info, flags) == 4);
static_assert(offsetof(thread_stack_info, tls_value) == 8);
static_assert(offsetof(thread_stack_info, preempt_count) == 16);
static_assert(offsetof(thread_stack_info, addr_limit) == 24);
static_assert(offsetof(thread_stack_info, regs) == 28);
static_assert(offsetof(thread_stack_info, syscall_nr) == 32);
static_assert(BOOT_STACK_OFFSET == 7976);

union thread_stack_block {
	thread_stack_info info;
	unsigned long stack[THREAD_STACK_SIZE / sizeof(unsigned long)];
};

static_assert(sizeof(thread_stack_block) == THREAD_STACK_SIZE);

// The running task's thread_stack_info: the base of the stack block that
// the current stack pointer lies in.
inline thread_stack_info *current_thread_info()
{
	return reinterpret_cast<thread_stack_info *>(
		reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & THREAD_STACK_MASK);
}

}  // namespace quarn

// The first task's stack block: the boot stack, later the idle task's.
extern "C" quarn::thread_stack_block init_stack_block;
