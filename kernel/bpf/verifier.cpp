// The BPF verifier: before a loaded program may run, a depth-first walk
// of its control flow proves that it has no loops and no unreachable
// instructions, and a symbolic execution of every path, pruned where an
// equivalent state was already proved safe, proves that it reads only
// initialised registers and stack, reaches memory only through pointers
// it may use and inside their bounds, calls only its type's helpers with
// arguments of the right types and leaves a result in R0. Map
// descriptors become map addresses and context loads are converted. A
// log of the walk can be handed back.
#include "atomic_rmw.h"
#include "bpf.h"

#include "err.h"
#include "errno.h"
#include "file.h"
#include "mutex.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"
#include "vmalloc.h"
#include "vfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// What the verifier knows about a register's content. The values index reg_type_str, so both must
// keep the same order. do_check also stores them in the imm field of loads, where 0 has to mean
// that no type was recorded yet.
enum reg_type : u32 {
	NOT_INIT = 0,
	UNKNOWN_VALUE = 1,
	PTR_TO_CTX = 2,
	CONST_PTR_TO_MAP = 3,
	PTR_TO_MAP_VALUE = 4,
	PTR_TO_MAP_VALUE_OR_NULL = 5,
	FRAME_PTR = 6,
	PTR_TO_STACK = 7,
	CONST_IMM = 8,
};

const char *const reg_type_str[] = {"?", "inv", "ctx", "map_ptr", "map_value", "map_value_or_null", "fp", "fp", "imm"};

// State of one stack byte: never written, part of a saved pointer, or plain data. STACK_INVALID
// must stay 0, because do_check sets up the stack with memset.
constexpr u8 STACK_INVALID = 0, STACK_SPILL = 1, STACK_MISC = 2;
constexpr unsigned int MAX_USED_MAPS = 64;
constexpr int MAX_PROCESSED = 32768;
// Limit on branches waiting at the same time, not on branches in the program; push_branch enforces
// it.
constexpr int MAX_PENDING = 1024;
constexpr int REG_SIZE = 8;

// Two 32-bit members leave no padding, which lets states_equal compare registers with memcmp.
struct verifier_reg {
	u32 type;
	// Meaning depends on type. Unknown registers keep it 0, so that two of them compare equal byte
	// for byte.
	u32 payload;  // constant, stack offset or map address
	s32 imm() const { return static_cast<s32>(payload); }
	bpf_map *map() const { return reinterpret_cast<bpf_map *>(static_cast<uintptr_t>(payload)); }
};

// Everything the verifier knows at one point of a path. Each 8-byte stack slot has eight type
// bytes and one spilled register; the latter counts only while the bytes are STACK_SPILL.
struct verifier_snapshot {
	verifier_reg regs[BPF_REGISTERS];
	u8 stack_slot_type[BPF_STACK_BYTES];
	verifier_reg spilled_regs[BPF_STACK_BYTES / REG_SIZE];
};

struct verifier_state_list {
	verifier_snapshot state;
	verifier_state_list *next;
};

// The side of a conditional jump still to be walked, with the state it starts from. The entries
// form a last-in, first-out list, which makes the walk depth-first.
struct verifier_branch {
	verifier_snapshot st;
	int insn_idx;
	int prev_insn_idx;
	verifier_branch *next;
};

// Ends each list of explored states and is distinct from null. A null entry in explored means that
// states are not recorded at that instruction; this mark alone means recorded there, but none yet.
verifier_state_list *const STATE_LIST_MARK = reinterpret_cast<verifier_state_list *>(-1L);

// Working data of one verification. cur is the state of the path being walked, and prog can change
// when context loads are rewritten.
struct verifier_context {
	bpf_prog *prog;
	verifier_branch *head;
	int stack_size;
	verifier_snapshot cur;
	verifier_state_list **explored;
	// Each distinct map appears once, with one reference held. bpf_verify_program finally hands
	// these references to the program or drops them.
	bpf_map *used_maps[MAX_USED_MAPS];
	u32 used_map_cnt;
};

// Serialises verifications, since the log and control-flow variables below are shared by all of
// them.
DEFINE_MUTEX(verifier_mutex);

// The log, under the verifier mutex.
u32 log_level, log_size, log_len;
char *log_buf;

// The control-flow check, under the verifier mutex.
int *insn_state;
// Instructions on the current depth-first path, with cur_stack as its depth. An instruction is
// pushed only while its state is 0, so insn_cnt entries are enough.
int *insn_stack;
int cur_stack;

// Appends to the log and does nothing when logging is off or the buffer is full, so callers need
// not check. A full buffer is reported by bpf_verify_program as -ENOSPC.
__attribute__((format(printf, 1, 2))) void verifier_log(const char *fmt, ...)
{
	if (!log_level || log_len >= log_size - 1)
		return;
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(log_buf + log_len, log_size - log_len, fmt, args);
	va_end(args);
	if (n < 0)
		return;
	// vsnprintf returns the untruncated length, so the advance is capped. With log_size 128 and
	// log_len 120, room is 7; a 20-character message moves log_len to 127, the full mark, and its
	// terminator stays inside the buffer.
	u32 room = log_size - log_len - 1;
	log_len += static_cast<u32>(n) < room ? static_cast<u32>(n) : room;
}

void verifier_print_state(const verifier_snapshot *st)
{
	for (unsigned int i = 0; i < BPF_REGISTERS; i++) {
		const verifier_reg &r = st->regs[i];
		if (r.type == NOT_INIT)
			continue;
		verifier_log(" R%d=%s", i, reg_type_str[r.type]);
		if (r.type == CONST_IMM || r.type == PTR_TO_STACK)
			verifier_log("%d", r.imm());
		else if (r.type == CONST_PTR_TO_MAP || r.type == PTR_TO_MAP_VALUE || r.type == PTR_TO_MAP_VALUE_OR_NULL)
			verifier_log("(ks=%d,vs=%d)", r.map()->key_size, r.map()->value_size);
	}
	// Looks at the first byte of each 8-byte slot. Index 504 is printed as fp-8.
	for (unsigned int i = 0; i < BPF_STACK_BYTES; i += REG_SIZE)
		if (st->stack_slot_type[i] == STACK_SPILL)
			verifier_log(" fp%d=%s", -512 + static_cast<int>(i), reg_type_str[st->spilled_regs[i / REG_SIZE].type]);
	verifier_log("\n");
}

const char *const class_names[] = {"ld", "ldx", "st", "stx", "alu", "jmp", "BUG", "alu64"};
const char *const alu_ops[] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian"};
const char *const size_names[] = {"u32", "u16", "u8", "u64"};
const char *const jump_names[] = {"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=", "call", "exit"};

