// The IPv4 core's start-up for test kernels built before the inet family
// starts it: routing with the address layer and the FIB (its start-up
// runs once, so the family's later call changes nothing).
#include "init.h"

namespace quarn {

void ipv4_init();

namespace {

int ipv4_start()
{
	ipv4_init();
	return 0;
}
late_initcall(ipv4_start);

}  // namespace

}  // namespace quarn
