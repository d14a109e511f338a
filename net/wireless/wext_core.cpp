// The wireless-extension requests and events: every request is checked
// against the description of its command (the payload's token size and
// bounds, whether it is a pure GET, whether it raises an event, whether
// its payload stays out of events), its payload copied through a kernel
// buffer, the driver's handler called under RTNL; events are built as
// link messages with atomic allocations in any context and sent to the
// link group from a work item.
#include "net/iw_handler.h"

#include "capability.h"
#include "errno.h"
#include "init.h"
#include "net/dev_ioctl.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "netlink_attr.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"
#include "workqueue.h"

namespace quarn {

namespace {

// Header types of the descriptions, and the size of each in an event.
enum : u8 {
	IW_HEADER_TYPE_NULL = 0,
	IW_HEADER_TYPE_CHAR = 2,
	IW_HEADER_TYPE_UINT = 4,
	IW_HEADER_TYPE_FREQ = 5,
	IW_HEADER_TYPE_ADDR = 6,
	IW_HEADER_TYPE_POINT = 8,
	IW_HEADER_TYPE_PARAM = 9,
	IW_HEADER_TYPE_QUAL = 10,
};
constexpr u8 event_header_size[] = {4, 0, 20, 0, 8, 12, 20, 0, 8, 12, 8};
constexpr unsigned int IW_EV_POINT_OFF = 4;  // a point event takes the union from its length on

constexpr u32 IW_DESCR_FLAG_DUMP = 0x1, IW_DESCR_FLAG_EVENT = 0x2, IW_DESCR_FLAG_RESTRICT = 0x4,
	      IW_DESCR_FLAG_NOMAX = 0x8;

struct iw_ioctl_description {
	u8 header_type;
	u8 token_type;
	u16 token_size;
	u16 min_tokens;
	u16 max_tokens;
	u32 flags;
};

constexpr iw_ioctl_description plain(u8 type, u32 flags = 0) { return {type, 0, 0, 0, 0, flags}; }
constexpr iw_ioctl_description point(u16 size, u16 min, u16 max, u32 flags = 0)
{
	return {IW_HEADER_TYPE_POINT, 0, size, min, max, flags};
}

constexpr iw_ioctl_description standard_ioctl[] = {
	plain(IW_HEADER_TYPE_NULL),				       // 8B00 commit
	plain(IW_HEADER_TYPE_CHAR, IW_DESCR_FLAG_DUMP),		       // 8B01 get name
	plain(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_EVENT),	       // 8B02 set nwid
	plain(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_DUMP),	       // 8B03 get nwid
	plain(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_EVENT),	       // 8B04 set freq
	plain(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_DUMP),		       // 8B05 get freq
	plain(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_EVENT),	       // 8B06 set mode
	plain(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_DUMP),		       // 8B07 get mode
	plain(IW_HEADER_TYPE_PARAM),				       // 8B08 set sens
	plain(IW_HEADER_TYPE_PARAM),				       // 8B09 get sens
	plain(IW_HEADER_TYPE_NULL),				       // 8B0A
	point(1, 0, 568, IW_DESCR_FLAG_DUMP),			       // 8B0B get range
	plain(IW_HEADER_TYPE_NULL),				       // 8B0C
	point(24, 0, 16, IW_DESCR_FLAG_NOMAX),			       // 8B0D get private
	plain(IW_HEADER_TYPE_NULL),				       // 8B0E
	point(1, 0, 32, IW_DESCR_FLAG_DUMP),			       // 8B0F get stats
	point(16, 0, IW_MAX_SPY),				       // 8B10 set spy
	point(20, 0, IW_MAX_SPY),				       // 8B11 get spy
	point(28, 1, 1),					       // 8B12 set threshold spy
	point(28, 1, 1),					       // 8B13 get threshold spy
	plain(IW_HEADER_TYPE_ADDR),				       // 8B14 set AP
	plain(IW_HEADER_TYPE_ADDR, IW_DESCR_FLAG_DUMP),		       // 8B15 get AP
	point(1, 20, 20),					       // 8B16 MLME
	point(20, 0, 64, IW_DESCR_FLAG_NOMAX),			       // 8B17 get AP list
	point(1, 0, 316),					       // 8B18 set scan
	point(1, 0, 4096, IW_DESCR_FLAG_NOMAX),			       // 8B19 get scan
	point(1, 0, 32, IW_DESCR_FLAG_EVENT),			       // 8B1A set ESSID
	point(1, 0, 32, IW_DESCR_FLAG_DUMP),			       // 8B1B get ESSID
	point(1, 0, 32),					       // 8B1C set nickname
	point(1, 0, 32),					       // 8B1D get nickname
	plain(IW_HEADER_TYPE_NULL),				       // 8B1E
	plain(IW_HEADER_TYPE_NULL),				       // 8B1F
	plain(IW_HEADER_TYPE_PARAM),				       // 8B20 set rate
	plain(IW_HEADER_TYPE_PARAM),				       // 8B21 get rate
	plain(IW_HEADER_TYPE_PARAM),				       // 8B22 set RTS
	plain(IW_HEADER_TYPE_PARAM),				       // 8B23 get RTS
	plain(IW_HEADER_TYPE_PARAM),				       // 8B24 set fragmentation
	plain(IW_HEADER_TYPE_PARAM),				       // 8B25 get fragmentation
	plain(IW_HEADER_TYPE_PARAM),				       // 8B26 set tx power
	plain(IW_HEADER_TYPE_PARAM),				       // 8B27 get tx power
	plain(IW_HEADER_TYPE_PARAM),				       // 8B28 set retry
	plain(IW_HEADER_TYPE_PARAM),				       // 8B29 get retry
	point(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT),  // 8B2A set encode
	point(1, 0, 64, IW_DESCR_FLAG_DUMP | IW_DESCR_FLAG_RESTRICT),	// 8B2B get encode
	plain(IW_HEADER_TYPE_PARAM),				       // 8B2C set power
	plain(IW_HEADER_TYPE_PARAM),				       // 8B2D get power
	plain(IW_HEADER_TYPE_NULL),				       // 8B2E
	plain(IW_HEADER_TYPE_NULL),				       // 8B2F
	point(1, 0, 1024),					       // 8B30 set generic IE
	point(1, 0, 1024),					       // 8B31 get generic IE
	plain(IW_HEADER_TYPE_PARAM),				       // 8B32 set auth
	plain(IW_HEADER_TYPE_PARAM),				       // 8B33 get auth
	point(1, 40, 104),					       // 8B34 set encode-ext
	point(1, 40, 104),					       // 8B35 get encode-ext
	point(1, 36, 36),					       // 8B36 set PMKSA
};
constexpr unsigned int standard_ioctl_count = sizeof(standard_ioctl) / sizeof(standard_ioctl[0]);
static_assert(standard_ioctl_count == 55);

constexpr iw_ioctl_description standard_event[] = {
	plain(IW_HEADER_TYPE_ADDR),  // 8C00 tx drop
	plain(IW_HEADER_TYPE_QUAL),  // 8C01 quality
	point(1, 0, 256),	     // 8C02 custom
	plain(IW_HEADER_TYPE_ADDR),  // 8C03 registered
	plain(IW_HEADER_TYPE_ADDR),  // 8C04 expired
	point(1, 0, 1024),	     // 8C05 generic IE
	point(1, 0, 28),	     // 8C06 Michael MIC failure
	point(1, 0, 1024),	     // 8C07 association request IE
	point(1, 0, 1024),	     // 8C08 association response IE
	point(1, 0, 24),	     // 8C09 PMKID candidate
};
constexpr unsigned int standard_event_count = sizeof(standard_event) / sizeof(standard_event[0]);

// Element sizes of the private argument types.
constexpr u8 iw_priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

unsigned int get_priv_size(u16 args)
{
	return (args & IW_PRIV_SIZE_MASK) * iw_priv_type_size[(args & IW_PRIV_TYPE_MASK) >> 12];
}

// The 32-byte header of an encode-ext payload; the key follows it.
constexpr unsigned int ENCODE_EXT_HEADER = 32, ENCODE_EXT_KEY_LEN_OFFSET = 30;

// ---- The per-namespace event queue --------------------------------------------------------------

int wext_net_id;

skbuff_queue_head *event_queue(net *ns) { return static_cast<skbuff_queue_head *>(net_generic(ns, wext_net_id)); }

void wireless_nlevent_flush(work_struct *)
{
	rtnl_lock();
	for (list_link *l = net_namespace_list.next; l != &net_namespace_list; l = l->next) {
		net *ns = container_of(l, &net::list_link);
		while (skbuff *skb = skb_dequeue(event_queue(ns)))
			rtnl_notify(skb, ns, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
	}
	rtnl_unlock();
}

work_struct wireless_nlevent_work;

int wext_net_init(net *ns)
{
	skb_queue_head_init(event_queue(ns));
	return 0;
}

void wext_net_exit(net *ns) { skb_queue_purge(event_queue(ns)); }

pernet_ops wext_pernet_ops = {
	.list = {},
	.init = wext_net_init,
	.exit = wext_net_exit,
	.exit_batch = nullptr,
	.id = &wext_net_id,
	.size = sizeof(skbuff_queue_head),
};

int wireless_nlevent_init()
{
	INIT_WORK(&wireless_nlevent_work, wireless_nlevent_flush);
	return register_pernet_subsys(&wext_pernet_ops);
}

// ---- Requests -----------------------------------------------------------------------------------

const wext_handler_table *handlers_of(const net_device *dev) { return dev->wext_handlers; }

int call_commit_handler(net_device *dev)
{
	const wext_handler_table *h = handlers_of(dev);
	if (netif_running(dev) && h && h->standard_count > 0 && h->standard && h->standard[0])
		return h->standard[0](dev, nullptr, nullptr, nullptr);
	return 0;
}

iw_handler get_handler(const net_device *dev, unsigned int cmd)
{
	const wext_handler_table *h = handlers_of(dev);
	if (!h)
		return nullptr;
	unsigned int index = cmd - SIOCIWFIRST;
	if (index < h->standard_count)
		return h->standard ? h->standard[index] : nullptr;
	index = cmd - SIOCIWFIRSTPRIV;
	if (index < h->private_count)
		return h->private_handlers ? h->private_handlers[index] : nullptr;
	return nullptr;
}

bool is_essid_or_nick(unsigned int cmd) { return cmd >= SIOCSIWESSID && cmd <= SIOCGIWNICKN; }

int ioctl_standard_iw_point(iw_point *iwp, unsigned int cmd, const iw_ioctl_description *descr, iw_handler handler,
			    net_device *dev, iw_request_info *info)
{
	unsigned int extra_size = descr->max_tokens * descr->token_size;
	user_ptr<void> user(iwp->pointer);
	int essid_compat = 0;
	bool set = iw_is_set(cmd);

	// ESSID and nickname: callers that counted a trailing NUL get one less.
	if (is_essid_or_nick(cmd)) {
		if (iwp->length == descr->max_tokens + 1) {
			essid_compat = 1;
		} else if (set && iwp->length != 0) {
			char essid[32];
			unsigned int len = iwp->length * descr->token_size;
			if (len > sizeof(essid) || copy_from_user(essid, user, len))
				return -EFAULT;
			if (essid[len - 1] == '\0')
				essid_compat = 1;
		}
	}
	iwp->length = static_cast<u16>(iwp->length - essid_compat);

	unsigned int user_length = 0;
	if (set) {
		if (!iwp->pointer && iwp->length != 0)
			return -EFAULT;
		if (iwp->length > descr->max_tokens)
			return -E2BIG;
		if (iwp->length < descr->min_tokens)
			return -EINVAL;
	} else {
		if (!iwp->pointer)
			return -EFAULT;
		user_length = iwp->length;
		if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
			extra_size = user_length * descr->token_size;
	}

	char *extra = static_cast<char *>(kzalloc(extra_size ? extra_size : 1, GFP_KERNEL));
	if (!extra)
		return -ENOMEM;
	int err;
	if (set && iwp->length) {
		if (copy_from_user(extra, user, iwp->length * descr->token_size)) {
			err = -EFAULT;
			goto out;
		}
		if (cmd == SIOCSIWENCODEEXT) {
			u16 key_len;
			memcpy(&key_len, extra + ENCODE_EXT_KEY_LEN_OFFSET, 2);
			if (iwp->length < ENCODE_EXT_HEADER + key_len) {
				err = -EFAULT;
				goto out;
			}
		}
	}
	if (!set && !(descr->flags & IW_DESCR_FLAG_NOMAX))
		iwp->length = descr->max_tokens;

	err = handler(dev, info, reinterpret_cast<iwreq_data *>(iwp), extra);
	iwp->length = static_cast<u16>(iwp->length + essid_compat);

	if (!set && !err) {
		if (user_length < iwp->length)
			err = -E2BIG;
		else if (copy_to_user(user, extra, iwp->length * descr->token_size))
			err = -EFAULT;
	}
	if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EINPROGRESS))
		wireless_send_event(dev, cmd, reinterpret_cast<iwreq_data *>(iwp),
				    descr->flags & IW_DESCR_FLAG_RESTRICT ? nullptr : extra);
out:
	kfree(extra);
	return err;
}

int ioctl_standard_call(net_device *dev, iwreq *req, unsigned int cmd, iw_request_info *info, iw_handler handler)
{
	unsigned int index = cmd - SIOCIWFIRST;
	if (index >= standard_ioctl_count)
		return -EOPNOTSUPP;
	const iw_ioctl_description *descr = &standard_ioctl[index];
	int ret;
	if (descr->header_type != IW_HEADER_TYPE_POINT) {
		ret = handler(dev, info, &req->u, nullptr);
		if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EINPROGRESS))
			wireless_send_event(dev, cmd, &req->u, nullptr);
	} else {
		ret = ioctl_standard_iw_point(&req->u.data, cmd, descr, handler, dev, info);
	}
	if (ret == -EINPROGRESS)
		ret = call_commit_handler(dev);
	return ret;
}