void print_bpf_insn(const bpf_instruction *insn)
{
	u8 cls = bpf_class(insn->code);
	u8 code = insn->code;
	// The size bits are 0x00, 0x08, 0x10 and 0x18, so shifting by 3 gives an index from 0 to 3
	// into size_names.
	const char *size = size_names[bpf_size(code) >> 3];
	if (cls == BPF_ALU || cls == BPF_ALU64) {
		const char *prefix = cls == BPF_ALU ? "(u32) " : "";
		// The operation is the high four bits, up to 15, but alu_ops has 14 names. This runs
		// before the instruction is checked, so the index needs its own bound.
		const char *op = (bpf_op(code) >> 4) < 14 ? alu_ops[bpf_op(code) >> 4] : "?";
		if (bpf_src(code) == BPF_X)
			verifier_log("(%02x) %sr%d %s %sr%d\n", code, prefix, insn->dst_reg, op, prefix, insn->src_reg);
		else
			verifier_log("(%02x) %sr%d %s %s%d\n", code, prefix, insn->dst_reg, op, prefix, insn->imm);
	} else if (cls == BPF_STX) {
		if (bpf_mode(code) == BPF_MEM)
			verifier_log("(%02x) *(%s *)(r%d %+d) = r%d\n", code, size, insn->dst_reg, insn->off, insn->src_reg);
		else if (bpf_mode(code) == BPF_XADD)
			verifier_log("(%02x) lock *(%s *)(r%d %+d) += r%d\n", code, size, insn->dst_reg, insn->off,
				     insn->src_reg);
		else
			verifier_log("BUG_%02x\n", code);
	} else if (cls == BPF_ST) {
		if (bpf_mode(code) == BPF_MEM)
			verifier_log("(%02x) *(%s *)(r%d %+d) = %d\n", code, size, insn->dst_reg, insn->off, insn->imm);
		else
			verifier_log("BUG_st_%02x\n", code);
	} else if (cls == BPF_LDX) {
		if (bpf_mode(code) == BPF_MEM)
			verifier_log("(%02x) r%d = *(%s *)(r%d %+d)\n", code, insn->dst_reg, size, insn->src_reg, insn->off);
		else
			verifier_log("BUG_ldx_%02x\n", code);
	} else if (cls == BPF_LD) {
		if (bpf_mode(code) == BPF_ABS)
			verifier_log("(%02x) r0 = *(%s *)skb[%d]\n", code, size, insn->imm);
		else if (bpf_mode(code) == BPF_IND)
			verifier_log("(%02x) r0 = *(%s *)skb[r%d + %d]\n", code, size, insn->src_reg, insn->imm);
		else if (bpf_mode(code) == BPF_IMM)
			verifier_log("(%02x) r%d = 0x%x\n", code, insn->dst_reg, insn->imm);
		else
			verifier_log("BUG_ld_%02x\n", code);
	} else if (cls == BPF_JMP) {
		u8 op = bpf_op(code);
		if (op == BPF_CALL)
			verifier_log("(%02x) call %d\n", code, insn->imm);
		else if (op == BPF_JA)
			verifier_log("(%02x) goto pc%+d\n", code, insn->off);
		else if (op == BPF_EXIT)
			verifier_log("(%02x) exit\n", code);
		else if (bpf_src(code) == BPF_X)
			verifier_log("(%02x) if r%d %s r%d goto pc%+d\n", code, insn->dst_reg,
				     (op >> 4) < 10 ? jump_names[op >> 4] : "?", insn->src_reg, insn->off);
		else
			verifier_log("(%02x) if r%d %s 0x%x goto pc%+d\n", code, insn->dst_reg,
				     (op >> 4) < 10 ? jump_names[op >> 4] : "?", insn->imm, insn->off);
	} else {
		verifier_log("(%02x) %s\n", code, class_names[cls]);
	}
}

// --- Pending branches -------------------------------------------------------------

int verifier_pop_branch(verifier_context *env, int *prev_insn_idx)
{
	// Replaces env->cur with the saved state and returns the instruction to resume at, or -1 when
	// nothing waits. The cleanup loops pass a null prev_insn_idx because they only want the
	// entries freed.
	verifier_branch *b = env->head;
	if (!b)
		return -1;
	env->cur = b->st;
	int idx = b->insn_idx;
	if (prev_insn_idx)
		*prev_insn_idx = b->prev_insn_idx;
	env->head = b->next;
	kfree(b);
	env->stack_size--;
	return idx;
}

// Queues a copy of the current state and returns a pointer into the queued entry, so the caller
// can refine what is known on that side. The pointer is valid until the entry is popped.
verifier_snapshot *push_branch(verifier_context *env, int insn_idx, int prev_insn_idx)
{
	auto *b = static_cast<verifier_branch *>(kmalloc(sizeof(verifier_branch), GFP_KERNEL));
	if (!b)
		goto err;
	b->st = env->cur;
	b->insn_idx = insn_idx;
	b->prev_insn_idx = prev_insn_idx;
	b->next = env->head;
	env->head = b;
	// The count includes the entry just linked, so the 1025th waiting branch fails. It is already
	// on the list and is freed by the loop below.
	if (++env->stack_size > MAX_PENDING) {
		verifier_log("BPF program is too complex\n");
		goto err;
	}
	return &b->st;
err:
	// Failure empties the whole list, and each pop overwrites env->cur. The caller must give up on
	// the program, as check_cond_jmp_op does.
	while (verifier_pop_branch(env, nullptr) >= 0)
		;
	return nullptr;
}

// --- Registers ---------------------------------------------------------------------

enum reg_arg_type { SRC_OP, DST_OP, DST_OP_NO_MARK };

void mark_unknown(verifier_reg *regs, int regno)
{
	regs[regno].type = UNKNOWN_VALUE;
	regs[regno].payload = 0;
}

// A program starts with its context in R1 and the frame pointer in R10. Other registers cannot be
// read until something writes them.
void init_reg_state(verifier_reg *regs)
{
	for (unsigned int i = 0; i < BPF_REGISTERS; i++) {
		regs[i].type = NOT_INIT;
		regs[i].payload = 0;
	}
	regs[10].type = FRAME_PTR;
	regs[1].type = PTR_TO_CTX;
}

// SRC_OP demands an initialised register. The two DST modes demand a writable one, which excludes
// R10; DST_OP also forgets its old content, while DST_OP_NO_MARK leaves that to the caller.
int verifier_check_reg(verifier_reg *regs, unsigned int regno, reg_arg_type t)
{
	if (regno >= BPF_REGISTERS) {
		verifier_log("R%d is invalid\n", regno);
		return -EINVAL;
	}
	if (t == SRC_OP) {
		if (regs[regno].type == NOT_INIT) {
			verifier_log("R%d !read_ok\n", regno);
			return -EACCES;
		}
		return 0;
	}
	if (regno == 10) {
		verifier_log("frame pointer is read only\n");
		return -EACCES;
	}
	// DST_OP_NO_MARK exists for instructions whose source may be the same register. In r1 = *(r1 +
	// 0), marking R1 here would lose the pointer before the access is checked.
	if (t == DST_OP)
		mark_unknown(regs, static_cast<int>(regno));
	return 0;
}

int size_bytes(u8 size)
{
	switch (size) {
	case BPF_W:
		return 4;
	case BPF_H:
		return 2;
	case BPF_B:
		return 1;
	// The size field has two bits, so BPF_DW is the one value left.
	default:
		return 8;
	}
}

// --- Memory ---------------------------------------------------------------------------

