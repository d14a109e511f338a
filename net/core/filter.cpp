// Socket filters: classic packet-filter programs checked and converted to
// the BPF instruction set, or BPF programs loaded by the bpf call, run on
// every buffer before a sock queues it (drop, keep, or keep the first n
// bytes); attaching, detaching, charging and reading them back; the
// program types of the network layer with their context view.
#include "atomic_rmw.h"
#include "bpf.h"
#include "err.h"
#include "errno.h"
#include "net/filter_tc.h"
#include "net/flow_dissector.h"
#include "init.h"
#include "netlink_attr.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "prandom.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"

namespace quarn {

namespace {

// Classic programs from user space go through bpf_check_classic, are translated by
// classic_convert_pass, and then hang off sk->filter inside a socket_filter. BPF programs fetched
// by descriptor skip the first two steps and join at socket_filter_install. Readers such as
// sk_filter follow sk->filter under RCU, so a replaced filter is unpublished first and freed after
// a grace period. Its size counts against the sock's option memory from attach to detach. The last
// part registers operations that let loaded programs read an skbuff through a virtual context of
// 4-byte fields, using the byte offset found by find_pkttype_offset.
struct bpf_classic_insn {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(bpf_classic_insn) == 8);

// Layout of the attach request: the instruction count at byte 0 and a 32-bit user address at byte
// 4. sk_attach_filter fills the two members separately from those offsets.
struct classic_filter_prog {
	u16 len;
	u32 filter;  // user pointer
};

// The program exactly as the user passed it, before conversion. It belongs to the bpf_prog through
// classic_filter, and sk_get_filter_copy returns it, since the converted form cannot be handed
// back as classic code.
struct classic_saved_filter {
	u16 len;
	bpf_classic_insn insns[];
};

}  // namespace

// Links a program to a sock. refcnt starts at 0 and is raised by socket_filter_charge; when
// socket_filter_uncharge brings it back to 0, rcu carries the object to socket_filter_free_rcu.
struct socket_filter {
	int refcnt;
	rcu_head rcu;
	bpf_prog *prog;
};

namespace {

// A classic absolute load at or above this offset, seen as unsigned 0xfffff000, reads buffer
// metadata instead of packet bytes. Adding one of the values below selects what is read:
// 0xfffff008 is -4088, which is SKF_AD_OFF + 8, the interface index.
constexpr int SKF_AD_OFF = -4096;
constexpr int SKF_AD_PROTOCOL = 0, SKF_AD_PKTTYPE = 4, SKF_AD_IFINDEX = 8, SKF_AD_NLATTR = 12,
	      SKF_AD_NLATTR_NEST = 16, SKF_AD_MARK = 20, SKF_AD_QUEUE = 24, SKF_AD_HATYPE = 28, SKF_AD_RXHASH = 32,
	      SKF_AD_CPU = 36, SKF_AD_ALU_XOR_X = 40, SKF_AD_VLAN_TAG = 44, SKF_AD_VLAN_TAG_PRESENT = 48,
	      SKF_AD_PAY_OFFSET = 52, SKF_AD_RANDOM = 56, SKF_AD_VLAN_TPID = 60, SKF_AD_MAX = 64;

// Registers of a converted program.
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R6 = 6, R7 = 7, R8 = 8, R10 = 10;
// A shares R0, so a helper's result and the program's return value land in it without a move. X,
// TMP and CTX sit in registers that survive a BPF call, while R1 to R5 do not. CTX must be R6
// because the BPF packet loads take the buffer from there implicitly.
constexpr u8 A = R0, X = R7, TMP = R8, CTX = R6, FP = R10;

bpf_instruction insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	bpf_instruction i;
	i.code = code;
	i.dst_reg = dst & 0xF;
	i.src_reg = src & 0xF;
	i.off = off;
	i.imm = imm;
	return i;
}

// ---- Checker ----------------------------------------------------------------------------------

bool classic_code_allowed(u16 code)
{
	static const u8 codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c,
				   0x1d, 0x20, 0x24, 0x25, 0x28, 0x2c, 0x2d, 0x30, 0x34, 0x35, 0x3c, 0x3d, 0x40,
				   0x44, 0x45, 0x48, 0x4c, 0x4d, 0x50, 0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c, 0x74,
				   0x7c, 0x80, 0x81, 0x84, 0x87, 0x94, 0x9c, 0xa4, 0xac, 0xb1};
	// Classic codes are 16 bits wide but the converter works on the low 8, so the upper byte has
	// to be zero: 0x0106 is not accepted as 0x06.
	if (code > 0xFF)
		return false;
	for (u8 c : codes)
		if (c == code)
			return true;
	return false;
}

// The casts drop the upper byte, so the answer is meaningful only for codes that
// classic_code_allowed has accepted.
bool is_cond_jump(u16 code) { return bpf_class(static_cast<u8>(code)) == BPF_JMP && bpf_op(static_cast<u8>(code)) != BPF_JA; }