int ioctl_private_call(net_device *dev, iwreq *req, unsigned int cmd, iw_request_info *info, iw_handler handler)
{
	const wext_handler_table *h = handlers_of(dev);
	const iw_priv_args *descr = nullptr;
	for (unsigned int i = 0; h->private_args && i < h->private_args_count; i++)
		if (h->private_args[i].cmd == cmd) {
			descr = &h->private_args[i];
			break;
		}

	bool set = iw_is_set(cmd);
	unsigned int extra_size = 0;
	if (descr) {
		u16 args = set ? descr->set_args : descr->get_args;
		extra_size = get_priv_size(args);
		if (set && descr->name[0] == '\0')
			extra_size += 4;  // the sub-command's index
		if ((args & IW_PRIV_SIZE_FIXED) && extra_size <= 16)
			extra_size = 0;	 // it travels in the union
	}

	int err;
	if (extra_size == 0) {
		err = handler(dev, info, &req->u, reinterpret_cast<char *>(&req->u));
	} else {
		iw_point *iwp = &req->u.data;
		user_ptr<void> user(iwp->pointer);
		if (set) {
			if (!iwp->pointer && iwp->length)
				return -EFAULT;
			if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
				return -E2BIG;
		} else if (!iwp->pointer) {
			return -EFAULT;
		}
		char *extra = static_cast<char *>(kzalloc(extra_size, GFP_KERNEL));
		if (!extra)
			return -ENOMEM;
		if (set && iwp->length && copy_from_user(extra, user, extra_size)) {
			kfree(extra);
			return -EFAULT;
		}
		err = handler(dev, info, &req->u, extra);
		if (!set && !err) {
			unsigned int n = extra_size;
			if (!(descr->get_args & IW_PRIV_SIZE_FIXED)) {
				unsigned int count = descr->get_args & IW_PRIV_SIZE_MASK;
				n = (iwp->length < count ? iwp->length : count) *
				    iw_priv_type_size[(descr->get_args & IW_PRIV_TYPE_MASK) >> 12];
			}
			if (copy_to_user(user, extra, n))
				err = -EFAULT;
		}
		kfree(extra);
	}
	if (err == -EINPROGRESS)
		err = call_commit_handler(dev);
	return err;
}

