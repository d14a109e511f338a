/* Hardware types of network devices: the C library's definitions (ARPHRD_*
 * and the ARP header), and Quarn's netlink tap type. */
#ifndef QUARN_UAPI_LINUX_IF_ARP_H
#define QUARN_UAPI_LINUX_IF_ARP_H

#include <net/if_arp.h>

#ifndef ARPHRD_NETLINK
#define ARPHRD_NETLINK 824
#endif

#endif
