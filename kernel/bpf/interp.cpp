// The BPF interpreter: every program runs here, with one table lookup
// per instruction and the registers and stack on the running context's
// stack; and the packet loads of socket programs.
#include "atomic_rmw.h"
#include "bpf.h"

#include "irqflags.h"
#include "skbuff.h"

namespace quarn {

// Marks the address from which helper calls are measured; a call instruction with an immediate of
// 0 lands here and yields 0.
u64 bpf_helper_call_base(u64, u64, u64, u64, u64) { return 0; }

// Negative offsets address headers: from -0x100000 up they count from the network header, from
// -0x200000 up to there from the MAC header. So -0x100000 + 12 is byte 12 of the network header.
// Callers pass only negative k.
void *bpf_load_pointer_negative(const skbuff *skb, int k, unsigned int size)
{
	u8 *ptr;
	if (k >= -0x100000)
		ptr = skb_network_header(skb) + (k + 0x100000);
	else if (k >= -0x200000 && skb_mac_header_was_set(skb))
		ptr = skb_mac_header(skb) + (k + 0x200000);
	else
		return nullptr;
	// Both ends are tested, since the offset may lead before the buffer or past its linear part.
	if (ptr < skb->head || ptr + size > skb->tail)
		return nullptr;
	return ptr;
}

namespace {

// Packet bytes at offset k (size n) when they are not all in the linear
// part (the handlers take those directly); null for an invalid load.
__attribute__((noinline)) const u8 *packet_pointer_slow(const skbuff *skb, s32 k, unsigned int n, void *buffer)
{
	// Bytes outside the linear part are copied into buffer, so the result may point there and
	// lasts only as long as the buffer does.
	if (k >= 0)
		return static_cast<const u8 *>(skb_header_pointer(skb, k, static_cast<int>(n), buffer));
	if (k < -0x200000)
		return nullptr;
	return static_cast<const u8 *>(bpf_load_pointer_negative(skb, k, n));
}

// Big-endian packet bytes in host order.
template <unsigned int n> inline u32 packet_value(const u8 *p)
{
	// Bytes are joined one by one, so p needs no alignment: 08 00 gives 0x0800.
	if constexpr (n == 4)
		return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
	else if constexpr (n == 2)
		return (u32(p[0]) << 8) | p[1];
	else
		return p[0];
}

// A register's low word.
inline u32 low(u64 v) { return static_cast<u32>(v); }

inline u16 swap16(u16 v) { return static_cast<u16>((v << 8) | (v >> 8)); }
inline u32 swap32(u32 v) { return __builtin_bswap32(v); }
inline u64 swap64(u64 v) { return __builtin_bswap64(v); }

}  // namespace

// Runs until an exit, an unlisted opcode, a division by a zero register or a failed packet load.
// Apart from packet loads it tests no address, jump target or stack use, so these must be right
// before a program is run.
unsigned int __bpf_prog_run(const void *ctx, const bpf_instruction *insn)
{
	u64 stack[BPF_STACK_BYTES / sizeof(u64)];
	u64 regs[BPF_REGISTERS];
	u8 packet_buffer[4];
	// Register 10 points just past the stack, which programs address downwards: offset -8 is the
	// topmost 64-bit slot.
	regs[10] = reinterpret_cast<uintptr_t>(stack) + sizeof(stack);
	regs[1] = reinterpret_cast<uintptr_t>(ctx);
	regs[0] = 0;
	// Registers 0 and 7 start as zero, 1 and 10 as set above; the others are indeterminate until
	// the program writes them.
	regs[7] = 0;

	// Every opcode not listed ends the program with 0.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#pragma clang diagnostic ignored "-Winitializer-overrides"
	static const void *const table[256] = {
		[0 ... 255] = &&invalid,
#define ALU_PAIR(op, name)                                          \
	[BPF_ALU | op | BPF_X] = &&alu32_##name##_x, [BPF_ALU | op | BPF_K] = &&alu32_##name##_k, \
	[BPF_ALU64 | op | BPF_X] = &&alu64_##name##_x, [BPF_ALU64 | op | BPF_K] = &&alu64_##name##_k
		ALU_PAIR(BPF_ADD, add), ALU_PAIR(BPF_SUB, sub), ALU_PAIR(BPF_MUL, mul), ALU_PAIR(BPF_OR, or),
		ALU_PAIR(BPF_AND, and), ALU_PAIR(BPF_XOR, xor), ALU_PAIR(BPF_LSH, lsh), ALU_PAIR(BPF_RSH, rsh),
		ALU_PAIR(BPF_MOV, mov), ALU_PAIR(BPF_DIV, div), ALU_PAIR(BPF_MOD, mod),
#undef ALU_PAIR
		[BPF_ALU64 | BPF_ARSH | BPF_X] = &&alu64_arsh_x, [BPF_ALU64 | BPF_ARSH | BPF_K] = &&alu64_arsh_k,
		[BPF_ALU | BPF_NEG] = &&alu32_neg, [BPF_ALU64 | BPF_NEG] = &&alu64_neg,
		[BPF_ALU | BPF_END | BPF_TO_LE] = &&end_to_le, [BPF_ALU | BPF_END | BPF_TO_BE] = &&end_to_be,
		[BPF_LD | BPF_IMM | BPF_DW] = &&ld_imm64,
		[BPF_LDX | BPF_MEM | BPF_W] = &&ldx_w, [BPF_LDX | BPF_MEM | BPF_H] = &&ldx_h,
		[BPF_LDX | BPF_MEM | BPF_B] = &&ldx_b, [BPF_LDX | BPF_MEM | BPF_DW] = &&ldx_dw,
		[BPF_ST | BPF_MEM | BPF_W] = &&st_w, [BPF_ST | BPF_MEM | BPF_H] = &&st_h,
		[BPF_ST | BPF_MEM | BPF_B] = &&st_b, [BPF_ST | BPF_MEM | BPF_DW] = &&st_dw,
		[BPF_STX | BPF_MEM | BPF_W] = &&stx_w, [BPF_STX | BPF_MEM | BPF_H] = &&stx_h,
		[BPF_STX | BPF_MEM | BPF_B] = &&stx_b, [BPF_STX | BPF_MEM | BPF_DW] = &&stx_dw,
		[BPF_STX | BPF_XADD | BPF_W] = &&xadd_w, [BPF_STX | BPF_XADD | BPF_DW] = &&xadd_dw,
		[BPF_LD | BPF_ABS | BPF_W] = &&ld_abs_w, [BPF_LD | BPF_ABS | BPF_H] = &&ld_abs_h,
		[BPF_LD | BPF_ABS | BPF_B] = &&ld_abs_b, [BPF_LD | BPF_IND | BPF_W] = &&ld_ind_w,
		[BPF_LD | BPF_IND | BPF_H] = &&ld_ind_h, [BPF_LD | BPF_IND | BPF_B] = &&ld_ind_b,
		[BPF_JMP | BPF_JA] = &&ja,
#define JMP_PAIR(op, name) [BPF_JMP | op | BPF_X] = &&j##name##_x, [BPF_JMP | op | BPF_K] = &&j##name##_k
		JMP_PAIR(BPF_JEQ, eq), JMP_PAIR(BPF_JNE, ne), JMP_PAIR(BPF_JGT, gt), JMP_PAIR(BPF_JGE, ge),
		JMP_PAIR(BPF_JSGT, sgt), JMP_PAIR(BPF_JSGE, sge), JMP_PAIR(BPF_JSET, set),
#undef JMP_PAIR
		[BPF_JMP | BPF_CALL] = &&call, [BPF_JMP | BPF_EXIT] = &&exit,
	};
#pragma clang diagnostic pop

#define DST regs[insn->dst_reg]
#define SRC regs[insn->src_reg]
// The immediate is sign-extended: -1 becomes 64 one bits, also where it is then used as an
// unsigned number.
#define IMM static_cast<u64>(static_cast<s64>(insn->imm))
// The table's address stays in a register for every handler.
	const void *const *dispatch = table;
	// The empty asm claims to change the pointer, so the compiler cannot replace it by the table's
	// constant address.
	asm("" : "+r"(dispatch));
// Each handler ends with its own jump to the next one; there is no central loop. insn must be set
// first, because both the jump and the next handler read through it.
#define GO_TO(to)                           \
	do {                                \
		insn = (to);                \
		goto *dispatch[insn->code]; \
	} while (0)
#define NEXT GO_TO(insn + 1)
// Makes four handlers per operation: 64 and 32 bits wide, with a register or an immediate operand.
// A 32-bit result clears the upper half of the register: 0xFFFFFFFF + 1 leaves 0, not 0x100000000.
#define ALU(name, expr64, expr32)                                                         \
	alu64_##name##_x : { u64 s = SRC; u64 &d = DST; d = (expr64); NEXT; }             \
	alu64_##name##_k : { u64 s = IMM; u64 &d = DST; d = (expr64); NEXT; }             \
	alu32_##name##_x : { u32 s = static_cast<u32>(SRC); u32 dv = static_cast<u32>(DST); \
		DST = static_cast<u32>(expr32); NEXT; }                                    \
	alu32_##name##_k : { u32 s = static_cast<u32>(insn->imm); u32 dv = static_cast<u32>(DST); \
		DST = static_cast<u32>(expr32); NEXT; }

	goto *dispatch[insn->code];

	ALU(add, d + s, dv + s)
	ALU(sub, d - s, dv - s)
	ALU(mul, d * s, dv * s)
	ALU(or, d | s, dv | s)
	ALU(and, d &s, dv &s)
	ALU(xor, d ^ s, dv ^ s)
	// Shift amounts count modulo the width, 64-bit ones as 32-bit ones.
	ALU(lsh, d << (s & 63), dv << (s & 31))
	ALU(rsh, d >> (s & 63), dv >> (s & 31))
