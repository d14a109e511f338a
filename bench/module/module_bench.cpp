// The module and BPF figures, in emulated instructions: init_module and
// delete_module of a 4 KiB module (each, and both), and the interpreter
// per executed BPF instruction on a straight run of 64-bit arithmetic,
// stack loads and stores and conditional jumps.
#include "atomic.h"
#include "bpf.h"
#include "cp0.h"
#include "errno.h"
#include "printk.h"
#include "syscalls.h"

extern "C" {
[[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();
extern const char module_file_bigmod[], module_file_bigmod_end[];
}

namespace {

using namespace quarn;

int passed, failed;

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

// The count register advances once every two instructions.
constexpr unsigned long INSTRUCTIONS_PER_COUNT = 2;
constexpr int MODULE_ROUNDS = 5;
constexpr int RUN_ROUNDS = 20;

[[noreturn]] void finish()
{
	printk("%d passed, %d failed\n", passed, failed);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

void check(bool ok, const char *name, long value)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: %ld\n", name, value);
}

void bench_module()
{
	unsigned long len = static_cast<unsigned long>(module_file_bigmod_end - module_file_bigmod);
	user_ptr<void> image(reinterpret_cast<uintptr_t>(module_file_bigmod));
	user_ptr<const char> args(reinterpret_cast<uintptr_t>(""));
	user_ptr<const char> name(reinterpret_cast<uintptr_t>("bigmod"));
	// A first round warms the caches of the records it allocates.
	check(syscall_init_module(image, len, args) == 0, "warm-up load", 0);
	check(syscall_delete_module(name, 0) == 0, "warm-up unload", 0);
	u32 load = 0, unload = 0;
	for (int i = 0; i < MODULE_ROUNDS; i++) {
		u32 t0 = cp0_read_count();
		long err = syscall_init_module(image, len, args);
		u32 t1 = cp0_read_count();
		check(err == 0, "load", err);
		err = syscall_delete_module(name, 0);
		u32 t2 = cp0_read_count();
		check(err == 0, "unload", err);
		load += t1 - t0;
		unload += t2 - t1;
	}
	unsigned long l = load * INSTRUCTIONS_PER_COUNT / MODULE_ROUNDS;
	unsigned long u = unload * INSTRUCTIONS_PER_COUNT / MODULE_ROUNDS;
	printk("loading a 4 KiB module (%lu bytes): %lu instructions\n", len, l);
	printk("unloading it: %lu instructions\n", u);
	printk("loading and unloading a 4 KiB module: %lu instructions\n", l + u);
}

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

// Blocks of eight: four 64-bit operations, a store and a load on the
// stack, a taken and an untaken conditional jump.
constexpr int BLOCKS = 100;
constexpr int BLOCK_INSNS = 8;
bpf_instruction program[BLOCKS * BLOCK_INSNS + 3];

void bench_interpreter()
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
	unsigned int first = __bpf_prog_run(nullptr, program);
	u32 t0 = cp0_read_count();
	for (int i = 0; i < RUN_ROUNDS; i++)
		check(__bpf_prog_run(nullptr, program) == first, "the same result", i);
	u32 t = cp0_read_count() - t0;
	unsigned long executed = static_cast<unsigned long>(n) * RUN_ROUNDS;
	printk("BPF interpreter on 64-bit arithmetic, loads and jumps: %lu instructions per executed instruction\n",
	       t * INSTRUCTIONS_PER_COUNT / executed);
}

}  // namespace

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	bench_module();
	bench_interpreter();
	finish();
}
