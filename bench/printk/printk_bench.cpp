// Figures of the kernel log, from a benchmark module in the shipped
// kernel: a printk into the log with no console enabled, a line printed in
// two fragments (joined in the continuation buffer), and a printk with one
// console that discards its text. The board's own consoles are stopped
// while these are counted, and started again after.
#include "../common/bench_module.h"

#include "console.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 64;
constexpr unsigned int BATCHES = 4;

unsigned int discarded;
void discard(console *, const char *, unsigned int) { discarded++; }

console null_console = {
	.name = "null",
	.write = discard,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = nullptr,
	.flags = CON_ENABLED,  // taken without a "console=" entry of its own
	.index = 0,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

void line(unsigned int i) { printk(KERN_INFO "a line of about forty characters %u\n", i); }
void fragments(unsigned int i)
{
	printk(KERN_INFO "part one %u ", i);
	printk(KERN_CONT "part two\n");
}

// Per call, the best of several batches (a tick may land in one).
unsigned long per_call(void (*fn)(unsigned int))
{
	unsigned long best = ~0UL;
	for (unsigned int b = 0; b < BATCHES; b++) {
		unsigned long start = quarn_icount();
		for (unsigned int i = 0; i < ROUNDS; i++)
			fn(b * ROUNDS + i);
		unsigned long spent = quarn_icount() - start;
		best = spent < best ? spent : best;
	}
	return best / ROUNDS;
}

void run()
{
	console *stopped[8];
	int n = 0;
	for (console *c = console_drivers; c && n < 8; c = c->next)
		if (c->flags & CON_ENABLED) {
			console_stop(c);
			stopped[n++] = c;
		}
	unsigned long alone = per_call(line);
	unsigned long joined = per_call(fragments);
	register_console(&null_console);
	discarded = 0;
	unsigned long with_console = per_call(line);
	unsigned int lines = discarded;
	unregister_console(&null_console);
	for (int i = 0; i < n; i++)
		console_start(stopped[i]);
	bench_check(lines == ROUNDS * BATCHES, "the discarding console got every line", ROUNDS * BATCHES, lines);
	printk("printk into the log: %lu instructions\n", alone);
	printk("printk with one console: %lu instructions\n", with_console);
	printk("printk of a line in two fragments: %lu instructions\n", joined);
}

}  // namespace

BENCH_MODULE("printk_bench", run);
