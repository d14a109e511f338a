// Generic netlink: many small kernel services (families) over netlink
// protocol 16. A family registers a name and gets a message type (its id),
// a table of commands and optionally multicast groups; user programs find
// families by name through the controller family "nlctrl".
//
// A message is a netlink header whose type is the family id, the 4-byte
// generic header, the family's own fixed header (hdrsize, aligned to 4),
// then attributes.
#pragma once

#include "list.h"
#include "net/netlink.h"
#include "types.h"

namespace quarn {

struct genl_msg_header {
	u8 cmd;
	u8 version;
	u16 reserved;
};
static_assert(sizeof(genl_msg_header) == 4);
constexpr int GENL_HDRLEN = NLMSG_ALIGN(sizeof(genl_msg_header));

constexpr u16 GENL_ID_CTRL = NLMSG_MIN_TYPE;
constexpr unsigned int GENL_NAMSIZ = 16;
constexpr int GENL_MAX_ID = 1023;

// Command flags.
constexpr u8 GENL_ADMIN_PERM = 0x01;
// Reported flags beside them.
constexpr u32 GENL_CMD_CAP_DO = 0x02;
constexpr u32 GENL_CMD_CAP_DUMP = 0x04;
constexpr u32 GENL_CMD_CAP_HASPOL = 0x08;

// The controller's commands and attributes.
enum : u8 {
	CTRL_CMD_UNSPEC,
	CTRL_CMD_NEWFAMILY,
	CTRL_CMD_DELFAMILY,
	CTRL_CMD_GETFAMILY,
	CTRL_CMD_NEWOPS,
	CTRL_CMD_DELOPS,
	CTRL_CMD_GETOPS,
	CTRL_CMD_NEWMCAST_GRP,
	CTRL_CMD_DELMCAST_GRP,
};
enum : int {
	CTRL_ATTR_UNSPEC,
	CTRL_ATTR_FAMILY_ID,
	CTRL_ATTR_FAMILY_NAME,
	CTRL_ATTR_VERSION,
	CTRL_ATTR_HDRSIZE,
	CTRL_ATTR_MAXATTR,
	CTRL_ATTR_OPS,
	CTRL_ATTR_MCAST_GROUPS,
	CTRL_ATTR_MAX = CTRL_ATTR_MCAST_GROUPS,
};
enum : int { CTRL_ATTR_OP_UNSPEC, CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS };
enum : int { CTRL_ATTR_MCAST_GRP_UNSPEC, CTRL_ATTR_MCAST_GRP_NAME, CTRL_ATTR_MCAST_GRP_ID };

struct genl_family;
struct module;

// What a handler gets of a request.
struct genl_request_info {
	u32 snd_seq;
	u32 snd_portid;
	netlink_msg_header *nlhdr;
	genl_msg_header *genlhdr;
	void *userhdr;  // the family's fixed header
	netlink_attr_header **attrs;
	void *user_ptr[2];  // the pre-handler's
	sock *dst_sk;
};

struct genl_command {
	const netlink_attr_policy *policy;
	int (*doit)(skbuff *skb, genl_request_info *info);
	int (*dumpit)(skbuff *skb, netlink_dump_state *cb);
	int (*done)(netlink_dump_state *cb);
	u8 cmd;
	u8 internal_flags;
	u8 flags;  // GENL_ADMIN_PERM
};

struct genl_mcast_group {
	char name[GENL_NAMSIZ];
};

struct genl_family {
	unsigned int id;  // 0: allocate one
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;  // 0: requests are not parsed
	bool netnsok;
	bool parallel_ops;
	int (*pre_doit)(const genl_command *ops, skbuff *skb, genl_request_info *info);
	void (*post_doit)(const genl_command *ops, skbuff *skb, genl_request_info *info);
	int (*mcast_bind)(net *ns, int group);
	void (*mcast_unbind)(net *ns, int group);
	netlink_attr_header **attrbuf;  // set by registration
	const genl_command *ops;
	const genl_mcast_group *mcgrps;
	unsigned int n_ops;
	unsigned int n_mcgrps;
	unsigned int mcgrp_offset;  // set by registration
	list_link family_list;
	module *module;
};

int __genl_register_family(genl_family *family);
int genl_unregister_family(genl_family *family);
void genl_lock();
void genl_unlock();

// Puts the netlink and generic headers: the family header, or none when
// the buffer lacks room.
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd);
inline void genlmsg_end(skbuff *skb, void *hdr)
{
	nlmsg_end(skb, reinterpret_cast<netlink_msg_header *>(static_cast<u8 *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline void genlmsg_cancel(skbuff *skb, void *hdr)
{
	if (hdr)
		nlmsg_cancel(skb, reinterpret_cast<netlink_msg_header *>(static_cast<u8 *>(hdr) - GENL_HDRLEN -
									  NLMSG_HDRLEN));
}
skbuff *genlmsg_new_unicast(size_t payload, genl_request_info *info, gfp_t gfp);
int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned int group, gfp_t gfp);
void genl_notify(const genl_family *family, skbuff *skb, net *ns, u32 portid, u32 group,
		 const netlink_msg_header *nlh, gfp_t gfp);
// Answers a request by unicast from the generic socket: 0 or an error.
int genlmsg_reply(skbuff *skb, genl_request_info *info);

}  // namespace quarn
