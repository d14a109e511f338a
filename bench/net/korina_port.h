// What the Korina benchmark modules share: eth0 opened with a packet tap
// on it for the time of their work. Included after bench_module.h.
#pragma once

#include "net/netdevice.h"
#include "net/rtnetlink.h"

namespace {

// Runs work(eth0) with the port open and tap on it, then closes it.
template <typename Work>
void with_port_open(quarn::packet_type_handler *tap, Work work)
{
	using namespace quarn;
	net_device *port = dev_get_by_name(&init_net, "eth0");
	bench_check(port != nullptr, "eth0 is there", 1, 0);
	if (!port)
		return;
	tap->dev = port;
	dev_add_pack(tap);
	rtnl_lock();
	int rc = dev_open(port);
	rtnl_unlock();
	bench_check(rc == 0, "eth0 opens", 0, rc);
	if (rc == 0) {
		work(port);
		rtnl_lock();
		dev_close(port);
		rtnl_unlock();
	}
	dev_remove_pack(tap);
	dev_put(port);
}

}  // namespace
