// A module for copies with a damaged section table (tests/boot/module and
// the fuzzer): code with calls into the kernel and jumps between its
// sections, data with pointers, parameters of three types, exports,
// fault-fixup tables, information strings and an init area; but no init
// or exit routine, so that none of its code runs, whatever a damaged
// section table makes of its sections.
#include "module_build.h"
#include "extable.h"
#include "printk.h"

int fuzzmod_count = 3;
bool fuzzmod_flag;
char *fuzzmod_name;
QUARN_MODULE_PARAM(count, fuzzmod_count, int);
QUARN_MODULE_PARAM(flag, fuzzmod_flag, bool);
QUARN_MODULE_PARAM(name, fuzzmod_name, charp);
QUARN_MODULE_INFO(version, "0.1");
QUARN_MODULE_INFO(srcversion, "F0ZZ");

namespace {

const char greeting[] = "fuzzmod";
const char *const words[] = {greeting, "second", nullptr};
int scratch[8];

}  // namespace

int fuzzmod_sum(int a, int b)
{
	quarn::printk("%s: %d\n", words[a & 1], a + b + fuzzmod_count);
	scratch[b & 7] = a;
	return a + b;
}
EXPORT_SYMBOL(fuzzmod_sum);

int fuzzmod_other() { return fuzzmod_sum(1, 2) + static_cast<int>(fuzzmod_flag) + scratch[3]; }
EXPORT_SYMBOL_GPL(fuzzmod_other);

QUARN_MODULE_INIT int fuzzmod_early() { return fuzzmod_other() + fuzzmod_sum(3, 4); }

// Fixup entries: a fault at either routine would continue at the other.
const quarn::exception_table_entry fuzzmod_fixups[] __attribute__((section("__ex_table"), used)) = {
	{reinterpret_cast<unsigned long>(&fuzzmod_other), reinterpret_cast<unsigned long>(&fuzzmod_sum)},
	{reinterpret_cast<unsigned long>(&fuzzmod_sum), reinterpret_cast<unsigned long>(&fuzzmod_other)},
};
const quarn::exception_table_entry fuzzmod_bus_fixups[] __attribute__((section("__dbe_table"), used)) = {
	{reinterpret_cast<unsigned long>(&fuzzmod_sum), reinterpret_cast<unsigned long>(&fuzzmod_other)},
};
// Kept, though nothing calls it.
int (*const fuzzmod_early_ref)() __attribute__((section(".init.data"), used)) = fuzzmod_early;

QUARN_MODULE_RECORD("fuzzmod", nullptr, nullptr);
