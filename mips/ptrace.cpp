// The architecture half of process tracing: the requests whose data
// depend on the MIPS register model (the user area, the register records,
// the FP registers, the thread pointer and the watch points), the two
// register sets of the generic register-set requests, and the stops at
// system-call entry and exit. Register data come from the tracee's frame
// at the top of its kernel stack and from the FP area of its switch record.
#include "ptrace.h"

#include "cpu_data.h"
#include "errno.h"
#include "sched.h"
#include "signal.h"
#include "string.h"
#include "task.h"
#include "thread_info.h"
#include "uaccess.h"

namespace quarn {

namespace {

// User-area word numbers.
constexpr unsigned long FPR_BASE = 32;
// Numbering continues after the 32 general registers (0-31) and the 32 FP registers (32-63), so
// the first special word is 64. These are word numbers, not byte offsets.
constexpr unsigned long PC = 64;
constexpr unsigned long CAUSE = 65;
constexpr unsigned long BADVADDR = 66;
constexpr unsigned long MMHI = 67;
constexpr unsigned long MMLO = 68;
constexpr unsigned long FPC_CSR = 69;
constexpr unsigned long FPC_EIR = 70;

// FCSR cause bits 12-17: never set by a tracer.
constexpr u32 FPU_CSR_ALL_X = 0x0003F000;

constexpr unsigned int EM_MIPS = 8;
constexpr unsigned int NT_PRSTATUS = 1;
constexpr unsigned int NT_PRFPREG = 2;

// The general set: 45 words.
constexpr unsigned int GPR_WORDS = 45;
// Register n sits at word 6 + n, so register 31 is word 37 and lo follows at 38. Words 0-5 and 44
// have no source in the frame and read as zero.
constexpr unsigned int GPR_R0 = 6, GPR_LO = 38, GPR_HI = 39, GPR_EPC = 40, GPR_BADVADDR = 41, GPR_STATUS = 42,
		       GPR_CAUSE = 43;
// The FP area: 32 registers of 64 bits, the FCSR and the next word.
constexpr unsigned int FP_AREA_BYTES = 33 * 8;

exception_register_frame *task_regs(task_struct *task) { return task_stack_frame(task->stack); }

bool used_math(const task_struct *task) { return task->flags & PF_USED_MATH; }

u8 *fp_area(task_struct *task) { return reinterpret_cast<u8 *>(task->thread.fpr); }
// The FP register set is copied as one flat block starting at fpr, so the two control words must
// follow the registers without a gap: 256 + 4 + 4 = 264 bytes, which is FP_AREA_BYTES.
static_assert(offsetof(mips_switch_record, fcsr) == offsetof(mips_switch_record, fpr) + 256 &&
	      offsetof(mips_switch_record, msacsr) == offsetof(mips_switch_record, fpr) + 260);

// Copies between a kernel image and the register-set caller's buffer.
int regset_copy_out(const void *image, unsigned int size, unsigned int pos, unsigned int count, void *kbuf,
		    user_ptr<void> ubuf)
{
	// A position at or past the end copies nothing and still succeeds. It also keeps size - pos
	// below from wrapping.
	if (pos >= size)
		return 0;
	// A request running past the end is shortened: with size 264, pos 256 and count 100, 8 bytes
	// are copied.
	if (count > size - pos)
		count = size - pos;
	// A kernel buffer takes precedence over the user pointer. In both cases pos offsets the image
	// alone; the caller's buffer is filled from its start.
	if (kbuf) {
		memcpy(kbuf, static_cast<const u8 *>(image) + pos, count);
		return 0;
	}
	return copy_to_user(ubuf, static_cast<const u8 *>(image) + pos, count) ? -EFAULT : 0;
}

int regset_copy_in(void *image, unsigned int size, unsigned int pos, unsigned int count, const void *kbuf,
		   user_ptr<const void> ubuf)
{
	if (pos >= size)
		return 0;
	if (count > size - pos)
		count = size - pos;
	if (kbuf) {
		memcpy(static_cast<u8 *>(image) + pos, kbuf, count);
		return 0;
	}
	return copy_from_user(static_cast<u8 *>(image) + pos, ubuf, count) ? -EFAULT : 0;
}

// Builds the whole 45-word set from the frame. The getter copies a slice of it out, and the setter
// uses it as the background for partial writes.
void gpr_image(task_struct *target, u32 *words)
{
	const exception_register_frame *regs = task_regs(target);
	memset(words, 0, GPR_WORDS * 4);
	// Starts at 1 so that register 0 reads as zero: its frame slot is not a real register value
	// but marks an interrupted system call for mips_do_signal. The slot of register 26 likewise
	// carries the saved fourth argument, which restart_call reads.
	for (unsigned int i = 1; i < 32; i++)
		words[GPR_R0 + i] = regs->regs[i];
	// k0 and k1 are the kernel's.
	words[GPR_R0 + 26] = words[GPR_R0 + 27] = 0;
	words[GPR_LO] = regs->lo;
	words[GPR_HI] = regs->hi;
	words[GPR_EPC] = regs->cp0_epc;
	words[GPR_BADVADDR] = regs->cp0_badvaddr;
	words[GPR_STATUS] = regs->cp0_status;
	words[GPR_CAUSE] = regs->cp0_cause;
}

int mips_gpr32_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count, void *kbuf,
		   user_ptr<void> ubuf)
{
	u32 words[GPR_WORDS];
	gpr_image(target, words);
	return regset_copy_out(words, sizeof(words), pos, count, kbuf, ubuf);
}

int mips_gpr32_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		   const void *kbuf, user_ptr<const void> ubuf)
{
	// Unlike the getter, which shortens a long request, the setter refuses a range beyond the 180
	// bytes. Testing pos first keeps the subtraction from wrapping.
	if (pos > GPR_WORDS * 4 || count > GPR_WORDS * 4 - pos)
		return -EIO;
	u32 words[GPR_WORDS];
	// The current values are loaded first so that a write covering part of a word keeps that
	// word's other bytes.
	gpr_image(target, words);
	int err = regset_copy_in(words, sizeof(words), pos, count, kbuf, ubuf);
	if (err)
		return err;
	exception_register_frame *regs = task_regs(target);
	// Visits each word the byte range touches, rounding the end up: pos 30 and count 2 give w = 7
	// alone, which is register 1. Status, cause, the bad address and the padding words are dropped
	// without an error.
	for (unsigned int w = pos / 4; w < (pos + count + 3) / 4 && w < GPR_WORDS; w++) {
		// Only user registers: regs[1..25], regs[28..31], lo, hi, EPC.
		if (w >= GPR_R0 + 1 && w <= GPR_R0 + 25)
			regs->regs[w - GPR_R0] = words[w];
		else if (w >= GPR_R0 + 28 && w <= GPR_R0 + 31)
			regs->regs[w - GPR_R0] = words[w];
		else if (w == GPR_LO)
			regs->lo = words[w];
		else if (w == GPR_HI)
			regs->hi = words[w];
		else if (w == GPR_EPC)
			regs->cp0_epc = words[w];
	}
	return 0;
}

