// The IPv4 start-up while the route records' start-up and the inet family
// are absent: the address layer and the FIB start here. Both start only
// once, so the route records' start-up may call them again; this file
// goes when that start-up lands.
#include "init.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"

namespace quarn {

namespace {

int ipv4_config_start()
{
	devinet_boot_init();
	fib_boot_init();
	return 0;
}
fs_initcall(ipv4_config_start);

}  // namespace

}  // namespace quarn
