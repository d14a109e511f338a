// The record at the base of every task's 8 KiB kernel-stack block. The gp
// register points at it whenever the processor runs kernel code, and the
// block is found from any kernel stack pointer by clearing the low 13 bits,
// so the block must be 8 KiB in size and aligned to 8 KiB.
#pragma once

#include "atomic.h"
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

// Bits of thread_stack_info::flags. Bits that another task or an interrupt
// may change are set and cleared with an atomic read-modify-write.
constexpr unsigned int TIF_SIGPENDING = 1;	      // a signal is pending
constexpr unsigned int TIF_NEED_RESCHED = 2;	      // reschedule before returning to user mode
constexpr unsigned int TIF_SYSCALL_AUDIT = 3;	      // never set in this system
constexpr unsigned int TIF_SECCOMP = 4;		      // never set in this system
constexpr unsigned int TIF_NOTIFY_RESUME = 5;	      // task work is queued
constexpr unsigned int TIF_RESTORE_SIGMASK = 9;	      // restore the mask saved by sigsuspend
constexpr unsigned int TIF_USEDFPU = 16;	      // FPU used this time slice (never: no FPU)
constexpr unsigned int TIF_MEMDIE = 18;	      // chosen by the OOM killer: may use the reserves
constexpr unsigned int TIF_NOHZ = 19;		      // never set in this system
constexpr unsigned int TIF_FIXADE = 20;		      // emulate misaligned user loads and stores
constexpr unsigned int TIF_LOGADE = 21;		      // log them (nothing reads it)
constexpr unsigned int TIF_LOAD_WATCH = 25;	      // load the watch registers at switch-in
constexpr unsigned int TIF_SYSCALL_TRACEPOINT = 26;  // never set in this system
constexpr unsigned int TIF_32BIT_FPREGS = 27;
constexpr unsigned int TIF_HYBRID_FPREGS = 28;
constexpr unsigned int TIF_USEDMSA = 29;	      // never set: no vector unit
constexpr unsigned int TIF_MSA_CTX_LIVE = 30;
constexpr unsigned int TIF_SYSCALL_TRACE = 31;	      // the tracer wants entry and exit stops

// The work the way back to user mode does while any of these is set.
constexpr u32 TIF_WORK_MASK = 1u << TIF_SIGPENDING | 1u << TIF_NEED_RESCHED | 1u << TIF_NOTIFY_RESUME;
constexpr u32 TIF_WORK_SYSCALL_ENTRY = 1u << TIF_SYSCALL_AUDIT | 1u << TIF_SECCOMP | 1u << TIF_NOHZ |
				       1u << TIF_SYSCALL_TRACEPOINT | 1u << TIF_SYSCALL_TRACE;
constexpr u32 TIF_WORK_SYSCALL_EXIT =
	1u << TIF_SYSCALL_AUDIT | 1u << TIF_NOHZ | 1u << TIF_SYSCALL_TRACEPOINT | 1u << TIF_SYSCALL_TRACE;
// Every bit the system-call return looks at (secure computing is an entry check only).
constexpr u32 TIF_ALLWORK_MASK = TIF_WORK_SYSCALL_EXIT | TIF_WORK_MASK;

static_assert(TIF_WORK_MASK == 0x26);
static_assert(TIF_WORK_SYSCALL_ENTRY == 0x84080018);
static_assert(TIF_WORK_SYSCALL_EXIT == 0x84080008);
static_assert(TIF_ALLWORK_MASK == 0x8408002e);

union thread_stack_block {
	thread_stack_info info;
	unsigned long stack[THREAD_STACK_SIZE / sizeof(unsigned long)];
};

static_assert(sizeof(thread_stack_block) == THREAD_STACK_SIZE);

// The running task's record, at the base of the stack block that holds the
// current stack (interrupts run on the interrupted task's stack). Host
// tests provide their own.
#ifdef QUARN_HOST_TEST
thread_stack_info *current_thread_info();
#else
// gp holds it in kernel code: the entry code derives it from the stack
// it saves the frame on, the context switch loads it with sp, and the
// kernel entry points it at the first task's block before any C code.
// The compiler never allocates gp (no small-data section, no PIC). Named
// as a global register, each use reads gp where it stands: no copy kept
// in a saved register across calls, and no asm statement in the way of
// the compiler's scheduling and its delay-slot filling.
register thread_stack_info *current_thread_info_gp __asm__("$28");

inline thread_stack_info *current_thread_info() { return current_thread_info_gp; }
#endif

inline void set_ti_thread_flag(thread_stack_info *ti, unsigned int flag)
{
	atomic_fetch_or_u32(&ti->flags, 1u << flag);
}
inline void clear_ti_thread_flag(thread_stack_info *ti, unsigned int flag)
{
	atomic_fetch_and_u32(&ti->flags, ~(1u << flag));
}
inline bool test_and_clear_ti_thread_flag(thread_stack_info *ti, unsigned int flag)
{
	return atomic_fetch_and_u32(&ti->flags, ~(1u << flag)) & (1u << flag);
}
inline bool test_ti_thread_flag(const thread_stack_info *ti, unsigned int flag)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> flag) & 1;
}
inline void set_thread_flag(unsigned int flag) { set_ti_thread_flag(current_thread_info(), flag); }
inline void clear_thread_flag(unsigned int flag) { clear_ti_thread_flag(current_thread_info(), flag); }
inline bool test_thread_flag(unsigned int flag) { return test_ti_thread_flag(current_thread_info(), flag); }

// The frame of the task's entry from user mode, directly below the unused
// top 32 bytes of its stack block.
inline exception_register_frame *task_stack_frame(thread_stack_block *block)
{
	return reinterpret_cast<exception_register_frame *>(reinterpret_cast<char *>(block) + THREAD_STACK_SIZE -
							    THREAD_STACK_TOP_RESERVE) - 1;
}

// The frame was saved on an entry from user mode.
inline bool user_mode(const exception_register_frame *regs) { return (regs->cp0_status & 0x18) == 0x10; }

}  // namespace quarn

// The first task's stack block: the boot stack, later the idle task's.
extern "C" quarn::thread_stack_block init_stack_block;