int mips_fpr_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count, void *kbuf,
		 user_ptr<void> ubuf)
{
	return regset_copy_out(fp_area(target), FP_AREA_BYTES, pos, count, kbuf, ubuf);
}

int mips_fpr_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		 const void *kbuf, user_ptr<const void> ubuf)
{
	// Must precede the copy: a first-time FP user gets its default contents here, which would
	// otherwise overwrite the new data later, and a partial write leaves defaults around it.
	mips_init_fp_ctx(target);
	return regset_copy_in(fp_area(target), FP_AREA_BYTES, pos, count, kbuf, ubuf);
}

// Entry count times entry size must match the images behind the handlers: 45 * 4 = 180 bytes and
// 33 * 8 = 264 bytes.
const user_regset mips_regsets[] = {
	{GPR_WORDS, 4, 4, NT_PRSTATUS, mips_gpr32_get, mips_gpr32_set},
	{33, 8, 8, NT_PRFPREG, mips_fpr_get, mips_fpr_set},
};

const user_regset_view mips_user_regset_view = {"mips", mips_regsets, 2, 0, EM_MIPS};

// 32 of the FP area's 64-bit slots as 32-bit words: with the caller's
// 32-bit-registers flag, an odd number is the high word of the even slot.
u32 *fp_word(task_struct *child, unsigned long addr)
{
	// Number 35 with the flag set selects slot 2 and its second word; without the flag it selects
	// the first word of slot 3. The caller must have checked that addr is 32 to 63.
	u64 *fregs = child->thread.fpr;
	if (test_thread_flag(TIF_32BIT_FPREGS))
		return reinterpret_cast<u32 *>(&fregs[(addr & ~1UL) - FPR_BASE]) + (addr & 1);
	return reinterpret_cast<u32 *>(&fregs[addr - FPR_BASE]);
}

