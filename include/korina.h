// The board's description of the RC32434's Ethernet port, which the Korina
// driver reads from the "korina" platform device.
#pragma once

#include "types.h"

namespace quarn {

struct net_device;

struct korina_device {
	const char *name;  // the port's name, "korina0"
	u8 mac[6];
	net_device *dev;  // the driver keeps its device here
};

}  // namespace quarn