int check_stack_write(verifier_snapshot *st, int off, int size, int value_regno)
{
	// off is negative and counted from the frame pointer. With a 512-byte stack, -16 gives byte
	// 496 and spilled_regs[62].
	unsigned int slot = static_cast<unsigned int>(BPF_STACK_BYTES + off);
	// A negative value_regno means that no register is being stored, as for BPF_ST and BPF_XADD.
	if (value_regno >= 0) {
		u32 t = st->regs[value_regno].type;
		// These pointer types keep their identity on the stack, so they must be stored whole.
		// Registers of other types, including map pointers and possibly null map values, are
		// stored as plain data and read back as unknown.
		if (t == PTR_TO_MAP_VALUE || t == PTR_TO_STACK || t == PTR_TO_CTX) {
			if (size != REG_SIZE) {
				verifier_log("invalid size of register spill\n");
				return -EACCES;
			}
			st->spilled_regs[slot / REG_SIZE] = st->regs[value_regno];
			for (int i = 0; i < REG_SIZE; i++)
				st->stack_slot_type[slot + i] = STACK_SPILL;
			return 0;
		}
	}
	// Overwriting even part of a slot drops the saved register. If the first byte still says
	// STACK_SPILL, a later 8-byte read finds a mixed slot and fails as corrupted.
	st->spilled_regs[slot / REG_SIZE] = {};
	for (int i = 0; i < size; i++)
		st->stack_slot_type[slot + i] = STACK_MISC;
	return 0;
}

int check_stack_read(verifier_snapshot *st, int off, int size, int value_regno)
{
	unsigned int slot = static_cast<unsigned int>(BPF_STACK_BYTES + off);
	const u8 *types = &st->stack_slot_type[slot];
	// The first byte decides how the read is treated: a spill must be read back as a complete
	// 8-byte slot, which restores the register with its type, and anything else must be plain data
	// throughout.
	if (types[0] == STACK_SPILL) {
		if (size != REG_SIZE) {
			verifier_log("invalid size of register spill\n");
			return -EACCES;
		}
		for (int i = 1; i < REG_SIZE; i++) {
			if (types[i] != STACK_SPILL) {
				verifier_log("corrupted spill memory\n");
				return -EACCES;
			}
		}
		if (value_regno >= 0)
			st->regs[value_regno] = st->spilled_regs[slot / REG_SIZE];
		return 0;
	}
	for (int i = 0; i < size; i++) {
		if (types[i] != STACK_MISC) {
			verifier_log("invalid read from stack off %d+%d size %d\n", off, i, size);
			return -EACCES;
		}
	}
	if (value_regno >= 0)
		mark_unknown(st->regs, value_regno);
	return 0;
}

// Checks one access of bpf_sz at off from regno. value_regno is the register stored or loaded, or
// -1 if there is none; for a load its new type is set here.
int verifier_check_mem_access(verifier_context *env, unsigned int regno, int off, u8 bpf_sz, int t,
			      int value_regno)
{
	verifier_snapshot *st = &env->cur;
	int size = size_bytes(bpf_sz);
	// Alignment also supports the stack check below, because an aligned access stays within one
	// 8-byte slot. An 8-byte access at -4 would cross the frame pointer, but -4 % 8 is nonzero and
	// it is rejected.
	if (off % size != 0) {
		verifier_log("misaligned access off %d size %d\n", off, size);
		return -EACCES;
	}
	const verifier_reg &r = st->regs[regno];
	int err = 0;
	if (r.type == PTR_TO_MAP_VALUE) {
		// With value_size 12, a 4-byte access at 8 passes because 8 + 4 is 12, while an 8-byte
		// access at 8 ends at 16 and fails.
		if (off < 0 || off + size > static_cast<int>(r.map()->value_size)) {
			verifier_log("invalid access to map value, value_size=%d off=%d size=%d\n", r.map()->value_size, off,
				     size);
			return -EACCES;
		}
		if (t == BPF_READ && value_regno >= 0)
			mark_unknown(st->regs, value_regno);
	} else if (r.type == PTR_TO_CTX) {
		const bpf_prog_type_operations *ops = env->prog->extra->ops;
		// The program type decides which context fields may be used; without a callback no context
		// access is allowed.
		if (!ops->is_valid_access || !ops->is_valid_access(off, size, t)) {
			verifier_log("invalid bpf_context access off=%d size=%d\n", off, size);
			return -EACCES;
		}
		if (t == BPF_READ && value_regno >= 0)
			mark_unknown(st->regs, value_regno);
	} else if (r.type == FRAME_PTR) {
		// Only the start needs testing here. With off at most -1 and a multiple of size, the end
		// cannot pass the frame pointer.
		if (off >= 0 || off < -static_cast<int>(BPF_STACK_BYTES)) {
			verifier_log("invalid stack off=%d size=%d\n", off, size);
			return -EACCES;
		}
		err = t == BPF_WRITE ? check_stack_write(st, off, size, value_regno)
				     : check_stack_read(st, off, size, value_regno);
	} else {
		verifier_log("R%d invalid mem access '%s'\n", regno, reg_type_str[r.type]);
		return -EACCES;
	}
	return err;
}

// Checks stack memory that a helper will be given. The pointer must have been formed by adding a
// constant to the frame pointer, as only that yields PTR_TO_STACK with a known offset.
int verifier_check_stack_range(verifier_snapshot *st, unsigned int regno, int access_size)
{
	const verifier_reg &r = st->regs[regno];
	if (r.type != PTR_TO_STACK)
		return -EACCES;
	int off = r.imm();
	// The range may end exactly at the frame pointer: off -8 with size 8 sums to 0 and passes,
	// size 12 sums to 4 and fails.
	if (off >= 0 || off < -static_cast<int>(BPF_STACK_BYTES) || access_size <= 0 || off + access_size > 0) {
		verifier_log("invalid stack type R%d off=%d access_size=%d\n", regno, off, access_size);
		return -EACCES;
	}
	// Each byte must be plain data already written. Saved pointers are refused as well as bytes
	// never written.
	for (int i = 0; i < access_size; i++) {
		if (st->stack_slot_type[BPF_STACK_BYTES + off + i] != STACK_MISC) {
			verifier_log("invalid indirect read from stack off %d+%d size %d\n", off, i, access_size);
			return -EACCES;
		}
	}
	return 0;
}

// --- Helper calls ------------------------------------------------------------------------

int verifier_check_helper_arg(verifier_snapshot *st, unsigned int regno, u32 arg_type, bpf_map **mapp)
{
	const verifier_reg &r = st->regs[regno];
	if (arg_type == BPF_ARG_NONE)
		return 0;
	// BPF_ARG_NONE was accepted above, so unused argument registers may be uninitialised; every
	// other kind must at least be readable.
	if (r.type == NOT_INIT) {
		verifier_log("R%d !read_ok\n", regno);
		return -EACCES;
	}
	if (arg_type == BPF_ARG_ANYTHING)
		return 0;
	u32 expected;
	if (arg_type == BPF_ARG_PTR_TO_STACK || arg_type == BPF_ARG_PTR_TO_MAP_KEY || arg_type == BPF_ARG_PTR_TO_MAP_VALUE)
		expected = PTR_TO_STACK;
	else if (arg_type == BPF_ARG_CONST_STACK_SIZE)
		expected = CONST_IMM;
	else if (arg_type == BPF_ARG_MAP_PTR)
		expected = CONST_PTR_TO_MAP;
	else if (arg_type == BPF_ARG_PTR_TO_CTX)
		expected = PTR_TO_CTX;
	else {
		verifier_log("unsupported arg_type %d\n", arg_type);
		return -EFAULT;
	}
	if (r.type != expected) {
		verifier_log("R%d type=%s expected=%s\n", regno, reg_type_str[r.type], reg_type_str[expected]);
		return -EACCES;
	}
	if (arg_type == BPF_ARG_MAP_PTR) {
		*mapp = r.map();
	} else if (arg_type == BPF_ARG_PTR_TO_MAP_KEY) {
		// Arguments are checked from R1 upwards, so the map has to come before its key or value in
		// the helper's prototype.
		if (!*mapp) {
			verifier_log("invalid map_ptr to access map->key\n");
			return -EACCES;
		}
		return verifier_check_stack_range(st, regno, static_cast<int>((*mapp)->key_size));
	} else if (arg_type == BPF_ARG_PTR_TO_MAP_VALUE) {
		if (!*mapp) {
			verifier_log("invalid map_ptr to access map->value\n");
			return -EACCES;
		}
		return verifier_check_stack_range(st, regno, static_cast<int>((*mapp)->value_size));
	} else if (arg_type == BPF_ARG_CONST_STACK_SIZE) {
		// The size describes the buffer in the register just before it, so R1 can never hold one.
		if (regno == 1) {
			verifier_log("ARG_CONST_STACK_SIZE cannot be first argument\n");
			return -EACCES;
		}
		// The size is a known constant here, so the range in regno - 1 can be checked exactly.
		// That register must be a stack pointer as well, which the range check enforces.
		return verifier_check_stack_range(st, regno - 1, r.imm());
	}
	return 0;
}