// The value is stored at the user address in data, and the return value is just a status. This
// keeps a register holding a negative number distinct from an error.
long peek_user(task_struct *child, unsigned long addr, unsigned long data)
{
	const exception_register_frame *regs = task_regs(child);
	u32 value;
	if (addr < 32) {
		value = regs->regs[addr];
	} else if (addr < FPR_BASE + 32) {
		// A child that has not used the FPU shows all ones, the same pattern mips_init_fp_ctx
		// would install, but peeking does not mark it as an FP user.
		value = used_math(child) ? *fp_word(child, addr) : 0xffffffff;
	} else {
		switch (addr) {
		case PC:
			value = regs->cp0_epc;
			break;
		case CAUSE:
			value = regs->cp0_cause;
			break;
		case BADVADDR:
			value = regs->cp0_badvaddr;
			break;
		case MMHI:
			value = regs->hi;
			break;
		case MMLO:
			value = regs->lo;
			break;
		case FPC_CSR:
			value = child->thread.fcsr;
			break;
		case FPC_EIR:
			value = current_cpu_data().fpu_id;
			break;
		default:
			return -EIO;
		}
	}
	return put_user(value, user_ptr<u32>(data));
}

long poke_user(task_struct *child, unsigned long addr, unsigned long data)
{
	exception_register_frame *regs = task_regs(child);
	u32 value = static_cast<u32>(data);
	if (addr < 32) {
		regs->regs[addr] = value;
		return 0;
	}
	if (addr < FPR_BASE + 32) {
		mips_init_fp_ctx(child);
		// With the flag set, one half of a slot changes and its partner register keeps its value.
		// Without it the whole 64-bit slot is assigned, so the upper half becomes zero.
		if (test_thread_flag(TIF_32BIT_FPREGS))
			*fp_word(child, addr) = value;
		else
			child->thread.fpr[addr - FPR_BASE] = value;
		return 0;
	}
	switch (addr) {
	case PC:
		regs->cp0_epc = value;
		return 0;
	case MMHI:
		regs->hi = value;
		return 0;
	case MMLO:
		regs->lo = value;
		return 0;
	case FPC_CSR:
		// A cause bit whose enable bit is also set raises an FP exception as soon as the value is
		// loaded into the FPU, so cause bits are stripped before the value is stored.
		child->thread.fcsr = value & ~FPU_CSR_ALL_X;
		return 0;
	default:
		// Cause, the bad address and the implementation register are
		// read-only.
		return -EIO;
	}
}

// The 304-byte record: 38 sign-extended 64-bit values.
constexpr unsigned long GETREGS_BYTES = 38 * 8;

long get_regs(task_struct *child, unsigned long data)
{
	if (!access_ok(user_ptr<const void>(data), GETREGS_BYTES))
		return -EIO;
	const exception_register_frame *regs = task_regs(child);
	// Each 32-bit register is widened with its sign, so 0x80001000 is reported as
	// 0xFFFFFFFF80001000. set_regs reverses this by keeping the low 32 bits.
	s64 values[38];
	for (int i = 0; i < 32; i++)
		values[i] = static_cast<s32>(regs->regs[i]);
	values[32] = static_cast<s32>(regs->lo);
	values[33] = static_cast<s32>(regs->hi);
	values[34] = static_cast<s32>(regs->cp0_epc);
	values[35] = static_cast<s32>(regs->cp0_badvaddr);
	values[36] = static_cast<s32>(regs->cp0_status);
	values[37] = static_cast<s32>(regs->cp0_cause);
	return copy_to_user(user_ptr<void>(data), values, sizeof(values)) ? -EFAULT : 0;
}