#undef ALU
alu64_mov_x:
	DST = SRC;
	NEXT;
alu64_mov_k:
	// An immediate of -1 fills all 64 bits here, whereas the 32-bit move below leaves
	// 0x00000000FFFFFFFF.
	DST = IMM;
	NEXT;
alu32_mov_x:
	DST = static_cast<u32>(SRC);
	NEXT;
alu32_mov_k:
	DST = static_cast<u32>(insn->imm);
	NEXT;
alu64_arsh_x:
	// Shifting the signed value keeps the sign: -8 shifted by 1 gives -4.
	DST = static_cast<u64>(static_cast<s64>(DST) >> (SRC & 63));
	NEXT;
alu64_arsh_k:
	DST = static_cast<u64>(static_cast<s64>(DST) >> (insn->imm & 63));
	NEXT;
alu32_neg:
	DST = static_cast<u32>(-static_cast<u32>(DST));
	NEXT;
alu64_neg:
	DST = -DST;
	NEXT;
alu64_div_x:
	// A zero divisor in a register ends the program with 0 instead of trapping.
	if (SRC == 0)
		return 0;
	DST = DST / SRC;
	NEXT;
alu64_div_k:
	// The immediate forms have no zero test, so a zero immediate must be ruled out before the
	// program runs. The division is unsigned, with the immediate sign-extended first.
	DST = DST / IMM;
	NEXT;
