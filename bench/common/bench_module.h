// What a benchmark module is made of (quarn_add_bench_module): the module
// record, the parameter user_page, checks, and the figure lines it prints
// on the console. BENCH_MODULE("name", run) makes the module NAME: its
// init calls run() in the process that loads it (bench_load_module),
// prints "FAIL ..." for each failed check and then fails the load; its
// exit does nothing. The module's name is its file's.
//
// user_page is the address of a page of the loading program that it has
// written (present, young and dirty), for figures that need a user page.
#pragma once

#include "icount.h"
#include "irqflags.h"
#include "module.h"
#include "moduleparam.h"
#include "printk.h"

namespace {

int user_page;
int bench_failures;

// Counts a failure, printed with what was expected and what came.
void bench_check(bool ok, const char *what, long expected, long got)
{
	if (ok)
		return;
	bench_failures++;
	quarn::printk("FAIL %s: expected %ld got %ld\n", what, expected, got);
}

// Instructions that `rounds` calls of fn take, interrupts off (so that no
// tick is counted in them).
[[maybe_unused]] unsigned long bench_count(void (*fn)(), unsigned int rounds)
{
	unsigned long flags = quarn::arch_local_irq_save();
	unsigned long start = quarn_icount();
	for (unsigned int i = 0; i < rounds; i++)
		fn();
	unsigned long spent = quarn_icount() - start;
	quarn::arch_local_irq_restore(flags);
	return spent;
}

}  // namespace

const quarn::module_param_entry __param_user_page __attribute__((section("__param"), used)) = {
	"user_page", &quarn::param_ops_int, 0, -1, 0, &user_page};

#define BENCH_MODULE(modname, run)                                                       \
	namespace {                                                                      \
	int bench_init()                                                                 \
	{                                                                                \
		run();                                                                   \
		return bench_failures ? -22 : 0;                                         \
	}                                                                                \
	void bench_exit() {}                                                             \
	}                                                                                \
	constinit quarn::module __this_module __attribute__((section(".quarn.this_module"), used)) = { \
		.name = modname, .init_fn = bench_init, .exit_fn = bench_exit}
