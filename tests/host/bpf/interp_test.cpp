// The interpreter's arithmetic, byte-order conversion, shifts, memory,
// jumps and packet loads, on programs built in memory.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bpf.h"
#include "skbuff.h"

using namespace quarn;

namespace {

// Builds one instruction; operands that an opcode does not use can be left out and stay 0. The
// masks keep the register numbers within their four-bit fields.
bpf_instruction I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0)
{
	bpf_instruction i = {};
	i.code = code;
	i.dst_reg = dst & 0xF;
	i.src_reg = src & 0xF;
	i.off = off;
	i.imm = imm;
	return i;
}

// R0 = low 32 bits of lo | hi << 32 (two slots).
std::vector<bpf_instruction> load64(u8 reg, u64 value)
{
	// A 64-bit constant does not fit the 32-bit immediate, so it takes two slots: for
	// 0x1122334455667788 the first carries 0x55667788 and the second, with opcode 0, carries
	// 0x11223344.
	return {I(BPF_LD | BPF_IMM | BPF_DW, reg, 0, 0, static_cast<s32>(value)),
		I(0, 0, 0, 0, static_cast<s32>(value >> 32))};
}

// Adds the exit instruction, so the programs in the tests end without one. prog is a copy, which
// leaves the caller's vector as it was. The result is the lower 32 bits of R0, and ctx arrives in
// R1.
unsigned int run(std::vector<bpf_instruction> prog, const void *ctx = nullptr)
{
	prog.push_back(I(BPF_JMP | BPF_EXIT));
	return __bpf_prog_run(ctx, prog.data());
}

// Runs prog, then moves R0's upper half down (R0 >>= 32) for a second run.
u64 run64(std::vector<bpf_instruction> prog)
{
	unsigned int lo = run(prog);
	// run added its exit to a copy, so prog still ends with the tested instruction and the shift
	// can follow it. The program runs twice, so it must give the same R0 both times.
	prog.push_back(I(BPF_ALU64 | BPF_RSH | BPF_K, 0, 0, 0, 32));
	unsigned int hi = run(prog);
	return (static_cast<u64>(hi) << 32) | lo;
}

// Lets a case be written as load64(...) plus the instruction under test.
std::vector<bpf_instruction> operator+(std::vector<bpf_instruction> a, const std::vector<bpf_instruction> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(BpfInterpreter, ArithmeticAndShifts)
{
	// Shift counts are taken modulo the width: 65 & 63 = 1 turns 3 into 6, 67 & 63 = 3 turns 8
	// into 1, and 33 & 31 = 1 turns 1 into 2. The byte-order cases expect a little-endian host,
	// where going to big-endian swaps: the low 16 bits of 0x11223344 are 0x3344 and become 0x4433,
	// with the rest cleared.
	struct {
		std::vector<bpf_instruction> prog;
		u64 expected;
		const char *protects;
	} cases[] = {
		{load64(0, 0xFFFFFFFF00000000ull | 0xFFFFFFFF) + std::vector{I(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, 2)}, 1,
		 "a 32-bit add wraps and clears the upper half"},
		{load64(0, 0xFFFFFFFFull) + std::vector{I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1)}, 0x100000000ull,
		 "a 64-bit add carries"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1)}, ~0ull, "a 64-bit move sign-extends the immediate"},
		{{I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, -1)}, 0xFFFFFFFFull, "a 32-bit move zero-extends"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 5), I(BPF_ALU64 | BPF_NEG, 0)}, static_cast<u64>(-5),
		 "negate"},
		{load64(0, 0x11223344) + std::vector{I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 16)}, 0x4433,
		 "to big-endian by 16"},
		{load64(0, 0x1122334455667788ull) + std::vector{I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 64)},
		 0x8877665544332211ull, "to big-endian by 64"},
		{load64(0, 0x1122334455667788ull) + std::vector{I(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 32)},
		 0x55667788ull, "to little-endian by 32 keeps the low half"},
		{load64(0, 0x11223344) + std::vector{I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 8)}, 0x11223344,
		 "another width leaves it"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 3), I(BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, 64)}, 3,
		 "a 64-bit shift by 64 shifts by 0"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 3), I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 65),
		  I(BPF_ALU64 | BPF_LSH | BPF_X, 0, 1)},
		 6, "a 64-bit shift by 65 shifts by 1"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 8), I(BPF_ALU64 | BPF_RSH | BPF_K, 0, 0, 0, 67)}, 1,
		 "a 64-bit right shift by 67 shifts by 3"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -16), I(BPF_ALU64 | BPF_ARSH | BPF_K, 0, 0, 0, 66)},
		 static_cast<u64>(-4), "an arithmetic shift by 66 shifts by 2"},
		{{I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 1), I(BPF_ALU | BPF_LSH | BPF_K, 0, 0, 0, 33)}, 2,
		 "a 32-bit shift by 33 shifts by 1"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 17), I(BPF_ALU64 | BPF_MOD | BPF_K, 0, 0, 0, 5)}, 2,
		 "a remainder"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 100), I(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 0, 7)}, 14,
		 "a quotient"},
	};
	// Goes through run64 because many cases differ in the upper half alone, such as ~0 against
	// 0xFFFFFFFF for the two moves.
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, run64(c.prog)) << c.protects;
}

