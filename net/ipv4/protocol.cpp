// The transport protocol table of IPv4: 256 slots by protocol number,
// read without locks on every delivery, set once by compare-and-exchange.
#include "atomic_rmw.h"
#include "errno.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "printk.h"

namespace quarn {

inet_protocol_handler *inet_protocol_table[256];

int inet_add_protocol(inet_protocol_handler *handler, unsigned char protocol)
{
	// Only one namespace exists, but a handler must say it copes with more.
	if (!handler->netns_ok) {
		pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
		return -EINVAL;
	}
	inet_protocol_handler *expected = nullptr;
	return rmw_compare_exchange(&inet_protocol_table[protocol], &expected, handler, false, __ATOMIC_RELEASE,
	                                   __ATOMIC_RELAXED)
	               ? 0
	               : -1;
}

int inet_del_protocol(inet_protocol_handler *handler, unsigned char protocol)
{
	inet_protocol_handler *expected = handler;
	bool ok = rmw_compare_exchange(&inet_protocol_table[protocol], &expected, nullptr, false,
	                                      __ATOMIC_RELEASE, __ATOMIC_RELAXED);
	// A reader in delivery may still hold the old handler.
	synchronize_net();
	return ok ? 0 : -1;
}

}  // namespace quarn
