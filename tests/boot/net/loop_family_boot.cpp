// The loop datagram family in a test kernel: registered once the socket
// layer is up, for the user programs of the suite.
#include "init.h"
#include "loop_family.h"
#include "printk.h"

namespace {

int loop_family_boot()
{
	int err = loop_family::register_family();
	if (err)
		pr_err("loop family: registration failed: %d\n", err);
	return err;
}
device_initcall(loop_family_boot);

}  // namespace
