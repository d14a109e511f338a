// The main test module: two parameters, information strings, an export
// and init and exit functions (init in the init area).
#include "test_module.h"
#include "printk.h"

int a, b;
TEST_MODULE_PARAM(a, a);
TEST_MODULE_PARAM(b, b);
TEST_MODULE_INFO(version, "1.0");
TEST_MODULE_INFO(srcversion, "A1B2C3");

int testmod_value() { return 42 + a; }
EXPORT_SYMBOL(testmod_value);

namespace {

TEST_MODULE_INIT int testmod_init()
{
	quarn::printk("testmod: init a=%d b=%d\n", a, b);
	return 0;
}

void testmod_exit() { quarn::printk("testmod: exit\n"); }

}  // namespace

TEST_MODULE("testmod", testmod_init, testmod_exit);