// Proves that a scratch slot is stored on all paths before it is loaded. Bit n of valid means slot
// n is written; masks[pc] is the intersection of what the jumps to pc guarantee. One sweep is
// enough because classic jumps only go forward. It relies on slot numbers and jump targets already
// being range-checked, as they are used here as shift counts and array indexes.
int check_load_and_stores(const bpf_classic_insn *filter, int flen)
{
	auto *masks = static_cast<u16 *>(kmalloc(static_cast<size_t>(flen) * sizeof(u16), GFP_KERNEL));
	if (!masks)
		return -ENOMEM;
	// All ones is the neutral value for the intersection: no jump to that instruction has been
	// seen yet.
	memset(masks, 0xff, static_cast<size_t>(flen) * sizeof(u16));
	u16 valid = 0;
	int ret = 0;
	for (int pc = 0; pc < flen; pc++) {
		const bpf_classic_insn &f = filter[pc];
		// Merges the fall-through state with the jumps landing here. Take a conditional jump with
		// jt 0 and jf 1, then a store to slot 0, then a load of slot 0: the jump leaves masks[2]
		// at 0, so at pc 2 the store's bit is masked away and the load gives -EINVAL.
		valid &= masks[pc];
		switch (f.code) {
		case 0x02:
		case 0x03:
			valid |= static_cast<u16>(1u << f.k);
			break;
		case 0x60:
		case 0x61:
			if (!(valid & (1u << f.k))) {
				ret = -EINVAL;
				goto out;
			}
			break;
		case 0x05:
			masks[pc + 1 + f.k] &= valid;
			// Control does not fall through an unconditional jump, so the next instruction depends
			// on its recorded mask alone.
			valid = 0xFFFF;
			break;
		default:
			if (is_cond_jump(f.code)) {
				masks[pc + 1 + f.jt] &= valid;
				masks[pc + 1 + f.jf] &= valid;
				// Both successors, including the one directly below, have received the state
				// through masks, so the running value is reset here as well.
				valid = 0xFFFF;
			}
		}
	}
out:
	kfree(masks);
	return ret;
}

}  // namespace

// Accepts a program only if its codes are listed, its operands are in range and its jumps stay
// inside. Returns 0, -EINVAL, or -ENOMEM from the slot check, which runs last because it indexes
// with operands verified in this loop.
int bpf_check_classic(const void *insns, unsigned int flen)
{
	auto *filter = static_cast<const bpf_classic_insn *>(insns);
	if (flen == 0 || flen > BPF_MAX_INSNS)
		return -EINVAL;
	int n = static_cast<int>(flen);
	for (int pc = 0; pc < n; pc++) {
		const bpf_classic_insn &f = filter[pc];
		if (!classic_code_allowed(f.code))
			return -EINVAL;
		switch (f.code) {
		case 0x34:
		case 0x94:
			// Division and modulo by a constant zero are refused here, before the program can run.
			if (f.k == 0)
				return -EINVAL;
			break;
		case 0x60:
		case 0x61:
		case 0x02:
		case 0x03:
			// There are 16 scratch slots, 0 to 15.
			if (f.k >= 16)
				return -EINVAL;
			break;
		case 0x05:
			// Compared unsigned, so an operand meant as a backward jump is huge and fails. With n
			// = 5 and pc = 2 the limit is 2: k = 1 lands on instruction 4, the last, and k = 2
			// would leave the program.
			if (f.k >= static_cast<u32>(n - pc - 1))
				return -EINVAL;
			break;
		case 0x20:
		case 0x28:
		case 0x30:
			// In the metadata range only multiples of 4 from 0 to 60 pass, and emit_ancillary has
			// a case for each of these 16 offsets. A new offset needs both places changed.
			if (f.k >= 0xfffff000u) {
				s32 off = static_cast<s32>(f.k) - SKF_AD_OFF;
				if (off < 0 || off >= SKF_AD_MAX || (off & 3))
					return -EINVAL;
			}
			break;
		default:
			if (is_cond_jump(f.code) && (pc + f.jt + 1 >= n || pc + f.jf + 1 >= n))
				return -EINVAL;
		}
	}
	// With forward jumps that stay inside, a return at the end ensures that execution cannot run
	// past the last instruction.
	u16 last = filter[n - 1].code;
	if (last != 0x06 && last != 0x16)
		return -EINVAL;
	return check_load_and_stores(filter, n);
}