TEST(BpfInterpreter, ZeroDivisorRegisterAndUnknownOpcodesEndWithZero)
{
	// Each program first puts 9 into R0, so a result of 0 shows that the interpreter ended the run
	// with zero and did not just skip the instruction.
	struct {
		std::vector<bpf_instruction> prog;
		const char *protects;
	} cases[] = {
		{{I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 9), I(BPF_ALU | BPF_MOV | BPF_K, 1, 0, 0, 0),
		  I(BPF_ALU | BPF_DIV | BPF_X, 0, 1)},
		 "0x3C with a zero register"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 9), I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 0),
		  I(BPF_ALU64 | BPF_MOD | BPF_X, 0, 1)},
		 "0x9F with a zero register"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 9), I(0x06)}, "class 6"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 9), I(0xC4)}, "a 32-bit arithmetic shift"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(0u, run(c.prog)) << c.protects;
}

TEST(BpfInterpreter, StackJumpsAndCalls)
{
	// *(u64 *)(fp - 8) = 0x1234; r0 = *(u32 *)(fp - 8); if r0 == 0x1234 goto +1; r0 = 0; exit
	std::vector<bpf_instruction> prog = {
		I(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0x1234),
		I(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -8),
		I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 0x1234),
		I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
	};
	// Register 10 is the frame pointer and the stack lies below it, hence the offset -8. The taken
	// jump skips the last move; if the compare failed, that move would make the result 0.
	EXPECT_EQ(0x1234u, run(prog));
	// Signed and unsigned compares of -1 with 1.
	std::vector<bpf_instruction> sgt = {
		I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, -1), I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
		I(BPF_JMP | BPF_JSGT | BPF_K, 1, 0, 1, 1), I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 2),
	};
	// R0 starts as 1 and the move after the jump sets it to 2, so 2 means the jump was not taken
	// and 1 means it was.
	EXPECT_EQ(2u, run(sgt)) << "-1 is not signed-greater than 1";
	// Changing the opcode alone keeps the operands the same: -1 read as unsigned is the largest
	// 64-bit value, so now the jump is taken.
	sgt[2].code = BPF_JMP | BPF_JGT | BPF_K;
	EXPECT_EQ(1u, run(sgt)) << "but unsigned-greater";
	// An atomic add into the stack.
	std::vector<bpf_instruction> xadd = {
		I(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 40), I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 2),
		I(BPF_STX | BPF_XADD | BPF_DW, 10, 1, -8), I(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8),
	};
	// 40 is stored on the stack and 2 is added in memory, so the load must read back 42.
	EXPECT_EQ(42u, run(xadd));
}

TEST(BpfInterpreter, PacketLoads)
{
	// Each byte holds its own index from skb.head, so a loaded value tells which bytes were read.
	u8 data[32];
	for (int i = 0; i < 32; i++)
		data[i] = static_cast<u8>(i);
	skbuff skb = {};
	// The packet starts 4 bytes into the buffer, so len is 32 - 4 = 28, and offset 0 reads bytes 4
	// to 7. The network and link-layer offsets count from head, not from data.
	skb.head = data;
	skb.data = data + 4;
	skb.tail = data + 32;
	skb.end = data + 32;
	skb.len = 28;
	skb.network_offset = 8;
	skb.link_offset = 0;
	// Offset 26 reads bytes 30 and 31, the last two; offset 27 would need byte 32, and the load
	// ends the program with 0. From the network header, 8 + 2 = 10 is inside, while a word at 8 +
	// 22 = 30 would run to byte 33, past the tail.
	struct {
		bpf_instruction insn;
		u32 expected;
		const char *protects;
	} cases[] = {
		{I(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 0), 0x04050607, "a word at offset 0, big-endian"},
		{I(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 26), 0x1e1f, "the last half-word"},
		{I(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 27), 0, "a half-word past the end"},
		{I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, -0x100000 + 2), 10, "the network header + 2"},
		{I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, -0x200000 + 1), 1, "the link-layer header + 1"},
		{I(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, -0x100000 + 22), 0, "past the tail from the network header"},
		{I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, -0x200001), 0, "below the link-layer area"},
	};
	for (const auto &c : cases) {
		// The packet loads take the skb from R6, so the context must be moved there from R1 first.
		std::vector<bpf_instruction> prog = {I(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1), c.insn};
		EXPECT_EQ(c.expected, run(prog, &skb)) << c.protects;
	}
	// Indirect: offset in R7 plus the immediate.
	std::vector<bpf_instruction> ind = {I(BPF_ALU64 | BPF_MOV | BPF_K, 7, 0, 0, 3),
					    I(BPF_LD | BPF_IND | BPF_B, 0, 7, 0, 2)};
	// The offset is 3 + 2 = 5 from skb.data, which is byte 4 + 5 = 9 of the buffer.
	EXPECT_EQ(9u, run(ind, &skb));
}

}  // namespace
