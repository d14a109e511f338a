// A module that uses testmod's export (built as usermod and user2mod).
#include "test_module.h"
#include "printk.h"

int testmod_value();

namespace {

int usermod_init()
{
	quarn::printk("%s: testmod says %d\n", USERMOD_NAME, testmod_value());
	return 0;
}

void usermod_exit() {}

}  // namespace

TEST_MODULE(USERMOD_NAME, usermod_init, usermod_exit);