namespace {

// ---- Helpers of converted programs (the buffer, A, X; the new A) --------------------------------

u64 skb_nlattr_helper(u64 ctx, u64 a, u64 x, u64, u64)
{
	auto *skb = reinterpret_cast<skbuff *>(static_cast<uintptr_t>(ctx));
	// Only linear buffers are searched, as the attribute is read straight from data. The test for
	// len < 4 comes first because len - 4 is unsigned and would wrap for a shorter buffer.
	if (skb->nonlinear_len || skb->len < 4 || a > skb->len - 4)
		return 0;
	auto *head = reinterpret_cast<const netlink_attr_header *>(skb->data + a);
	netlink_attr_header *found = nla_find(head, static_cast<int>(skb->len - a), static_cast<int>(x));
	// The new A is an offset from data, so the program can load from it; 0 means not found.
	return found ? static_cast<u64>(reinterpret_cast<u8 *>(found) - skb->data) : 0;
}

u64 skb_nlattr_nest_helper(u64 ctx, u64 a, u64 x, u64, u64)
{
	auto *skb = reinterpret_cast<skbuff *>(static_cast<uintptr_t>(ctx));
	if (skb->nonlinear_len || skb->len < 4 || a > skb->len - 4)
		return 0;
	auto *nla = reinterpret_cast<const netlink_attr_header *>(skb->data + a);
	// The outer attribute at a must fit in the rest of the buffer, since the search below is
	// bounded by its nla_len. The search starts 4 bytes in, after the outer header.
	if (nla->nla_len > skb->len - a)
		return 0;
	netlink_attr_header *found = nla_find(reinterpret_cast<const netlink_attr_header *>(reinterpret_cast<const u8 *>(nla) + 4),
					      nla->nla_len - 4, static_cast<int>(x));
	return found ? static_cast<u64>(reinterpret_cast<u8 *>(found) - skb->data) : 0;
}

u64 skb_payload_offset_helper(u64 ctx, u64, u64, u64, u64)
{
	auto *skb = reinterpret_cast<skbuff *>(static_cast<uintptr_t>(ctx));
	return skb_get_payload_offset(skb);
}

u64 bpf_get_cpu_id_helper(u64, u64, u64, u64, u64) { return 0; }
u64 bpf_random_helper(u64, u64, u64, u64, u64) { return prandom_u32(); }

// The byte that holds the buffer's packet type in its low 3 bits (a field
// of bits has no offsetof): found once at start-up.
unsigned int pkttype_offset;

void find_pkttype_offset()
{
	// Static storage keeps a whole skbuff off the stack. With everything else zeroed, the first
	// nonzero byte is the one holding packet_kind.
	static skbuff probe;
	memset(&probe, 0, sizeof(probe));
	probe.packet_kind = 7;
	const u8 *bytes = reinterpret_cast<const u8 *>(&probe);
	for (unsigned int i = 0; i < sizeof(probe); i++)
		if (bytes[i]) {
			pkttype_offset = i;
			return;
		}
}

s32 helper_offset(u64 (*fn)(u64, u64, u64, u64, u64))
{
	// A BPF call instruction stores its target as a 32-bit distance from bpf_helper_call_base, not
	// as an address.
	return static_cast<s32>(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&bpf_helper_call_base));
}

// ---- Conversion ---------------------------------------------------------------------------------

struct emitter {
	// Both passes run the same code. With a null out only count advances, which gives the size to
	// allocate before anything is written.
	bpf_instruction *out;  // none: the length pass
	int count;
	void put(bpf_instruction i)
	{
		if (out)
			out[count] = i;
		count++;
	}
};

// Calls fn with the buffer, A and X in the first three argument registers. The result arrives in
// R0, which is already A; X and CTX are preserved across the call.
void emit_call(emitter &e, u64 (*fn)(u64, u64, u64, u64, u64))
{
	e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, R1, CTX, 0, 0));
	e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, A, 0, 0));
	e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, R3, X, 0, 0));
	e.put(insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper_offset(fn)));
}

