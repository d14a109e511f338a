// The generic socket address of the user interface: family, then 14
// bytes of address data (a hardware address for the device calls).
#pragma once

#include "types.h"

namespace quarn {

struct sockaddr {
	u16 sa_family;
	char sa_data[14];
};

}  // namespace quarn