long set_regs(task_struct *child, unsigned long data)
{
	if (!access_ok(user_ptr<const void>(data), GETREGS_BYTES))
		return -EIO;
	s64 values[38];
	// The full record is read into a local array before the frame is touched, so a fault leaves
	// the child's registers unchanged.
	if (copy_from_user(values, user_ptr<const void>(data), sizeof(values)))
		return -EFAULT;
	exception_register_frame *regs = task_regs(child);
	for (int i = 0; i < 32; i++)
		regs->regs[i] = static_cast<u32>(values[i]);
	regs->lo = static_cast<u32>(values[32]);
	regs->hi = static_cast<u32>(values[33]);
	// Slots 35 to 37 (bad address, status, cause) are accepted but ignored, so a record from
	// get_regs can be edited and handed back whole.
	regs->cp0_epc = static_cast<u32>(values[34]);
	return 0;
}

long get_fpregs(task_struct *child, unsigned long data)
{
	if (!access_ok(user_ptr<const void>(data), FP_AREA_BYTES))
		return -EIO;
	u64 image[33];
	for (int i = 0; i < 32; i++)
		image[i] = used_math(child) ? child->thread.fpr[i] : ~0ULL;
	// The last slot holds the FCSR in its low half and the FPU's identification in its high half.
	// The generic FP set differs here: its last word is msacsr from the thread record.
	image[32] = child->thread.fcsr | static_cast<u64>(current_cpu_data().fpu_id) << 32;
	return copy_to_user(user_ptr<void>(data), image, sizeof(image)) ? -EFAULT : 0;
}

long set_fpregs(task_struct *child, unsigned long data)
{
	if (!access_ok(user_ptr<const void>(data), FP_AREA_BYTES))
		return -EIO;
	u64 image[33];
	if (copy_from_user(image, user_ptr<const void>(data), sizeof(image)))
		return -EFAULT;
	// For a first-time FP user this zeroes the FCSR, so the preserved bits merged in below are
	// then zero.
	mips_init_fp_ctx(child);
	for (int i = 0; i < 32; i++)
		child->thread.fpr[i] = image[i];
	// The read-only bits of the CPU's FCSR keep their old value.
	u32 mask = current_cpu_data().fpu_msk31;
	child->thread.fcsr = (static_cast<u32>(image[32]) & ~mask) | (child->thread.fcsr & mask);
	return 0;
}

// The watch record: style, then the MIPS32 union (aligned to 8).
constexpr unsigned long WATCH_RECORD_BYTES = 112;
// Each array has eight entries: 8 + 8 * 4 = 40, 40 + 8 * 2 = 56 and 56 + 8 * 2 = 72.
constexpr unsigned long W_STYLE = 0, W_LO = 8, W_HI = 40, W_MASK = 56, W_NUM = 72;

long get_watch_regs(task_struct *child, unsigned long addr)
{
	const cpu_description &cpu = current_cpu_data();
	if (!cpu.watch_reg_use_cnt || !access_ok(user_ptr<const void>(addr), WATCH_RECORD_BYTES))
		return -EIO;
	// The range check above covers the whole record, which the unchecked __put_user calls rely on.
	// Their errors are gathered and reported once at the end.
	int err = __put_user(u32(0), user_ptr<u32>(addr + W_STYLE));
	err |= __put_user(static_cast<u32>(cpu.watch_reg_use_cnt), user_ptr<u32>(addr + W_NUM));
	for (int i = 0; i < 8; i++) {
		bool used = i < cpu.watch_reg_use_cnt;
		u32 lo = used ? child->thread.watchlo[i] : 0;
		u16 hi = used ? static_cast<u16>(child->thread.watchhi[i] & 0xFFF) : 0;
		u16 mask = used ? cpu.watch_reg_masks[i] : 0;
		err |= __put_user(lo, user_ptr<u32>(addr + W_LO + 4 * i));
		err |= __put_user(hi, user_ptr<u16>(addr + W_HI + 2 * i));
		err |= __put_user(mask, user_ptr<u16>(addr + W_MASK + 2 * i));
	}
	return err ? -EFAULT : 0;
}

