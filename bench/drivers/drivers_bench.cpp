// The device-model periphery's figures, from a benchmark module in the
// shipped kernel: gpio_set_value on a line of the board's chip (the
// number looked up, the level written through the chip's operation), and
// a direct firmware load of a 64 KiB file from /lib/firmware (the search
// of the directories, the allocation and the read) with its release, per
// byte. Interrupts stay off while gpio_set_value is counted.
#include "../common/bench_module.h"

#include "firmware.h"
#include "gpio.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 256;
constexpr unsigned int GPIO_LINE = 10;
constexpr size_t IMAGE = 65536;

// The same round with a call of an empty function in place of
// gpio_set_value: the loop's and the call's own instructions cancel.
[[gnu::noinline]] void set_nothing(unsigned int, int) { asm volatile("" ::: "memory"); }

int level;
void run_set_value()
{
	level ^= 1;
	gpio_set_value(GPIO_LINE, level);
}
void run_nothing()
{
	level ^= 1;
	set_nothing(GPIO_LINE, level);
}

void run()
{
	bench_check(gpio_to_desc(GPIO_LINE) != nullptr, "the board's chip covers the line", 1, 0);
	unsigned long spent = bench_count(run_set_value, ROUNDS) - bench_count(run_nothing, ROUNDS);
	printk("gpio_set_value on the board chip: %lu instructions\n", (spent + ROUNDS / 2) / ROUNDS);

	// The first load warms the caches of the path walk; the figure is the
	// best of the next ones.
	unsigned long best = ~0ul;
	for (int i = 0; i < 4; i++) {
		const firmware *fw = nullptr;
		unsigned long start = quarn_icount();
		int ret = request_firmware_direct(&fw, "bench-64k.bin", nullptr);
		bool ok = ret == 0 && fw && fw->size == IMAGE;
		release_firmware(fw);
		unsigned long n = quarn_icount() - start;
		bench_check(ok, "the 64 KiB image loads", 0, ret);
		if (i && n < best)
			best = n;
	}
	unsigned long milli = (best * 1000 + IMAGE / 2) / IMAGE;
	printk("direct firmware load of 64 KiB: %lu.%03lu instructions per byte\n", milli / 1000, milli % 1000);
}

}  // namespace

BENCH_MODULE("drivers_bench", run);
