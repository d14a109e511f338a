// A device's link message as routing netlink builds it, on fake devices:
// the physical port identity a driver gives, as the message carries it
// and as sysfs shows it. Sending is not linked here: a message goes
// nowhere.
#include "net_test.h"

#include <string>

#include "device.h"
#include "kmod.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "pci.h"
#include "sysfs.h"

using namespace quarn;
using namespace net_test;
using namespace net_env;

// ---- Routing netlink around the link messages ---------------------------------------------------
namespace quarn {
LIST_HEAD(rtnl_af_link_list);
bus_type pci_bus_type;
netlink_msg_header *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
	int size = nlmsg_msg_size(payload);
	void *room = skb_put(skb, static_cast<unsigned int>(NLMSG_ALIGN(size)));
	memset(room, 0, static_cast<size_t>(NLMSG_ALIGN(size)));
	auto *nlh = static_cast<netlink_msg_header *>(room);
	*nlh = {static_cast<u32>(size), static_cast<u16>(type), static_cast<u16>(flags), seq, portid};
	return nlh;
}
void rtnl_notify(skbuff *skb, net *, u32, u32, const netlink_msg_header *, gfp_t) { kfree_skb(skb); }
void rtnl_set_sk_err(net *, u32, int) {}
// Not reached by these tests.
int __request_module(bool, const char *, ...) { return -ENOSYS; }
bool netlink_ns_capable(const skbuff *, user_namespace *, int) { return true; }
int nlmsg_parse(const netlink_msg_header *, int, netlink_attr_header **, int, const netlink_attr_policy *)
{
	return -EINVAL;
}
void rtnl_bridge_init() {}
const rtnl_link_kind_ops *rtnl_link_kind_lookup(const char *) { return nullptr; }
void rtnl_register(int, int, rtnl_request_fn, rtnl_dump_fn, rtnl_dump_size_fn) {}
int rtnl_unicast(skbuff *skb, net *, u32)
{
	kfree_skb(skb);
	return 0;
}
}  // namespace quarn

namespace {

netdev_phys_item_id given;
int give_port_id(net_device *, netdev_phys_item_id *id)
{
	*id = given;
	return 0;
}

// The identity the driver gives: len bytes from 0xa0 on.
std::string id_bytes(unsigned int len)
{
	std::string id;
	for (unsigned int i = 0; i < len; i++)
		id += static_cast<char>(0xa0 + i);
	return id;
}
std::string hex(const std::string &bytes)
{
	std::string text;
	char two[3];
	for (unsigned char b : bytes) {
		snprintf(two, sizeof(two), "%02x", b);
		text += two;
	}
	return text;
}

// The device's sysfs file of that name, read: its text, or the error.
std::string sysfs_read(net_device *dev, const char *name)
{
	for (const sysfs_attr_group *const *g = dev->dev.cls->dev_groups; *g; g++)
		for (sysfs_attr *const *a = (*g)->attrs; *a; a++)
			if (std::string((*a)->name) == name) {
				auto *attr = container_of(*a, &device_attr::attr);
				char buf[4096];
				long n = attr->show(&dev->dev, attr, buf);
				return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
			}
	return "no file";
}

// The payload of attribute type in the device's link message in hex,
// "none" without it.
std::string message_attr(net_device *dev, int type)
{
	rtnl_lock();
	skbuff *skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, GFP_KERNEL);
	rtnl_unlock();
	if (!skb)
		return "no message";
	auto *nlh = reinterpret_cast<netlink_msg_header *>(skb->data);
	int hdrlen = sizeof(link_msg_header);
	const netlink_attr_header *nla = nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), type);
	std::string payload = nla ? hex(std::string(static_cast<const char *>(nla_data(nla)), nla_len(nla))) : "none";
	kfree_skb(skb);
	return payload;
}

class LinkMessage : public Fixture {};

TEST_F(LinkMessage, PhysicalPortIdentityAsTheDriverGivesIt)
{
	struct {
		const char *what;
		bool slot;
		u8 len;
	} const cases[] = {
		{"three bytes", true, 3},
		{"all 32 bytes", true, 32},
		{"a driver without the slot", false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		memcpy(given.id, id_bytes(MAX_PHYS_ITEM_ID_LEN).data(), MAX_PHYS_ITEM_ID_LEN);
		given.id_len = c.len;
		fake_device *fd = register_device("eth7");
		fd->ops.get_phys_port_id = c.slot ? give_port_id : nullptr;
		EXPECT_EQ(c.slot ? hex(id_bytes(c.len)) + "\n" : "error " + std::to_string(-EOPNOTSUPP),
			  sysfs_read(fd->dev, "phys_port_id"));
		EXPECT_EQ(c.slot ? hex(id_bytes(c.len)) : "none", message_attr(fd->dev, LINK_ATTR_PHYS_PORT_ID));
		destroy_device(fd);
	}
}

}  // namespace
