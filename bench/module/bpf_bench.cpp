// The BPF interpreter's figure, from a benchmark module in the shipped
// kernel: instructions per executed BPF instruction on a straight run of
// 64-bit arithmetic, stack loads and stores and conditional jumps, run by
// __bpf_prog_run with interrupts off.
#include "../common/bench_module.h"

#include "bpf.h"

using namespace quarn;

namespace {

constexpr unsigned int RUN_ROUNDS = 20;
// Blocks of eight: four 64-bit operations, a store and a load on the
// stack, a taken and an untaken conditional jump.
constexpr int BLOCKS = 100;
constexpr int BLOCK_INSNS = 8;
bpf_instruction program[BLOCKS * BLOCK_INSNS + 3];
unsigned int first;
int same;

void run_once() { same += __bpf_prog_run(nullptr, program) == first; }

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

void run()
{
	int n = 0;
	program[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1);
	program[n++] = I(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 3);
	for (int b = 0; b < BLOCKS; b++) {
		program[n++] = I(BPF_ALU64 | BPF_ADD | BPF_X, 0, 2);
		program[n++] = I(BPF_ALU64 | BPF_XOR | BPF_K, 2, 0, 0, 0x55);
		program[n++] = I(BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, 1);
		program[n++] = I(BPF_ALU64 | BPF_RSH | BPF_K, 0, 0, 0, 1);
		program[n++] = I(BPF_STX | BPF_MEM | BPF_DW, 10, 0, -8);
		program[n++] = I(BPF_LDX | BPF_MEM | BPF_DW, 3, 10, -8);
		program[n++] = I(BPF_JMP | BPF_JEQ | BPF_X, 3, 0, 0, 0);  // taken (to the next)
		program[n++] = I(BPF_JMP | BPF_JGT | BPF_K, 3, 0, 0, -1);  // not taken
	}
	program[n++] = I(BPF_JMP | BPF_EXIT);
	first = __bpf_prog_run(nullptr, program);
	unsigned long spent = bench_count(run_once, RUN_ROUNDS);
	bench_check(same == static_cast<int>(RUN_ROUNDS), "every run gives the same result", RUN_ROUNDS, same);
	unsigned long executed = static_cast<unsigned long>(n) * RUN_ROUNDS;
	printk("BPF interpreter on 64-bit arithmetic, loads and jumps: %lu instructions per executed instruction\n",
	       spent / executed);
}

}  // namespace

BENCH_MODULE("bpf_bench", run);