int check_call(verifier_context *env, int func_id)
{
	if (func_id < 0 || func_id > 11) {
		verifier_log("invalid func %d\n", func_id);
		return -EINVAL;
	}
	const bpf_prog_type_operations *ops = env->prog->extra->ops;
	const bpf_helper_prototype *fn = ops->get_func_proto ? ops->get_func_proto(func_id) : nullptr;
	if (!fn) {
		verifier_log("unknown func %d\n", func_id);
		return -EINVAL;
	}
	verifier_snapshot *st = &env->cur;
	bpf_map *map = nullptr;
	// map lives for one call only, so a key cannot be matched with a map from an earlier call.
	for (unsigned int i = 0; i < 5; i++) {
		int err = verifier_check_helper_arg(st, i + 1, fn->arg_type[i], &map);
		if (err)
			return err;
	}
	// A call destroys R0 to R5, so a program must keep values it still needs in R6 to R9 or on the
	// stack. This comes after the argument checks, which read R1 to R5.
	for (unsigned int i = 0; i <= 5; i++)
		st->regs[i] = {};
	if (fn->ret_type == BPF_RET_INTEGER) {
		st->regs[0].type = UNKNOWN_VALUE;
	} else if (fn->ret_type == BPF_RET_VOID) {
		st->regs[0].type = NOT_INIT;
	} else if (fn->ret_type == BPF_RET_PTR_TO_MAP_VALUE_OR_NULL) {
		// The program must compare this result with 0 before using it; check_cond_jmp_op then
		// turns it into a usable pointer on the non-null side.
		st->regs[0].type = PTR_TO_MAP_VALUE_OR_NULL;
		if (!map) {
			verifier_log("kernel subsystem misconfigured verifier\n");
			return -EINVAL;
		}
		// Keeping the map with the pointer lets later accesses be checked against its value_size.
		st->regs[0].payload = static_cast<u32>(reinterpret_cast<uintptr_t>(map));
	} else {
		verifier_log("unknown return type %d of func %d\n", fn->ret_type, func_id);
		return -EINVAL;
	}
	return 0;
}

// --- Arithmetic and jumps ------------------------------------------------------------------

// The source of a two-operand operation: a register with immediate and
// offset 0, or the immediate with source register and offset 0.
int check_alu_source(verifier_reg *regs, const bpf_instruction *insn, const char *what)
{
	bool reg = bpf_src(insn->code) == BPF_X;
	// Unused fields must be zero. A register source leaves imm and off unused; an immediate leaves
	// src_reg and off unused.
	if (reg ? (insn->imm || insn->off) : (insn->src_reg || insn->off)) {
		verifier_log("%s uses reserved fields\n", what);
		return -EINVAL;
	}
	return reg ? verifier_check_reg(regs, insn->src_reg, SRC_OP) : 0;
}

int check_alu_op(verifier_context *env, const bpf_instruction *insn)
{
	verifier_reg *regs = env->cur.regs;
	u8 opcode = bpf_op(insn->code);
	int err;
	if (opcode == BPF_END || opcode == BPF_NEG) {
		if (opcode == BPF_NEG) {
			if (bpf_src(insn->code) || insn->src_reg || insn->off || insn->imm) {
				verifier_log("BPF_NEG uses reserved fields\n");
				return -EINVAL;
			}
		} else if (insn->src_reg || insn->off || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64)) {
			verifier_log("BPF_END uses reserved fields\n");
			return -EINVAL;
		}
		// The operand is both read and written, so it is checked as a source before DST_OP makes
		// it unknown.
		err = verifier_check_reg(regs, insn->dst_reg, SRC_OP);
		if (err)
			return err;
		return verifier_check_reg(regs, insn->dst_reg, DST_OP);
	}
	if (opcode == BPF_MOV) {
		err = check_alu_source(regs, insn, "BPF_MOV");
		if (err)
			return err;
		// Not marked yet, because the source may be this same register and its type is still to be
		// copied.
		err = verifier_check_reg(regs, insn->dst_reg, DST_OP_NO_MARK);
		if (err)
			return err;
		if (bpf_src(insn->code) == BPF_X) {
			// A 64-bit move copies type and payload, so a moved pointer stays a pointer. A 32-bit
			// register move yields an unknown value.
			if (bpf_class(insn->code) == BPF_ALU64)
				regs[insn->dst_reg] = regs[insn->src_reg];
			else
				mark_unknown(regs, insn->dst_reg);
		} else {
			regs[insn->dst_reg].type = CONST_IMM;
			regs[insn->dst_reg].payload = static_cast<u32>(insn->imm);
		}
		return 0;
	}
	if (opcode > BPF_END) {
		verifier_log("invalid BPF_ALU opcode %x\n", opcode);
		return -EINVAL;
	}
	err = check_alu_source(regs, insn, "BPF_ALU");
	if (err)
		return err;
	err = verifier_check_reg(regs, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	if ((opcode == BPF_MOD || opcode == BPF_DIV) && bpf_src(insn->code) == BPF_K && insn->imm == 0) {
		verifier_log("div by zero\n");
		return -EINVAL;
	}
	// Must be worked out before DST_OP below erases the type. After r2 = r10 and r2 += -8, R2
	// becomes PTR_TO_STACK with offset -8. Any other arithmetic leaves an unknown value, so a
	// pointer to a map value or the context is lost once it is changed.
	bool stack_relative = opcode == BPF_ADD && bpf_class(insn->code) == BPF_ALU64 &&
			      regs[insn->dst_reg].type == FRAME_PTR && bpf_src(insn->code) == BPF_K;
	err = verifier_check_reg(regs, insn->dst_reg, DST_OP);
	if (err)
		return err;
	if (stack_relative) {
		regs[insn->dst_reg].type = PTR_TO_STACK;
		regs[insn->dst_reg].payload = static_cast<u32>(insn->imm);
	}
	return 0;
}

