// A module of about 4 KiB for the load and unload figure.
#include "test_module.h"

namespace {

unsigned char table[4000] = {1};

int bigmod_init()
{
	unsigned int sum = 0;
	for (unsigned char c : table)
		sum += c;
	return sum == 1 ? 0 : -1;
}

void bigmod_exit() {}

}  // namespace

TEST_MODULE("bigmod", bigmod_init, bigmod_exit);