// An ancillary load: false when the offset is not one.
bool emit_ancillary(emitter &e, s32 k)
{
	switch (k - SKF_AD_OFF) {
	case SKF_AD_PROTOCOL:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_H, A, CTX, offsetof(skbuff, protocol), 0));
		// The field is stored in network order, while a classic program expects the number in host
		// order.
		e.put(insn(BPF_ALU | BPF_END | BPF_TO_BE, A, 0, 0, 16));
		return true;
	case SKF_AD_PKTTYPE:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_B, A, CTX, static_cast<s16>(pkttype_offset), 0));
		e.put(insn(BPF_ALU | BPF_AND | BPF_K, A, 0, 0, 7));
		return true;
	case SKF_AD_IFINDEX:
	case SKF_AD_HATYPE:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_W, TMP, CTX, offsetof(skbuff, dev), 0));
		// The offset of 1 skips the exit when the buffer has a device. Without one the program
		// ends here, so the load through TMP never uses a null pointer.
		e.put(insn(BPF_JMP | BPF_JNE | BPF_K, TMP, 0, 1, 0));
		e.put(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
		if (k - SKF_AD_OFF == SKF_AD_IFINDEX)
			e.put(insn(BPF_LDX | BPF_MEM | BPF_W, A, TMP, offsetof(net_device, ifindex), 0));
		else
			e.put(insn(BPF_LDX | BPF_MEM | BPF_H, A, TMP, offsetof(net_device, type), 0));
		return true;
	case SKF_AD_NLATTR:
		emit_call(e, skb_nlattr_helper);
		return true;
	case SKF_AD_NLATTR_NEST:
		emit_call(e, skb_nlattr_nest_helper);
		return true;
	case SKF_AD_MARK:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_W, A, CTX, offsetof(skbuff, mark), 0));
		return true;
	case SKF_AD_QUEUE:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_H, A, CTX, offsetof(skbuff, queue_index), 0));
		return true;
	case SKF_AD_RXHASH:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_W, A, CTX, offsetof(skbuff, hash), 0));
		return true;
	case SKF_AD_CPU:
		emit_call(e, bpf_get_cpu_id_helper);
		return true;
	case SKF_AD_ALU_XOR_X:
		e.put(insn(BPF_ALU | BPF_XOR | BPF_X, A, X, 0, 0));
		return true;
	case SKF_AD_VLAN_TAG:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_H, A, CTX, offsetof(skbuff, vlan_tci), 0));
		// Clears bit 12, the flag that SKF_AD_VLAN_TAG_PRESENT reports. A vlan_tci of 0x1064 gives
		// tag 0x0064 here and 1 there.
		e.put(insn(BPF_ALU | BPF_AND | BPF_K, A, 0, 0, static_cast<s32>(0xffffefff)));
		return true;
	case SKF_AD_VLAN_TAG_PRESENT:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_H, A, CTX, offsetof(skbuff, vlan_tci), 0));
		e.put(insn(BPF_ALU | BPF_RSH | BPF_K, A, 0, 0, 12));
		e.put(insn(BPF_ALU | BPF_AND | BPF_K, A, 0, 0, 1));
		return true;
	case SKF_AD_PAY_OFFSET:
		emit_call(e, skb_payload_offset_helper);
		return true;
	case SKF_AD_RANDOM:
		emit_call(e, bpf_random_helper);
		return true;
	case SKF_AD_VLAN_TPID:
		e.put(insn(BPF_LDX | BPF_MEM | BPF_H, A, CTX, offsetof(skbuff, vlan_protocol), 0));
		e.put(insn(BPF_ALU | BPF_END | BPF_TO_BE, A, 0, 0, 16));
		return true;
	default:
		return false;
	}
}

// Scratch slots are 4-byte words below the frame pointer: slot 0 is at -64 and slot 15 at -4.
s16 mem_slot(u32 k) { return static_cast<s16>(-(16 - static_cast<int>(k)) * 4); }