// Continues with one side in env->cur and queues the other. insn_idx is left so that the increment
// in do_check reaches the next instruction.
int check_cond_jmp_op(verifier_context *env, const bpf_instruction *insn, int *insn_idx)
{
	verifier_reg *regs = env->cur.regs;
	u8 opcode = bpf_op(insn->code);
	int err;
	if (opcode > BPF_EXIT) {
		verifier_log("invalid BPF_JMP opcode %x\n", opcode);
		return -EINVAL;
	}
	if (bpf_src(insn->code) == BPF_X) {
		if (insn->imm) {
			verifier_log("BPF_JMP uses reserved fields\n");
			return -EINVAL;
		}
		err = verifier_check_reg(regs, insn->src_reg, SRC_OP);
		if (err)
			return err;
	} else if (insn->src_reg) {
		verifier_log("BPF_JMP uses reserved fields\n");
		return -EINVAL;
	}
	err = verifier_check_reg(regs, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	bool k = bpf_src(insn->code) == BPF_K;
	bool eq_ne = opcode == BPF_JEQ || opcode == BPF_JNE;
	verifier_reg &dst = regs[insn->dst_reg];
	if (k && eq_ne && dst.type == CONST_IMM && dst.imm() == insn->imm) {
		// The main loop adds the final 1. At instruction 5 with offset 3, the index becomes 8 here
		// and 9 afterwards, the same target as 5 + 3 + 1.
		if (opcode == BPF_JEQ)
			*insn_idx += insn->off;
		return 0;
	}
	// Queues the jump target, while the current path falls through. Both start from the same
	// state, which is then refined separately for each side.
	verifier_snapshot *other = push_branch(env, *insn_idx + insn->off + 1, *insn_idx);
	if (!other)
		return -EFAULT;
	verifier_reg &odst = other->regs[insn->dst_reg];
	// This is the null test that makes a map lookup result usable. For BPF_JEQ with 0 the
	// fall-through side is non-null and the jump side holds the constant 0; BPF_JNE swaps them.
	if (k && eq_ne && insn->imm == 0 && dst.type == PTR_TO_MAP_VALUE_OR_NULL) {
		verifier_reg &nonnull = opcode == BPF_JEQ ? dst : odst;
		verifier_reg &null = opcode == BPF_JEQ ? odst : dst;
		nonnull.type = PTR_TO_MAP_VALUE;
		null.type = CONST_IMM;
		null.payload = 0;
	} else if (k && eq_ne) {
		// The side where equality holds knows the register's value: the target for BPF_JEQ, the
		// fall-through for BPF_JNE. Nothing is learned on the other side.
		verifier_reg &equal = opcode == BPF_JEQ ? odst : dst;
		equal.type = CONST_IMM;
		equal.payload = static_cast<u32>(insn->imm);
	}
	if (log_level)
		verifier_print_state(&env->cur);
	return 0;
}

int check_ld_abs(verifier_context *env, const bpf_instruction *insn)
{
	verifier_reg *regs = env->cur.regs;
	u32 type = env->prog->type;
	if (type != 1 && type != 3 && type != 4) {
		verifier_log("BPF_LD_ABS|IND instructions not allowed for this program type\n");
		return -EINVAL;
	}
	u8 mode = bpf_mode(insn->code);
	if (insn->dst_reg || insn->off || (mode == BPF_ABS && insn->src_reg)) {
		verifier_log("BPF_LD_ABS uses reserved fields\n");
		return -EINVAL;
	}
	// These loads take the context from R6 without naming it in the instruction, so it has to be
	// checked here.
	int err = verifier_check_reg(regs, 6, SRC_OP);
	if (err)
		return err;
	if (regs[6].type != PTR_TO_CTX) {
		verifier_log("at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
		return -EINVAL;
	}
	if (mode == BPF_IND) {
		err = verifier_check_reg(regs, insn->src_reg, SRC_OP);
		if (err)
			return err;
	}
	// They destroy registers just as a helper call does, leaving the result in R0. R6 survives, so
	// further loads can follow. An indirect source register must be checked before this.
	for (unsigned int i = 0; i <= 5; i++)
		regs[i] = {};
	mark_unknown(regs, 0);
	return 0;
}

int check_ld_imm(verifier_context *env, const bpf_instruction *insn)
{
	verifier_reg *regs = env->cur.regs;
	// The second half of a 64-bit load has code 0 and therefore another size. A jump into the
	// middle of the pair ends here.
	if (bpf_size(insn->code) != BPF_DW) {
		verifier_log("invalid BPF_LD_IMM insn\n");
		return -EINVAL;
	}
	if (insn->off) {
		verifier_log("BPF_LD_IMM64 uses reserved fields\n");
		return -EINVAL;
	}
	int err = verifier_check_reg(regs, insn->dst_reg, DST_OP);
	if (err)
		return err;
	// replace_map_fd_with_map_ptr has already put the map's address in imm. Without this mark the
	// instruction loads a plain constant, which is tracked as unknown.
	if (insn->src_reg == BPF_PSEUDO_MAP_FD) {
		regs[insn->dst_reg].type = CONST_PTR_TO_MAP;
		regs[insn->dst_reg].payload = static_cast<u32>(insn->imm);
	}
	return 0;
}

// --- Pruning -------------------------------------------------------------------------------

bool states_equal(const verifier_snapshot *old, const verifier_snapshot *cur)
{
	for (unsigned int i = 0; i < BPF_REGISTERS; i++) {
		const verifier_reg &o = old->regs[i], &c = cur->regs[i];
		if (!memcmp(&o, &c, sizeof(o)))
			continue;
		// A register that old could not read cannot matter to the paths checked from it. One that
		// old treated as unknown may hold anything initialised.
		if (o.type == NOT_INIT || (o.type == UNKNOWN_VALUE && c.type != NOT_INIT))
			continue;
		return false;
	}
	for (unsigned int i = 0; i < BPF_STACK_BYTES; i++) {
		// Bytes that old had never written put no demand on cur.
		if (old->stack_slot_type[i] == STACK_INVALID)
			continue;
		if (old->stack_slot_type[i] != cur->stack_slot_type[i])
			return false;
		// There is one saved register per slot, so it is compared only at the slot's first byte.
		if (i % REG_SIZE)
			continue;
		if (memcmp(&old->spilled_regs[i / REG_SIZE], &cur->spilled_regs[i / REG_SIZE], sizeof(verifier_reg)))
			return false;
	}
	return true;
}

// Returns 1 if the path may stop here, 0 to go on, or -ENOMEM. States are recorded only where
// check_cfg left STATE_LIST_MARK, which limits memory use.
int is_state_visited(verifier_context *env, int insn_idx)
{
	verifier_state_list *sl = env->explored[insn_idx];
	if (!sl)
		return 0;
	for (; sl != STATE_LIST_MARK; sl = sl->next)
		if (states_equal(&sl->state, &env->cur))
			return 1;
	auto *fresh = static_cast<verifier_state_list *>(kmalloc(sizeof(verifier_state_list), GFP_KERNEL));
	if (!fresh)
		return -ENOMEM;
	// Recorded before the path from here has been walked to its end. A match found later is still
	// sound: a failure on any path rejects the whole program, and check_cfg has excluded loops.
	fresh->state = env->cur;
	fresh->next = env->explored[insn_idx];
	env->explored[insn_idx] = fresh;
	return 0;
}

// Walks prog->length entries, so it must run while the length is still the one explored was
// allocated for.
void free_states(verifier_context *env)
{
	if (!env->explored)
		return;
	for (u32 i = 0; i < env->prog->length; i++) {
		verifier_state_list *sl = env->explored[i];
		if (!sl)
			continue;
		while (sl != STATE_LIST_MARK) {
			verifier_state_list *next = sl->next;
			kfree(sl);
			sl = next;
		}
	}
	kfree(env->explored);
	env->explored = nullptr;
}

// --- Symbolic execution --------------------------------------------------------------------

int do_check(verifier_context *env)
{
	// st points at env->cur itself. Popping a branch overwrites that state in place, so st stays
	// valid through the whole walk.
	verifier_snapshot *st = &env->cur;
	bpf_instruction *insns = env->prog->insns;
	int insn_cnt = static_cast<int>(env->prog->length);
	int insn_idx = 0, prev_insn_idx = 0, processed = 0;
	bool do_print_state = false;
	init_reg_state(st->regs);
	memset(st->stack_slot_type, 0, sizeof(st->stack_slot_type));
	memset(st->spilled_regs, 0, sizeof(st->spilled_regs));

	for (;;) {
		if (insn_idx >= insn_cnt) {
			verifier_log("invalid insn idx %d insn_cnt %d\n", insn_idx, insn_cnt);
			return -EFAULT;
		}
		bpf_instruction *insn = &insns[insn_idx];
		u8 cls = bpf_class(insn->code);
		// Counts steps over all paths, not instructions in the program. Without loops each path
		// ends, but their number can grow exponentially with the branches.
		if (++processed > MAX_PROCESSED) {
			verifier_log("BPF program is too large. Proccessed %d insn\n", processed);
			return -E2BIG;
		}
		int err = is_state_visited(env, insn_idx);
		if (err < 0)
			return err;
		if (err == 1) {
			if (log_level) {
				if (do_print_state)
					verifier_log("\nfrom %d to %d: safe\n", prev_insn_idx, insn_idx);
				else
					verifier_log("%d: safe\n", insn_idx);
			}
			goto process_exit;
		}
		if (log_level && do_print_state) {
			verifier_log("\nfrom %d to %d:", prev_insn_idx, insn_idx);
			verifier_print_state(st);
			do_print_state = false;
		}
		if (log_level) {
			verifier_log("%d: ", insn_idx);
			print_bpf_insn(insn);
		}

		if (cls == BPF_ALU || cls == BPF_ALU64) {
			err = check_alu_op(env, insn);
			if (err)
				return err;
		} else if (cls == BPF_LDX) {
			err = verifier_check_reg(st->regs, insn->src_reg, SRC_OP);
			if (!err)
				err = verifier_check_reg(st->regs, insn->dst_reg, DST_OP_NO_MARK);
			if (err)
				return err;
			// Read before the access check, which overwrites the type when the destination is also
			// the source register.
			u32 src_type = st->regs[insn->src_reg].type;
			err = verifier_check_mem_access(env, insn->src_reg, insn->off, bpf_size(insn->code), BPF_READ,
							insn->dst_reg);
			if (err)
				return err;
			// The type is noted in imm because each context load is later rewritten once, for all
			// paths. If one path records PTR_TO_CTX (2) and another arrives with a map value (4),
			// no single rewrite fits both. A map value on one path and the frame pointer on
			// another is fine.
			if (bpf_size(insn->code) == BPF_W) {
				if (insn->imm == 0) {
					insn->imm = static_cast<s32>(src_type);
				} else if (static_cast<u32>(insn->imm) != src_type &&
					   (src_type == PTR_TO_CTX || insn->imm == PTR_TO_CTX)) {
					verifier_log("same insn cannot be used with different pointers\n");
					return -EINVAL;
				}
			}
		} else if (cls == BPF_STX) {
			if (bpf_mode(insn->code) == BPF_XADD) {
				if ((bpf_size(insn->code) != BPF_W && bpf_size(insn->code) != BPF_DW) || insn->imm) {
					verifier_log("BPF_XADD uses reserved fields\n");
					return -EINVAL;
				}
				err = verifier_check_reg(st->regs, insn->src_reg, SRC_OP);
				if (!err)
					err = verifier_check_reg(st->regs, insn->dst_reg, SRC_OP);
				// An atomic add reads and writes, so both accesses must be allowed. On the stack,
				// the read check also demands that the bytes were written before.
				if (!err)
					err = verifier_check_mem_access(env, insn->dst_reg, insn->off, bpf_size(insn->code),
									BPF_READ, -1);
				if (!err)
					err = verifier_check_mem_access(env, insn->dst_reg, insn->off, bpf_size(insn->code),
									BPF_WRITE, -1);
				if (err)
					return err;
			} else {
				if (bpf_mode(insn->code) != BPF_MEM || insn->imm) {
					verifier_log("BPF_STX uses reserved fields\n");
					return -EINVAL;
				}
				err = verifier_check_reg(st->regs, insn->src_reg, SRC_OP);
				if (!err)
					err = verifier_check_reg(st->regs, insn->dst_reg, SRC_OP);
				if (!err)
					err = verifier_check_mem_access(env, insn->dst_reg, insn->off, bpf_size(insn->code),
									BPF_WRITE, insn->src_reg);
				if (err)
					return err;
			}
		} else if (cls == BPF_ST) {
			if (bpf_mode(insn->code) != BPF_MEM || insn->src_reg) {
				verifier_log("BPF_ST uses reserved fields\n");
				return -EINVAL;
			}
			err = verifier_check_reg(st->regs, insn->dst_reg, SRC_OP);
			if (!err)
				err = verifier_check_mem_access(env, insn->dst_reg, insn->off, bpf_size(insn->code), BPF_WRITE,
								-1);
			if (err)
				return err;
		} else if (cls == BPF_JMP) {
			u8 op = bpf_op(insn->code);
			if (op == BPF_CALL) {
				if (bpf_src(insn->code) || insn->off || insn->src_reg || insn->dst_reg) {
					verifier_log("BPF_CALL uses reserved fields\n");
					return -EINVAL;
				}
				err = check_call(env, insn->imm);
				if (err)
					return err;
			} else if (op == BPF_JA) {
				if (bpf_src(insn->code) || insn->imm || insn->src_reg || insn->dst_reg) {
					verifier_log("BPF_JA uses reserved fields\n");
					return -EINVAL;
				}
				// The offset counts from the next instruction. The continue skips the increment
				// below, so the 1 is added here.
				insn_idx += insn->off + 1;
				continue;
			} else if (op == BPF_EXIT) {
				if (bpf_src(insn->code) || insn->imm || insn->src_reg || insn->dst_reg) {
					verifier_log("BPF_EXIT uses reserved fields\n");
					return -EINVAL;
				}
				// R0 is the program's result and must hold a value on each path that reaches an
				// exit.
				err = verifier_check_reg(st->regs, 0, SRC_OP);
				if (err)
					return err;
				goto process_exit;
			} else {
				err = check_cond_jmp_op(env, insn, &insn_idx);
				if (err)
					return err;
			}
		} else if (cls == BPF_LD) {
			u8 mode = bpf_mode(insn->code);
			if (mode == BPF_ABS || mode == BPF_IND) {
				err = check_ld_abs(env, insn);
				if (err)
					return err;
			} else if (mode == BPF_IMM) {
				err = check_ld_imm(env, insn);
				if (err)
					return err;
				// A 64-bit load takes two instructions; this skips its second half and the common
				// increment does the rest.
				insn_idx++;
			} else {
				verifier_log("invalid BPF_LD mode\n");
				return -EINVAL;
			}
		} else {
			verifier_log("unknown insn class %d\n", cls);
			return -EINVAL;
		}
		insn_idx++;
		continue;

	process_exit:
		// One path is finished, by exit or by pruning, and the next waiting branch takes over.
		// When none is left the program has passed.
		insn_idx = verifier_pop_branch(env, &prev_insn_idx);
		if (insn_idx < 0)
			return 0;
		do_print_state = true;
	}
}

// --- Control flow --------------------------------------------------------------------------

constexpr int DISCOVERED = 0x10, EXPLORED = 0x20, FALLTHROUGH = 1, BRANCH = 2;

// Follows edge e from t to w. Returns 1 if w was pushed and must be walked first, 0 if the edge
// needs no more work, or a negative error. check_cfg calls it again for the same t once w is done.
int verifier_cfg_push(verifier_context *env, int t, int w, int e)
{
	int insn_cnt = static_cast<int>(env->prog->length);
	// The low bits of t's state remember the last edge taken, so a revisited instruction skips
	// finished edges. After the branch edge the state is 0x12, which is also above the 0x11 tested
	// here.
	if (e == FALLTHROUGH && insn_state[t] >= (DISCOVERED | FALLTHROUGH))
		return 0;
	if (e == BRANCH && insn_state[t] >= (DISCOVERED | BRANCH))
		return 0;
	// This also catches a program that runs off its end: falling through from the last instruction
	// gives w equal to insn_cnt.
	if (w < 0 || w >= insn_cnt) {
		verifier_log("jump out of range from insn %d to %d\n", t, w);
		return -EINVAL;
	}
	// Paths can meet at a jump target, so states are recorded there for pruning.
	if (e == BRANCH)
		env->explored[w] = STATE_LIST_MARK;
	if (insn_state[w] == 0) {
		insn_state[t] = DISCOVERED | e;
		insn_state[w] = DISCOVERED;
		if (cur_stack >= insn_cnt)
			return -E2BIG;
		insn_stack[cur_stack++] = w;
		return 1;
	}
	// w is still on the current path, so this edge would close a loop. If instruction 2 jumps with
	// offset -3, its target is 0, which is not yet EXPLORED.
	if ((insn_state[w] & 0xF0) == DISCOVERED) {
		verifier_log("back-edge from insn %d to %d\n", t, w);
		return -EINVAL;
	}
	if (insn_state[w] == EXPLORED) {
		insn_state[t] = DISCOVERED | e;
		return 0;
	}
	verifier_log("insn state internal bug\n");
	return -EFAULT;
}

// Depth-first walk with an explicit stack instead of recursion. An instruction stays on top until
// its edges are done, then becomes EXPLORED and is popped. The pruning points marked on the way
// are needed by do_check, so this must run first.
int check_cfg(verifier_context *env)
{
	const bpf_instruction *insns = env->prog->insns;
	int insn_cnt = static_cast<int>(env->prog->length);
	int ret = 0;
	insn_state = static_cast<int *>(kcalloc(static_cast<size_t>(insn_cnt), sizeof(int), GFP_KERNEL));
	insn_stack = static_cast<int *>(kcalloc(static_cast<size_t>(insn_cnt), sizeof(int), GFP_KERNEL));
	if (!insn_state || !insn_stack) {
		ret = -ENOMEM;
		goto out;
	}
	insn_state[0] = DISCOVERED;
	insn_stack[0] = 0;
	cur_stack = 1;
	while (cur_stack > 0) {
		int t = insn_stack[cur_stack - 1];
		const bpf_instruction &in = insns[t];
		if (bpf_class(in.code) == BPF_JMP) {
			u8 op = bpf_op(in.code);
			if (op == BPF_EXIT)
				goto mark_explored;
			if (op == BPF_CALL) {
				ret = verifier_cfg_push(env, t, t + 1, FALLTHROUGH);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
			} else if (op == BPF_JA) {
				if (bpf_src(in.code) != BPF_K) {
					ret = -EINVAL;
					goto out;
				}
				// An unconditional jump has a single edge, handled as FALLTHROUGH, so its target
				// is not marked for pruning through this edge.
				ret = verifier_cfg_push(env, t, t + in.off + 1, FALLTHROUGH);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
				// The instruction after an unconditional jump can only be entered from elsewhere,
				// which makes it another place where states are worth recording.
				if (t + 1 < insn_cnt)
					env->explored[t + 1] = STATE_LIST_MARK;
			} else {
				ret = verifier_cfg_push(env, t, t + 1, FALLTHROUGH);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
				ret = verifier_cfg_push(env, t, t + in.off + 1, BRANCH);
				if (ret == 1)
					continue;
				if (ret < 0)
					goto out;
			}
		} else {
			ret = verifier_cfg_push(env, t, t + 1, FALLTHROUGH);
			if (ret == 1)
				continue;
			if (ret < 0)
				goto out;
		}
	mark_explored:
		insn_state[t] = EXPLORED;
		if (cur_stack-- <= 0) {
			verifier_log("pop stack internal bug\n");
			ret = -EFAULT;
			goto out;
		}
	}
	ret = 0;
	// An instruction the walk never reached still has state 0, and the program is rejected.
	for (int i = 0; i < insn_cnt; i++) {
		if (insn_state[i] != EXPLORED) {
			verifier_log("unreachable insn %d\n", i);
			ret = -EINVAL;
			goto out;
		}
	}
out:
	kfree(insn_state);
	kfree(insn_stack);
	insn_state = insn_stack = nullptr;
	return ret;
}

// --- Maps and rewriting ----------------------------------------------------------------------

int replace_map_fd_with_map_ptr(verifier_context *env)
{
	bpf_instruction *insn = env->prog->insns;
	u32 cnt = env->prog->length;
	for (u32 i = 0; i < cnt; i++, insn++) {
		// imm must start at zero in memory loads, because do_check records the pointer type there
		// and reads 0 as not yet recorded.
		if (bpf_class(insn->code) == BPF_LDX && (bpf_mode(insn->code) != BPF_MEM || insn->imm != 0)) {
			verifier_log("BPF_LDX uses reserved fields\n");
			return -EINVAL;
		}
		if (insn->code != (BPF_LD | BPF_IMM | BPF_DW))
			continue;
		// The second half may carry nothing but its imm. The test for the last instruction comes
		// first, so insn[1] is never read past the end.
		if (i == cnt - 1 || insn[1].code || insn[1].dst_reg || insn[1].src_reg || insn[1].off) {
			verifier_log("invalid bpf_ld_imm64 insn\n");
			return -EINVAL;
		}
		if (insn->src_reg == 0) {
			i++;
			insn++;
			continue;
		}
		if (insn->src_reg != BPF_PSEUDO_MAP_FD) {
			verifier_log("unrecognized bpf_ld_imm64 insn\n");
			return -EINVAL;
		}
		filp *file = insn->imm >= 0 ? fget(static_cast<unsigned int>(insn->imm)) : nullptr;
		// On error the file reference has already been dropped, so the return below needs no fput.
		bpf_map *map = bpf_map_from_file(file);
		if (IS_ERR(map)) {
			verifier_log("fd %d is not pointing to valid bpf_map\n", insn->imm);
			return static_cast<int>(PTR_ERR(map));
		}
		insn[0].imm = static_cast<s32>(reinterpret_cast<uintptr_t>(map));
		insn[1].imm = 0;
		bool known = false;
		// Takes one reference per distinct map. Two loads of the same map, even through different
		// descriptors, add a single entry.
		for (u32 j = 0; j < env->used_map_cnt; j++)
			known |= env->used_maps[j] == map;
		if (!known) {
			if (env->used_map_cnt >= MAX_USED_MAPS) {
				fput(file);
				return -E2BIG;
			}
			env->used_maps[env->used_map_cnt++] = map;
			// Taken before fput, so the map survives if its descriptor is closed while the program
			// still uses it.
			rmw_add_fetch(&map->refcount, 1, __ATOMIC_SEQ_CST);
		}
		fput(file);
		i++;
		insn++;
	}
	return 0;
}

// Repairs jump offsets after the instruction at pos grew by delta, with the tail already moved.
// With pos 3 and delta 2, a jump at 1 with offset 4 aimed at 6; it gets offset 6 and reaches 8,
// where that instruction now is.
void adjust_branches(bpf_prog *prog, int pos, int delta)
{
	for (int i = 0; i < static_cast<int>(prog->length); i++) {
		bpf_instruction &in = prog->insns[i];
		if (bpf_class(in.code) != BPF_JMP || bpf_op(in.code) == BPF_CALL || bpf_op(in.code) == BPF_EXIT)
			continue;
		if (i < pos && i + in.off + 1 > pos)
			in.off = static_cast<s16>(in.off + delta);
		else if (i > pos + delta && i + in.off + 1 <= pos + delta)
			in.off = static_cast<s16>(in.off - delta);
	}
}

int verifier_convert_ctx_loads(verifier_context *env)
{
	const bpf_prog_type_operations *ops = env->prog->extra->ops;
	if (!ops->convert_ctx_access)
		return 0;
	bpf_instruction buf[16];
	for (u32 i = 0; i < env->prog->length; i++) {
		bpf_instruction *insn = &env->prog->insns[i];
		if (insn->code != (BPF_LDX | BPF_MEM | BPF_W))
			continue;
		// The load goes through another kind of pointer and needs no conversion, so the type noted
		// by do_check is wiped from imm.
		if (insn->imm != PTR_TO_CTX) {
			insn->imm = 0;
			continue;
		}
		unsigned int n = ops->convert_ctx_access(insn->dst_reg, insn->src_reg, insn->off, buf);
		if (n == 0 || n >= 16) {
			verifier_log("bpf verifier is misconfigured\n");
			return -EINVAL;
		}
		if (n == 1) {
			*insn = buf[0];
			continue;
		}
		u32 len = env->prog->length + n - 1;
		bpf_prog *fresh = bpf_prog_realloc(env->prog, static_cast<unsigned int>(sizeof(bpf_prog) +
										  sizeof(bpf_instruction) * len),
						  0x200D0 & ~GFP_KERNEL);
		if (!fresh)
			return -ENOMEM;
		// The reallocated program may be at a new address, so everything after this has to use
		// fresh or env->prog.
		env->prog = fresh;
		u32 old_len = fresh->length;
		fresh->length = len;
		// Opens the gap before filling it. With 10 instructions, i = 4 and n = 3, the five from 5
		// to 9 move to 7, and the replacements fill 4 to 6.
		memmove(&fresh->insns[i + n], &fresh->insns[i + 1], sizeof(bpf_instruction) * (old_len - i - 1));
		memcpy(&fresh->insns[i], buf, sizeof(bpf_instruction) * n);
		adjust_branches(fresh, static_cast<int>(i), static_cast<int>(n - 1));
		// Skips the replacements, so they are not taken for context loads themselves.
		i += n - 1;
	}
	return 0;
}

}  // namespace

// Returns 0 or a negative error. On success the program owns the references to its maps; on
// failure they have been dropped here. Either way progp must be read again afterwards.
int bpf_verify_program(bpf_prog **progp, const bpf_call_attributes *attr)
{
	bpf_prog *prog = *progp;
	if (prog->length == 0 || prog->length > BPF_MAX_INSNS)
		return -E2BIG;
	auto *env = static_cast<verifier_context *>(kzalloc(sizeof(verifier_context), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	env->prog = prog;
	mutex_lock(&verifier_mutex);

	u32 level, size, ubuf;
	memcpy(&level, attr->bytes + 24, 4);
	memcpy(&size, attr->bytes + 28, 4);
	memcpy(&ubuf, attr->bytes + 32, 4);
	int ret;
	log_level = 0;
	log_buf = nullptr;
	// The three log fields go together: all zero for no log, otherwise each must be set and the
	// size must be from 128 to 0xFFFFFF.
	if (level || size || ubuf) {
		ret = -EINVAL;
		if (size < 128 || size > 0xFFFFFF || !level || !ubuf)
			goto free_env;
		ret = -ENOMEM;
		log_buf = static_cast<char *>(vmalloc(size));
		if (!log_buf)
			goto free_env;
		log_level = level;
		log_size = size;
		log_len = 0;
		log_buf[0] = 0;
	}

	ret = replace_map_fd_with_map_ptr(env);
	if (ret < 0)
		goto skip;
	// Zero-filled, so no instruction records states until check_cfg marks it.
	env->explored = static_cast<verifier_state_list **>(
		kcalloc(prog->length, sizeof(verifier_state_list *), GFP_KERNEL));
	ret = -ENOMEM;
	if (!env->explored)
		goto skip;
	ret = check_cfg(env);
	if (ret < 0)
		goto skip;
	ret = do_check(env);
skip:
	// A failed walk can leave branches waiting; they are freed here. After a complete walk the
	// list is already empty.
	while (verifier_pop_branch(env, nullptr) >= 0)
		;
	// Must come before the conversion, which can raise prog->length beyond the number of entries
	// in explored.
	free_states(env);
	if (ret == 0)
		ret = verifier_convert_ctx_loads(env);
	// A full log replaces the result, even success, so the program is refused and the map
	// references are dropped below.
	if (log_level && log_len >= log_size - 1)
		ret = -ENOSPC;
	// The extra byte is the terminating zero, which log_len does not count.
	if (log_level && copy_to_user(user_ptr<void>(ubuf), log_buf, log_len + 1))
		ret = -EFAULT;
	if (ret == 0 && env->used_map_cnt) {
		bpf_prog_extra *extra = env->prog->extra;
		extra->used_maps = static_cast<bpf_map **>(kmalloc(sizeof(bpf_map *) * env->used_map_cnt, GFP_KERNEL));
		if (!extra->used_maps) {
			ret = -ENOMEM;
		} else {
			memcpy(extra->used_maps, env->used_maps, sizeof(bpf_map *) * env->used_map_cnt);
			extra->used_map_count = env->used_map_cnt;
			// The map mark has served its purpose. Clearing it leaves an ordinary 64-bit constant
			// load whose value is the map's address.
			for (u32 i = 0; i < env->prog->length; i++)
				if (env->prog->insns[i].code == (BPF_LD | BPF_IMM | BPF_DW))
					env->prog->insns[i].src_reg = 0;
		}
	}
	if (log_buf)
		vfree(log_buf);
	log_buf = nullptr;
	log_level = 0;
	// A null list means that the program did not take over the references, through an earlier
	// error or a failed allocation, so they are given back here.
	if (!env->prog->extra->used_maps)
		for (u32 i = 0; i < env->used_map_cnt; i++)
			bpf_map_drop_ref(env->used_maps[i]);
// The conversion may have moved the program, so the caller's pointer is updated on failure too; it
// frees the program through that pointer.
free_env:
	*progp = env->prog;
	kfree(env);
	mutex_unlock(&verifier_mutex);
	return ret;
}

}  // namespace quarn
