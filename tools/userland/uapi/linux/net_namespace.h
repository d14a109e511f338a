/* The namespace-id messages of routing netlink (RTM_NEWNSID, RTM_GETNSID):
 * a family byte, padded to 4, then these attributes. */
#ifndef QUARN_UAPI_LINUX_NET_NAMESPACE_H
#define QUARN_UAPI_LINUX_NET_NAMESPACE_H

enum {
	NETNSA_NONE,
	NETNSA_NSID, /* s32; -1: none assigned */
	NETNSA_PID,  /* u32 */
	NETNSA_FD,   /* u32 */
	__NETNSA_MAX,
};
#define NETNSA_MAX (__NETNSA_MAX - 1)
#define NETNSA_NSID_NOT_ASSIGNED -1

#endif
