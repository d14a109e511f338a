// The example module of the board's archive (/lib/modules/RELEASE/hello.ko):
// it greets when it is loaded, as many times as its parameter "count" says,
// and says goodbye when it goes.
//
//   insmod /lib/modules/$(uname -r)/hello.ko count=2; lsmod; rmmod hello
#include "module_build.h"
#include "printk.h"

namespace {

int count = 1;

QUARN_MODULE_INIT int hello_init()
{
	for (int i = 1; i <= count; i++)
		quarn::printk(KERN_INFO "hello: hello from a loadable module (%d of %d)\n", i, count);
	return 0;
}

void hello_exit() { quarn::printk(KERN_INFO "hello: goodbye\n"); }

}  // namespace

QUARN_MODULE_PARAM(count, count, int);
QUARN_MODULE_INFO(version, "1.0");
QUARN_MODULE_INFO(description, "Greets when it is loaded and says goodbye when it goes");
QUARN_MODULE_RECORD("hello", hello_init, hello_exit);