// SIOCGIWSTATS on any device: the driver's statistics record.
int iw_handler_get_iwstats(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	const wext_handler_table *h = handlers_of(dev);
	iw_statistics *stats = h && h->get_wireless_stats ? h->get_wireless_stats(dev) : nullptr;
	if (!stats)
		return -EOPNOTSUPP;
	memcpy(extra, stats, sizeof(*stats));
	wrqu->data.length = sizeof(*stats);
	if (wrqu->data.flags != 0)
		stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
	return 0;
}

// SIOCGIWPRIV: the private descriptions, or the length they need.
int iw_handler_get_private(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	const wext_handler_table *h = handlers_of(dev);
	if (!h->private_args || !h->private_args_count)
		return -EOPNOTSUPP;
	if (wrqu->data.length < h->private_args_count) {
		wrqu->data.length = h->private_args_count;
		return -E2BIG;
	}
	wrqu->data.length = h->private_args_count;
	memcpy(extra, h->private_args, h->private_args_count * sizeof(iw_priv_args));
	return 0;
}

// Under RTNL.
int wireless_process_ioctl(net *ns, iwreq *req, unsigned int cmd)
{
	net_device *dev = __dev_get_by_name(ns, req->ifr_name);
	if (!dev)
		return -ENODEV;
	iw_request_info info = {static_cast<u16>(cmd), 0};
	if (cmd == SIOCGIWSTATS)
		return ioctl_standard_call(dev, req, cmd, &info, iw_handler_get_iwstats);
	if (cmd == SIOCGIWPRIV && handlers_of(dev))
		return ioctl_standard_call(dev, req, cmd, &info, iw_handler_get_private);
	if (!netif_device_present(dev))
		return -ENODEV;
	if (iw_handler handler = get_handler(dev, cmd))
		return cmd < SIOCIWFIRSTPRIV ? ioctl_standard_call(dev, req, cmd, &info, handler)
					     : ioctl_private_call(dev, req, cmd, &info, handler);
	if (dev->driver_ops && dev->driver_ops->private_ioctl)
		return dev->driver_ops->private_ioctl(dev, req, static_cast<int>(cmd));
	return -EOPNOTSUPP;
}

}  // namespace