alu32_div_x:
	// Only the low word divides, so only it is tested: 0x100000000 counts as zero here.
	if (static_cast<u32>(SRC) == 0)
		return 0;
	DST = static_cast<u32>(DST) / static_cast<u32>(SRC);
	NEXT;
alu32_div_k:
	DST = static_cast<u32>(DST) / static_cast<u32>(insn->imm);
	NEXT;
alu64_mod_x:
	if (SRC == 0)
		return 0;
	DST = DST % SRC;
	NEXT;
alu64_mod_k:
	DST = DST % IMM;
	NEXT;
alu32_mod_x:
	if (static_cast<u32>(SRC) == 0)
		return 0;
	DST = static_cast<u32>(DST) % static_cast<u32>(SRC);
	NEXT;
alu32_mod_k:
	DST = static_cast<u32>(DST) % static_cast<u32>(insn->imm);
	NEXT;
end_to_le:
	// The host is little-endian, so this only cuts the value to the width: for 16, 0x12345678
	// becomes 0x5678. A width of 64 needs no change and has no case.
	switch (insn->imm) {
	case 16:
		DST = static_cast<u16>(DST);
		break;
	case 32:
		DST = static_cast<u32>(DST);
		break;
	}
	NEXT;
end_to_be:
	switch (insn->imm) {
	case 16:
		// Swaps and clears everything above the width: 0x1234 becomes 0x3412.
		DST = swap16(static_cast<u16>(DST));
		break;
	case 32:
		DST = swap32(static_cast<u32>(DST));
		break;
	case 64:
		DST = swap64(DST);
		break;
	}
	NEXT;
ld_imm64:
	// The constant spans two instructions, low word first. The cast to u32 keeps a negative low
	// word from spreading ones into the high half.
	DST = static_cast<u32>(insn[0].imm) | (static_cast<u64>(static_cast<u32>(insn[1].imm)) << 32);
	// Steps over the second half, which must not be run as an instruction.
	insn++;
	NEXT;

// The types are unsigned, so loads narrower than 64 bits clear the rest of the register.
#define LDX(name, type)                                                                          \
	ldx_##name : DST = *reinterpret_cast<const type *>(static_cast<uintptr_t>(SRC) + insn->off); \
	NEXT;
// For stores the destination register holds the address. A 64-bit store of an immediate writes it
// sign-extended.
#define ST(name, type)                                                                                \
	st_##name : *reinterpret_cast<type *>(static_cast<uintptr_t>(DST) + insn->off) = static_cast<type>(insn->imm); \
	NEXT;                                                                                         \
	stx_##name : *reinterpret_cast<type *>(static_cast<uintptr_t>(DST) + insn->off) = static_cast<type>(SRC); \
	NEXT;
	LDX(w, u32)
	LDX(h, u16)
	LDX(b, u8)
	LDX(dw, u64)
	ST(w, u32)
	ST(h, u16)
	ST(b, u8)
	ST(dw, u64)
