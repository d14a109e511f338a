// The kernel-object event sockets: one kernel netlink socket of protocol 15
// (one group, open to unprivileged listeners) per network namespace, on
// which every uevent goes out as "action@devpath" and its variables.
#include "errno.h"
#include "init.h"
#include "kobject.h"
#include "kobject_uevent_net.h"
#include "list.h"
#include "mutex.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// One per network namespace: uevent_socket_create allocates and links it, uevent_socket_destroy
// unlinks it, releases its socket and frees it.
struct uevent_socket_entry {
	list_link list;
	sock *sk;
};
// Entries are added and removed under uevent_socket_mutex, which broadcast_uevent also holds for
// its whole walk.
LIST_HEAD(uevent_socket_list);

// Skips a receiver whose namespace differs from the kobject's.
int uevent_broadcast_ns_filter(sock *dsk, skbuff *, void *data)
{
	auto *kobj = static_cast<kobject *>(data);
	// The kobject's own namespace operations come first; without any, those of its kset's parent
	// are tried. If neither gives something to compare, the result is 0 and the receiver gets the
	// event.
	const kobject_ns_type_ops *ops = kobject_own_ns_ops(kobj);
	if (!ops && kobj->kset) {
		kobject *ksobj = &kobj->kset->kobj;
		if (ksobj->parent)
			ops = kobject_own_ns_ops(ksobj->parent);
	}
	if (ops && ops->socket_ns && kobj->ktype->namespace_tag)
		return kobj->ktype->namespace_tag(kobj) != ops->socket_ns(dsk);
	return 0;
}

// The event to every socket with listeners: "action@devpath", then the
// variables, each with its terminator.
int uevent_broadcast(kobject *kobj, const char *action, const char *devpath, const uevent_env_buffer *env)
{
	int retval = 0;
	list_link *pos;
	list_for_each(pos, &uevent_socket_list) {
		sock *usk = container_of(pos, &uevent_socket_entry::list)->sk;
		if (!netlink_has_listeners(usk, 1))
			continue;
		// The 2 is for the '@' and the terminator: "add" and "/devices/x" take 3 + 10 + 2 = 15
		// bytes. snprintf fills exactly those, and the variables follow straight after.
		size_t head = strlen(action) + strlen(devpath) + 2;
		retval = -ENOMEM;
		skbuff *skb = alloc_skb(static_cast<unsigned int>(head + static_cast<size_t>(env->text_len)), GFP_KERNEL);
		if (!skb)
			continue;
		char *scratch = reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(head)));
		snprintf(scratch, head, "%s@%s", action, devpath);
		memcpy(skb_put(skb, static_cast<unsigned int>(env->text_len)), env->text, static_cast<size_t>(env->text_len));
		NETLINK_CB(skb).dst_group = 1;
		retval = netlink_broadcast_filtered(usk, skb, 0, 1, GFP_KERNEL, uevent_broadcast_ns_filter, kobj);
		// A receiver with no room, or no receiver at all, does not count as a failure of the
		// event.
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	return retval;
}

}  // namespace

// Uses up skb: each socket is sent a clone, and the original is freed at the end on every path.
// The first nonzero result of a broadcast ends the walk and is returned.
int broadcast_uevent(skbuff *skb, u32 portid, u32 group, gfp_t gfp)
{
	int ret = 0;
	mutex_lock(&uevent_socket_mutex);
	list_link *pos;
	list_for_each(pos, &uevent_socket_list) {
		sock *usk = container_of(pos, &uevent_socket_entry::list)->sk;
		skbuff *copy = skb_clone(skb, gfp);
		if (!copy)
			break;
		ret = netlink_broadcast(usk, copy, portid, group, gfp);
		if (ret)
			break;
	}
	mutex_unlock(&uevent_socket_mutex);
	kfree_skb(skb);
	return ret;
}

namespace {

int uevent_socket_create(net *ns)
{
	auto *ue_sk = static_cast<uevent_socket_entry *>(kzalloc(sizeof(uevent_socket_entry), GFP_KERNEL));
	if (!ue_sk)
		return -ENOMEM;
	netlink_kernel_config cfg = {};
	cfg.groups = 1;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	ue_sk->sk = netlink_kernel_create(ns, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!ue_sk->sk) {
		printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	// Linked only once the socket exists, so that no walker meets an entry with a null sk.
	mutex_lock(&uevent_socket_mutex);
	list_add_tail(&ue_sk->list, &uevent_socket_list);
	mutex_unlock(&uevent_socket_mutex);
	return 0;
}

void uevent_socket_destroy(net *ns)
{
	mutex_lock(&uevent_socket_mutex);
	list_link *pos;
	list_for_each(pos, &uevent_socket_list) {
		auto *ue_sk = container_of(pos, &uevent_socket_entry::list);
		if (sock_net(ue_sk->sk) != ns)
			continue;
		// Off the list before the mutex is dropped, so no walk under the mutex can reach the
		// socket being released. The return below keeps the loop from stepping on from a freed
		// entry.
		list_del(&ue_sk->list);
		mutex_unlock(&uevent_socket_mutex);
		netlink_kernel_release(ue_sk->sk);
		kfree(ue_sk);
		return;
	}
	mutex_unlock(&uevent_socket_mutex);
}

pernet_ops uevent_net_ops = {
	.list = {},
	.init = uevent_socket_create,
	.exit = uevent_socket_destroy,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int uevent_init()
{
	// Until register_pernet_subsys has made a socket, uevent_broadcast finds an empty list and
	// returns 0.
	uevent_netlink_send = uevent_broadcast;
	return register_pernet_subsys(&uevent_net_ops);
}

}  // namespace




// Once netlink is up (its own start comes after the socket layer's).
arch_initcall(uevent_init);

}  // namespace quarn
