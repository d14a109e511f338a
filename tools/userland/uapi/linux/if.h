/* Interface requests (the device ioctls' records): the C library's
 * <net/if.h> defines them for this system's layout; this header only
 * gives them the name the networking tools include. */
#ifndef QUARN_UAPI_LINUX_IF_H
#define QUARN_UAPI_LINUX_IF_H

#include <net/if.h>

#endif