// One emit pass: the internal length, or an error. index[i] is the first
// internal instruction of classic instruction i (from the previous pass
// when jumps look forward).
int classic_convert_pass(const bpf_classic_insn *prog, int len, bpf_instruction *out, int *index)
{
	emitter e = {out, 0};
	// The buffer arrives in R1, which calls overwrite, so it is moved to CTX first. Classic
	// instruction 0 therefore starts at internal index 1.
	e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, CTX, R1, 0, 0));
	for (int i = 0; i < len; i++) {
		const bpf_classic_insn &f = prog[i];
		index[i] = e.count;
		u8 code = static_cast<u8>(f.code);
		s32 k = static_cast<s32>(f.k);
		// BPF offsets count from the instruction after the jump: a target starting at 9 and a jump
		// at 5 give 3. The length pass uses 0, because index is not yet filled for targets ahead.
		// -1 reports a target outside the program.
		auto jump_off = [&](int target, int at) -> int {
			if (target < 0 || target >= len)
				return -1;
			return out ? index[target] - at - 1 : 0;
		};
		switch (bpf_class(code)) {
		case BPF_ALU:
			// Arithmetic codes are encoded alike in both sets, so the code passes unchanged. They
			// stay 32-bit operations, as classic A and X are 32 bits wide.
			e.put(insn(code, A, X, 0, k));
			continue;
		case BPF_LD:
			// Metadata loads are tried first; an offset that emit_ancillary does not know falls
			// through to an ordinary packet load.
			if (bpf_mode(code) == BPF_ABS && static_cast<u32>(k) >= 0xfffff000u && emit_ancillary(e, k))
				continue;
			switch (bpf_mode(code)) {
			case BPF_ABS:
			case BPF_IND:
				e.put(insn(code, A, X, 0, k));
				continue;
			case BPF_MEM:
				e.put(insn(BPF_LDX | BPF_MEM | BPF_W, A, FP, mem_slot(f.k), 0));
				continue;
			case BPF_IMM:
				e.put(insn(BPF_ALU | BPF_MOV | BPF_K, A, 0, 0, k));
				continue;
			case 0x80:  // length
				e.put(insn(BPF_LDX | BPF_MEM | BPF_W, A, CTX, offsetof(skbuff, len), 0));
				continue;
			default:
				return -EINVAL;
			}
		case BPF_LDX:
			switch (bpf_mode(code)) {
			case BPF_MEM:
				e.put(insn(BPF_LDX | BPF_MEM | BPF_W, X, FP, mem_slot(f.k), 0));
				continue;
			case BPF_IMM:
				e.put(insn(BPF_ALU | BPF_MOV | BPF_K, X, 0, 0, k));
				continue;
			case 0x80:
				e.put(insn(BPF_LDX | BPF_MEM | BPF_W, X, CTX, offsetof(skbuff, len), 0));
				continue;
			case 0xa0:  // X = 4 * (byte at k & 0xf)
				// The packet load writes its result to R0, which is A, so A is parked in TMP and
				// restored at the end. A first header byte of 0x45 gives X = 4 * 5 = 20, the IPv4
				// header length.
				e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, TMP, A, 0, 0));
				e.put(insn(BPF_LD | BPF_ABS | BPF_B, A, 0, 0, k));
				e.put(insn(BPF_ALU | BPF_AND | BPF_K, A, 0, 0, 0xf));
				e.put(insn(BPF_ALU | BPF_LSH | BPF_K, A, 0, 0, 2));
				e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, X, A, 0, 0));
				e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, A, TMP, 0, 0));
				continue;
			default:
				return -EINVAL;
			}
		case BPF_ST:
			e.put(insn(BPF_STX | BPF_MEM | BPF_W, FP, A, mem_slot(f.k), 0));
			continue;
		case BPF_STX:
			e.put(insn(BPF_STX | BPF_MEM | BPF_W, FP, X, mem_slot(f.k), 0));
			continue;
		case 6:	 // RET
			if (bpf_src(code) == BPF_K && (code & 0x18) == 0)
				e.put(insn(BPF_ALU | BPF_MOV | BPF_K, R0, 0, 0, k));
			else
				e.put(insn(BPF_ALU | BPF_MOV | BPF_X, R0, A, 0, 0));
			e.put(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
			continue;
		case 7:	 // MISC: TAX 0x07, TXA 0x87
			if (code == 0x07)
				e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, X, A, 0, 0));
			else
				e.put(insn(BPF_ALU64 | BPF_MOV | BPF_X, A, X, 0, 0));
			continue;
		case BPF_JMP: {
			if (bpf_op(code) == BPF_JA) {
				int off = jump_off(i + k + 1, e.count);
				if (off == -1 && (i + k + 1 < 0 || i + k + 1 >= len))
					return -EINVAL;
				e.put(insn(BPF_JMP | BPF_JA, 0, 0, static_cast<s16>(off), 0));
				continue;
			}
			int t = i + f.jt + 1, fl = i + f.jf + 1;
			if (t >= len || fl >= len)
				return -EINVAL;
			u8 op = bpf_op(code);
			u8 src_reg = X;
			bool reg = bpf_src(code) == BPF_X;
			// BPF compares 64 bits and sign-extends an immediate, while A is zero-extended. For k
			// = 0xffffffff the immediate would become 0xffffffffffffffff and never equal A. The
			// 32-bit move to TMP clears the upper half, and the comparison uses the register.
			if (!reg && k < 0) {
				e.put(insn(BPF_ALU | BPF_MOV | BPF_K, TMP, 0, 0, k));
				reg = true;
				src_reg = TMP;
			}
			u8 form = reg ? BPF_X : BPF_K;
			// A BPF conditional jump has one target and otherwise falls through. If jf is 0 one
			// instruction is enough; if only jt is 0, an equality test is inverted to jump to the
			// false target. Other cases need the test followed by an unconditional jump, whose
			// offset is counted from its own position.
			if (f.jf == 0) {
				e.put(insn(BPF_JMP | op | form, A, reg ? src_reg : 0, static_cast<s16>(jump_off(t, e.count)), k));
			} else if (f.jt == 0 && op == BPF_JEQ) {
				e.put(insn(BPF_JMP | BPF_JNE | form, A, reg ? src_reg : 0, static_cast<s16>(jump_off(fl, e.count)), k));
			} else {
				e.put(insn(BPF_JMP | op | form, A, reg ? src_reg : 0, static_cast<s16>(jump_off(t, e.count)), k));
				e.put(insn(BPF_JMP | BPF_JA, 0, 0, static_cast<s16>(jump_off(fl, e.count)), 0));
			}
			continue;
		}
		default:
			return -EINVAL;
		}
	}
	return e.count;
}

// Frees the program at once along with its saved classic copy, with no reference count or grace
// period. The caller must know that no reader can still be running it.
void release_classic_prog(bpf_prog *prog)
{
	auto *saved = static_cast<classic_saved_filter *>(prog->classic_filter);
	kfree(saved);
	prog->classic_filter = nullptr;
	bpf_prog_free(prog);
}