#undef LDX
#undef ST
xadd_w:
	// Only memory changes; the old value is dropped and the source register stays as it is.
	rmw_fetch_add(reinterpret_cast<u32 *>(static_cast<uintptr_t>(DST) + insn->off), static_cast<u32>(SRC),
			   __ATOMIC_RELAXED);
	NEXT;
xadd_dw : {
	// No 64-bit atomic on this processor: the add runs with interrupts
	// off, so that a program in an interrupt cannot come between.
	u64 *p = reinterpret_cast<u64 *>(static_cast<uintptr_t>(DST) + insn->off);
	unsigned long flags;
	local_irq_save(flags);
	*p += SRC;
	local_irq_restore(flags);
	NEXT;
}

// The offset argument is an expression that sets k and is true on overflow, which ends the program
// with 0. ctx must be an skbuff here. Loads wholly inside the linear part read directly: with 60
// linear bytes, a 4-byte load at 56 does, one at 57 goes through packet_pointer_slow. The sum
// cannot wrap because k is at most 2^31 - 1. The result goes to register 0.
#define LD_PACKET(name, bytes, offset)                                                                  \
	name : {                                                                                        \
		s32 k;                                                                                  \
		if (offset)                                                                             \
			return 0;                                                                       \
		auto skb = static_cast<const skbuff *>(ctx);                                            \
		const u8 *p;                                                                            \
		if (k >= 0 && static_cast<u32>(k) + bytes <= skb->len - skb->nonlinear_len) {          \
			p = skb->data + k;                                                              \
		} else {                                                                                \
			p = packet_pointer_slow(skb, k, bytes, packet_buffer);                          \
			if (!p)                                                                         \
				return 0;                                                               \
		}                                                                                       \
		regs[0] = packet_value<bytes>(p);                                                       \
		NEXT;                                                                                   \
	}
	// An indirect offset that overflows 32 bits lies outside every packet.
	LD_PACKET(ld_abs_w, 4, (k = insn->imm, false))
	LD_PACKET(ld_abs_h, 2, (k = insn->imm, false))
	LD_PACKET(ld_abs_b, 1, (k = insn->imm, false))
	LD_PACKET(ld_ind_w, 4, __builtin_add_overflow(insn->imm, static_cast<s32>(low(SRC)), &k))
	LD_PACKET(ld_ind_h, 2, __builtin_add_overflow(insn->imm, static_cast<s32>(low(SRC)), &k))
	LD_PACKET(ld_ind_b, 1, __builtin_add_overflow(insn->imm, static_cast<s32>(low(SRC)), &k))
#undef LD_PACKET

ja:
	// Offsets count from the following instruction: 0 goes on as usual, -1 jumps back to this one.
	GO_TO(insn + 1 + insn->off);
// Comparisons use all 64 bits, with the immediate sign-extended. An unsigned greater-than against
// -1 is therefore never true, as it compares with the largest value.
#define JMP(name, cond)                                  \
	j##name##_x : {                                  \
		u64 d = DST, s = SRC;                    \
		GO_TO(insn + 1 + ((cond) ? insn->off : 0)); \
	}                                                \
	j##name##_k : {                                  \
		u64 d = DST, s = IMM;                    \
		GO_TO(insn + 1 + ((cond) ? insn->off : 0)); \
	}
	JMP(eq, d == s)
	JMP(ne, d != s)
	JMP(gt, d > s)
	JMP(ge, d >= s)
	JMP(sgt, static_cast<s64>(d) > static_cast<s64>(s))
	JMP(sge, static_cast<s64>(d) >= static_cast<s64>(s))
	JMP(set, d &s)
#undef JMP
call : {
	// The immediate is the helper's distance in bytes from bpf_helper_call_base, which fits 32
	// bits where an opcode field has no room for more; it must be filled in before the program
	// runs.
	auto fn = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(reinterpret_cast<uintptr_t>(&bpf_helper_call_base) +
								  insn->imm);
	// All five argument registers are passed, whether the helper uses them or not.
	regs[0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5]);
	NEXT;
}
exit:
	// The upper half of register 0 is dropped.
	return static_cast<unsigned int>(regs[0]);
invalid:
	return 0;
#undef DST
#undef SRC
#undef IMM
#undef NEXT
#undef GO_TO
}

}  // namespace quarn