int wext_dispatch_socket_ioctl(net *ns, iwreq *req, unsigned int cmd, user_ptr<void> arg)
{
	// Before the device is even looked up.
	if ((iw_is_set(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	dev_load(ns, req->ifr_name);
	rtnl_lock();
	int ret = wireless_process_ioctl(ns, req, cmd);
	rtnl_unlock();
	// A GET's answer, and the length a too short private list needs.
	if ((ret >= 0 && !iw_is_set(cmd)) || (ret == -E2BIG && cmd == SIOCGIWPRIV)) {
		if (copy_to_user(arg, req, sizeof(*req)))
			return -EFAULT;
	}
	return ret;
}

void wireless_send_event(net_device *dev, unsigned int cmd, iwreq_data *wrqu, const char *extra)
{
	if (cmd == SIOCGIWSCAN)
		extra = nullptr;  // scan results stay out of events
	const iw_ioctl_description *descr = nullptr;
	if (cmd <= SIOCIWLAST) {
		if (cmd - SIOCIWFIRST < standard_ioctl_count)
			descr = &standard_ioctl[cmd - SIOCIWFIRST];
	} else if (cmd - IWEVFIRST < standard_event_count) {
		descr = &standard_event[cmd - IWEVFIRST];
	}
	if (!descr) {
		netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
		return;
	}

	unsigned int extra_len = 0;
	const u8 *wrqu_off = reinterpret_cast<const u8 *>(wrqu);
	if (descr->header_type == IW_HEADER_TYPE_POINT) {
		if (wrqu->data.length > descr->max_tokens) {
			netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
			return;
		}
		if (wrqu->data.length < descr->min_tokens) {
			netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
			return;
		}
		if (extra)
			extra_len = wrqu->data.length * descr->token_size;
		wrqu_off += IW_EV_POINT_OFF;
	}
	unsigned int hdr_len = event_header_size[descr->header_type];
	unsigned int event_len = hdr_len + extra_len;

	skbuff *skb = alloc_skb(3920, GFP_ATOMIC);
	if (!skb)
		return;
	netlink_msg_header *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(link_msg_header), 0);
	if (!nlh)
		goto fail;
	{
		auto *r = static_cast<link_msg_header *>(nlmsg_data(nlh));
		r->family = 0;
		r->pad = 0;
		r->type = dev->type;
		r->index = dev->ifindex;
		r->flags = dev_get_flags(dev);
		r->change = 0;
		if (nla_put_string(skb, LINK_ATTR_NAME, dev->name))
			goto fail;
		netlink_attr_header *nla = nla_reserve(skb, LINK_ATTR_WIRELESS, static_cast<int>(event_len));
		if (!nla)
			goto fail;
		u8 *event = static_cast<u8 *>(nla_data(nla));
		memset(event, 0, event_len);
		u16 len16 = static_cast<u16>(event_len), cmd16 = static_cast<u16>(cmd);
		memcpy(event, &len16, 2);
		memcpy(event + 2, &cmd16, 2);
		memcpy(event + 4, wrqu_off, hdr_len - 4);
		if (extra_len)
			memcpy(event + hdr_len, extra, extra_len);
		nlmsg_end(skb, nlh);
	}
	skb_queue_tail(event_queue(dev_net(dev)), skb);
	schedule_work(&wireless_nlevent_work);
	return;
fail:
	kfree_skb(skb);
}

// After generic netlink (link order), before the net.core sysctls.
subsys_initcall(wireless_nlevent_init);

}  // namespace quarn