// Checks and converts a program holding classic instructions (length
// classic instructions at insns); the runnable program or an error.
bpf_prog *bpf_classic_prepare(bpf_prog *prog, int *err)
{
	prog->run = nullptr;
	int len = static_cast<int>(prog->length);
	auto *classic = reinterpret_cast<const bpf_classic_insn *>(prog->insns);
	*err = bpf_check_classic(classic, prog->length);
	// From here on a failure consumes the program: callers that get null must not free prog again.
	// The same holds for the fail path below.
	if (*err) {
		release_classic_prog(prog);
		return nullptr;
	}
	size_t bytes = static_cast<size_t>(len) * sizeof(bpf_classic_insn);
	// The converted code is written over prog->insns, where the classic code lies, so conversion
	// reads from this copy.
	auto *copy = static_cast<bpf_classic_insn *>(kmemdup(classic, bytes, GFP_KERNEL));
	auto *index = static_cast<int *>(kzalloc(static_cast<size_t>(len) * sizeof(int), GFP_KERNEL));
	if (!copy || !index) {
		*err = -ENOMEM;
		goto fail;
	}
	{
		// The length pass also fills index, which the writing pass needs for forward jumps.
		int new_len = classic_convert_pass(copy, len, nullptr, index);
		if (new_len < 0) {
			*err = new_len;
			goto fail;
		}
		bpf_prog *grown = bpf_prog_realloc(prog, 24 + 8u * static_cast<unsigned int>(new_len), 0);
		if (!grown) {
			*err = -ENOMEM;
			goto fail;
		}
		// The old pointer must not be used once the reallocation succeeds. If it failed, prog
		// still names the old program and the fail path frees that one.
		prog = grown;
		int pass = 0;
		for (;;) {
			// The number of instructions emitted does not depend on jump offsets, so this pass
			// yields the same count and the index entries it read ahead are already exact. The
			// retry limit bounds the loop if that ever changes.
			int got = classic_convert_pass(copy, len, prog->insns, index);
			if (got < 0) {
				*err = got;
				goto fail;
			}
			if (got == new_len)
				break;
			if (++pass == 3) {
				*err = -EINVAL;
				goto fail;
			}
			new_len = got;
		}
		// Until this point length was the classic count. prog_size and thus the memory charge are
		// based on the converted count.
		prog->length = static_cast<u32>(new_len);
	}
	kfree(copy);
	kfree(index);
	bpf_prog_select_runtime(prog);
	return prog;
fail:
	kfree(copy);
	kfree(index);
	release_classic_prog(prog);
	return nullptr;
}

// The amount charged to a sock: a converted program of 10 instructions costs 24 + 80 = 104 bytes.
// Charge and uncharge both compute it, so length must not change while the filter is attached.
unsigned int prog_size(const bpf_prog *prog) { return 24 + 8 * prog->length; }

// Runs after the grace period. A program that came by descriptor has no classic copy and is
// shared, so only its reference is dropped; a classic one belongs to this filter alone and is
// freed.
void socket_filter_free_rcu(rcu_head *head)
{
	socket_filter *fp = container_of(head, &socket_filter::rcu);
	bpf_prog *prog = fp->prog;
	if (!prog->classic_filter && prog->type == 1)
		bpf_prog_put(prog);
	else
		release_classic_prog(prog);
	kfree(fp);
}

// Publishes prog on the sock and takes it over on success; on failure it stays with the caller.
// Changes to one sock's filter must not overlap, since the old pointer is read and replaced in
// separate steps.
int socket_filter_install(bpf_prog *prog, sock *sk)
{
	auto *fp = static_cast<socket_filter *>(kmalloc(sizeof(socket_filter), GFP_KERNEL));
	if (!fp)
		return -ENOMEM;
	fp->prog = prog;
	fp->refcnt = 0;
	// The new filter is charged while the old one still counts, so a replacement needs room for
	// both. With a limit of 1000, an old filter of 400 and a new one of 500 fit, but a new one of
	// 600 does not.
	if (!socket_filter_charge(sk, fp)) {
		kfree(fp);
		return -ENOMEM;
	}
	socket_filter *old = sk->filter;
	// Release order makes fp->prog visible before the pointer, for readers in sk_filter that take
	// no lock. Only then may the old filter be let go.
	__atomic_store_n(&sk->filter, fp, __ATOMIC_RELEASE);
	if (old)
		socket_filter_uncharge(sk, old);
	return 0;
}

}  // namespace