long set_watch_regs(task_struct *child, unsigned long addr)
{
	const cpu_description &cpu = current_cpu_data();
	if (!cpu.watch_reg_use_cnt || !access_ok(user_ptr<const void>(addr), WATCH_RECORD_BYTES))
		return -EIO;
	u32 lo[4];
	u16 hi[4];
	// All entries are read and checked before any is stored, so a rejected record leaves the
	// child's watch points as they were.
	for (int i = 0; i < cpu.watch_reg_use_cnt; i++) {
		if (__get_user(lo[i], user_ptr<const u32>(addr + W_LO + 4 * i)))
			return -EFAULT;
		// Only user addresses.
		if (lo[i] & 0x80000000)
			return -EINVAL;
		if (__get_user(hi[i], user_ptr<const u16>(addr + W_HI + 2 * i)))
			return -EFAULT;
		// Only the mask bits 3-11.
		if (hi[i] & 0xF007)
			return -EINVAL;
	}
	bool enabled = false;
	for (int i = 0; i < cpu.watch_reg_use_cnt; i++) {
		child->thread.watchlo[i] = lo[i];
		child->thread.watchhi[i] = hi[i];
		// The low three bits of a watch address are its access-type enables, the rest is the
		// address: 0x00401003 is active, 0x00401000 is not. With no entry active the load flag is
		// cleared.
		if (lo[i] & 7)
			enabled = true;
	}
	if (enabled)
		set_tsk_thread_flag(child, TIF_LOAD_WATCH);
	else
		clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
	return 0;
}

// The system-call stop; a signal the tracer left is sent afterwards.
void syscall_trace_report()
{
	task_struct *cur = get_current();
	// With PT_TRACESYSGOOD the tracer sees 0x85 instead of 5, which tells a system-call stop from
	// an ordinary trap.
	ptrace_report_trap((cur->ptrace & PT_TRACESYSGOOD) ? (SIGTRAP | 0x80) : SIGTRAP);
	// The code is cleared once sent so that it is not delivered again.
	if (cur->exit_code) {
		send_sig(cur->exit_code, cur, 1);
		cur->exit_code = 0;
	}
}

}  // namespace

const user_regset_view *task_user_regset_view(task_struct *) { return &mips_user_regset_view; }

void mips_init_fp_ctx(task_struct *task)
{
	// Later calls change nothing, so setters can call this before every write without losing
	// existing FP state.
	if (used_math(task))
		return;
	for (u64 &reg : task->thread.fpr)
		reg = ~0ULL;
	task->thread.fcsr = 0;
	task->flags |= PF_USED_MATH;
}

// The stored watch values stay in the thread record; dropping the flag is what stops them from
// being loaded.
void mips_ptrace_disable(task_struct *child) { clear_tsk_thread_flag(child, TIF_LOAD_WATCH); }

// The register records are addressed by data, but the watch records by addr. Requests that do not
// depend on the register model fall through to the generic handler.
long mips_ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return ptrace_peek_word(child, addr, data);
	case PTRACE_PEEKUSR:
		return peek_user(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return ptrace_poke_word(child, addr, data);
	case PTRACE_POKEUSR:
		return poke_user(child, addr, data);
	case PTRACE_GETREGS:
		return get_regs(child, data);
	case PTRACE_SETREGS:
		return set_regs(child, data);
	case PTRACE_GETFPREGS:
		return get_fpregs(child, data);
	case PTRACE_SETFPREGS:
		return set_fpregs(child, data);
	case PTRACE_GET_THREAD_AREA:
		return put_user(task_thread_info(child)->tls_value, user_ptr<u32>(data));
	case PTRACE_GET_WATCH_REGS:
		return get_watch_regs(child, addr);
	case PTRACE_SET_WATCH_REGS:
		return set_watch_regs(child, addr);
	default:
		return ptrace_generic_request(child, request, addr, data);
	}
}

extern "C" long mips_syscall_trace_enter(exception_register_frame *, long number)
{
	// Recorded before the stop, and for untraced calls too.
	current_thread_info()->syscall_nr = static_cast<u32>(number);
	if (test_thread_flag(TIF_SYSCALL_TRACE) && get_current()->ptrace)
		syscall_trace_report();
	// The tracer cannot cancel the call.
	return number;
}

extern "C" void mips_syscall_trace_leave(exception_register_frame *)
{
	// Both conditions are needed: a task with the flag set but no tracer attached does not stop.
	if (test_thread_flag(TIF_SYSCALL_TRACE) && get_current()->ptrace)
		syscall_trace_report();
}

}  // namespace quarn