// Returns 0 if the buffer may be queued, otherwise a negative error. For a buffer of 100 bytes, a
// program result of 60 trims it to 60, 100 or more leaves it alone, and 0 gives -EPERM.
int sk_filter(sock *sk, skbuff *skb)
{
	// Buffers taken from the memory reserve are kept for socks flagged SOCK_MEMALLOC; others
	// refuse them before any filter runs.
	if (skb->from_reserve && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	rcu_read_lock();
	socket_filter *fp = rcu_dereference(sk->filter);
	int err = 0;
	if (fp) {
		unsigned int keep = bpf_prog_run(fp->prog, skb);
		if (!keep)
			err = -EPERM;
		else if (keep < skb->len)
			err = pskb_trim(skb, keep);
	}
	rcu_read_unlock();
	return err;
}

// The bytes of a buffer the sock's filter keeps, at most len; without a
// filter all of them. Nothing is trimmed: the caller decides.
unsigned int sk_filter_snaplen(sock *sk, const skbuff *skb, unsigned int len)
{
	// With len = 1500, a result of 96 returns 96. A result of 0 is returned as 0, which the caller
	// has to treat as a drop.
	rcu_read_lock();
	socket_filter *fp = rcu_dereference(sk->filter);
	if (fp) {
		unsigned int keep = bpf_prog_run(fp->prog, skb);
		if (keep < len)
			len = keep;
	}
	rcu_read_unlock();
	return len;
}

bool socket_filter_charge(sock *sk, socket_filter *fp)
{
	int size = static_cast<int>(prog_size(fp->prog));
	// The total must stay strictly below the limit. Testing size alone first keeps an oversized
	// program out of the sum.
	if (size <= sysctl_optmem_max && atomic_read(&sk->opt_charged) + size < sysctl_optmem_max) {
		rmw_add_fetch(&fp->refcnt, 1, __ATOMIC_RELAXED);
		atomic_add(size, &sk->opt_charged);
		return true;
	}
	return false;
}

void socket_filter_uncharge(sock *sk, socket_filter *fp)
{
	// The size is read before the reference is dropped, because afterwards the filter may be on
	// its way to being freed.
	atomic_sub(static_cast<int>(prog_size(fp->prog)), &sk->opt_charged);
	// Freeing waits for a grace period, as sk_filter may still be running the program through a
	// pointer it loaded earlier.
	if (rmw_sub_fetch(&fp->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
		call_rcu(&fp->rcu, socket_filter_free_rcu);
}

// Attaches a classic program. fprog_bytes is kernel memory holding the request; only the
// instructions are fetched from user space. A count of 0 passes here and is refused by
// bpf_check_classic.
int sk_attach_filter(const void *fprog_bytes, sock *sk)
{
	classic_filter_prog fprog;
	memcpy(&fprog.len, fprog_bytes, 2);
	memcpy(&fprog.filter, static_cast<const u8 *>(fprog_bytes) + 4, 4);
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	if (!fprog.filter)
		return -EINVAL;
	unsigned int bytes = fprog.len * sizeof(bpf_classic_insn);
	bpf_prog *prog = bpf_prog_alloc(24 + bytes, 0);
	if (!prog)
		return -ENOMEM;
	if (copy_from_user(prog->insns, user_ptr<const u8>(fprog.filter), bytes)) {
		__bpf_prog_free(prog);
		return -EFAULT;
	}
	prog->length = fprog.len;
	// The copy has to be taken before bpf_classic_prepare overwrites the instructions. Once stored
	// in classic_filter it is freed together with the program.
	auto *saved = static_cast<classic_saved_filter *>(kmalloc(sizeof(classic_saved_filter) + bytes, GFP_KERNEL));
	if (!saved) {
		__bpf_prog_free(prog);
		return -ENOMEM;
	}
	saved->len = fprog.len;
	memcpy(saved->insns, prog->insns, bytes);
	prog->classic_filter = saved;
	int err;
	prog = bpf_classic_prepare(prog, &err);
	if (!prog)
		return err;
	err = socket_filter_install(prog, sk);
	if (err)
		release_classic_prog(prog);
	return err;
}

// Attaches an already loaded program. The reference from bpf_prog_get passes to the socket_filter
// on success and is dropped on the error paths.
int sk_attach_prog_fd(int fd, sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	bpf_prog *prog = bpf_prog_get(fd);
	if (IS_ERR(prog))
		return static_cast<int>(PTR_ERR(prog));
	if (prog->type != 1) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	int err = socket_filter_install(prog, sk);
	if (err)
		bpf_prog_put(prog);
	return err;
}

int sk_detach_filter(sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	socket_filter *fp = sk->filter;
	if (!fp)
		return -ENOENT;
	// New readers stop finding the filter before its charge and reference are given up.
	__atomic_store_n(&sk->filter, nullptr, __ATOMIC_RELEASE);
	socket_filter_uncharge(sk, fp);
	return 0;
}

// len counts instructions, not bytes. With 0 only the count is returned and ubuf is untouched; a
// nonzero len below the count gives -EINVAL. No filter gives 0, and a program attached by
// descriptor gives -EACCES, having no classic form.
int sk_get_filter_copy(sock *sk, user_ptr<void> ubuf, unsigned int len)
{
	// The sock lock keeps the filter in place during the copy. An RCU read section would not do,
	// because copy_to_user may sleep.
	lock_sock(sk);
	int ret = 0;
	socket_filter *fp = sk->filter;
	if (fp) {
		auto *saved = static_cast<classic_saved_filter *>(fp->prog->classic_filter);
		if (!saved) {
			ret = -EACCES;
		} else {
			ret = saved->len;
			if (len) {
				if (len < saved->len)
					ret = -EINVAL;
				else if (copy_to_user(ubuf, saved->insns, saved->len * sizeof(bpf_classic_insn)))
					ret = -EFAULT;
			}
		}
	}
	release_sock(sk);
	return ret;
}

// Builds a classic program for use inside the kernel: here the instruction pointer at byte 4 is a
// kernel address. No classic copy is saved and no sock is charged. result is written only on
// success, and the program is released with bpf_prog_destroy.
int bpf_prog_create(bpf_prog **result, const void *fprog_bytes)
{
	classic_filter_prog fprog;
	memcpy(&fprog.len, fprog_bytes, 2);
	const void *insns;
	memcpy(&insns, static_cast<const u8 *>(fprog_bytes) + 4, sizeof(insns));
	if (!insns)
		return -EINVAL;
	unsigned int bytes = fprog.len * sizeof(bpf_classic_insn);
	bpf_prog *prog = bpf_prog_alloc(24 + bytes, 0);
	if (!prog)
		return -ENOMEM;
	memcpy(prog->insns, insns, bytes);
	prog->length = fprog.len;
	int err;
	prog = bpf_classic_prepare(prog, &err);
	if (!prog)
		return err;
	*result = prog;
	return 0;
}

void bpf_prog_destroy(bpf_prog *prog) { release_classic_prog(prog); }

// ---- Program types of the network layer -----------------------------------------------------------

const bpf_helper_prototype *sk_filter_helper_proto(int func_id)
{
	switch (func_id) {
	case 1:
		return &bpf_helper_map_lookup_proto;
	case 2:
		return &bpf_helper_map_update_proto;
	case 3:
		return &bpf_helper_map_delete_proto;
	case 7:
		return &bpf_helper_random_u32_proto;
	case 8:
		return &bpf_helper_processor_id_proto;
	default:
		return nullptr;
	}
}

namespace {

// Programs may only read, in aligned 4-byte units at offsets 0 to 32. These nine offsets are
// exactly the cases of sk_filter_ctx_convert, so the two must change together.
bool sk_filter_ctx_access_ok(int off, int size, int type)
{
	return type == BPF_READ && size == 4 && off >= 0 && off <= 32 && !(off & 3);
}

// Replaces one context read by up to three instructions in buf and returns their number. Source
// and destination may be the same register: s is read only by the first instruction, and later
// ones work on d.
unsigned int sk_filter_ctx_convert(int dst_reg, int src_reg, int ctx_off, bpf_instruction *buf)
{
	u8 d = static_cast<u8>(dst_reg), s = static_cast<u8>(src_reg);
	switch (ctx_off) {
	case 0:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_W, d, s, offsetof(skbuff, len), 0);
		return 1;
	case 4:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_B, d, s, static_cast<s16>(pkttype_offset), 0);
		buf[1] = insn(BPF_ALU | BPF_AND | BPF_K, d, 0, 0, 7);
		return 2;
	case 8:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_W, d, s, offsetof(skbuff, mark), 0);
		return 1;
	case 12:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_H, d, s, offsetof(skbuff, queue_index), 0);
		return 1;
	case 16:
		// Unlike the classic metadata load, no byte swap follows, so the program sees the protocol
		// in network order.
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_H, d, s, offsetof(skbuff, protocol), 0);
		return 1;
	case 20:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_H, d, s, offsetof(skbuff, vlan_tci), 0);
		buf[1] = insn(BPF_ALU | BPF_RSH | BPF_K, d, 0, 0, 12);
		buf[2] = insn(BPF_ALU | BPF_AND | BPF_K, d, 0, 0, 1);
		return 3;
	case 24:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_H, d, s, offsetof(skbuff, vlan_tci), 0);
		buf[1] = insn(BPF_ALU | BPF_AND | BPF_K, d, 0, 0, static_cast<s32>(0xffffefff));
		return 2;
	case 28:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_H, d, s, offsetof(skbuff, vlan_protocol), 0);
		return 1;
	case 32:
		buf[0] = insn(BPF_LDX | BPF_MEM | BPF_W, d, s, offsetof(skbuff, priority), 0);
		return 1;
	default:
		return 0;
	}
}

const bpf_prog_type_operations sk_filter_ops = {sk_filter_helper_proto, sk_filter_ctx_access_ok,
						sk_filter_ctx_convert};
// Classifiers and actions also write packets.
const bpf_prog_type_operations tc_prog_ops = {tc_helper_proto, sk_filter_ctx_access_ok, sk_filter_ctx_convert};

// The 1 is the type that sk_attach_prog_fd demands and that socket_filter_free_rcu tests.
bpf_prog_type_entry sk_filter_type = {{}, &sk_filter_ops, 1};
bpf_prog_type_entry sched_cls_type = {{}, &tc_prog_ops, 3};
bpf_prog_type_entry sched_act_type = {{}, &tc_prog_ops, 4};

int socket_filter_types_init()
{
	// Must come before any conversion, because pkttype_offset is written into the generated
	// instructions and later changes would not reach them.
	find_pkttype_offset();
	bpf_prog_type_list_add(&sk_filter_type);
	bpf_prog_type_list_add(&sched_cls_type);
	bpf_prog_type_list_add(&sched_act_type);
	return 0;
}
late_initcall(socket_filter_types_init);

}  // namespace

}  // namespace quarn
