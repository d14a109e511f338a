// The network namespace core: the one namespace init_net, the per-namespace
// operations of the networking subsystems with their generic private
// blocks, and the namespace's registry of peer ids.
//
// With a single namespace, registering operations runs their set-up on
// init_net at once and keeps no list of them: no later namespace will
// need it. The registry is used under RTNL (asserted, not taken).
#define QUARN_NET_FILE "net/core/net_namespace.cpp"

#include "net_namespace.h"

#include "cred.h"
#include "err.h"
#include "init.h"
#include "errno.h"
#include "mutex.h"
#include "net/rtnetlink.h"
#include "nsproxy.h"
#include "panic.h"
#include "pid.h"
#include "proc_fs.h"
#include "slab.h"
#include "string.h"
#include "task.h"

namespace quarn {

net init_net = {
	.passive_refs = ATOMIC_INIT(1),
	.use_count = ATOMIC_INIT(1),
	.list_link = LIST_HEAD_INIT(init_net.list_link),
	.exit_list_link = LIST_HEAD_INIT(init_net.exit_list_link),
	.owner_userns = &init_user_ns,
	.device_list_seq = 1,
	.device_list = LIST_HEAD_INIT(init_net.device_list),
};
LIST_HEAD(net_namespace_list);

// The announcement of a new peer id to the routing-netlink group of
// namespace ids (the routing-netlink code's).
void rtnl_net_notifyid(net *ns, int id);

DEFINE_MUTEX(pernet_mutex);

namespace {

// Registered operations are set up at once and never listed; the list
// stays empty and the device operations' start stays at its head.
LIST_HEAD(pernet_ops_list);
list_link *pernet_first_device = &pernet_ops_list;
DEFINE_IDA(private_slot_ids);
unsigned int private_slots_max = 13;

netns_private_slots *net_alloc_generic()
{
	size_t size = sizeof(netns_private_slots) + private_slots_max * sizeof(void *);
	auto *ng = static_cast<netns_private_slots *>(kzalloc(size, GFP_KERNEL));
	if (ng)
		ng->len = private_slots_max;
	return ng;
}

// Puts data into slot id of the namespace, growing the array first when
// it is too short (the old one goes after a grace period).
int net_assign_generic(net *ns, int id, void *data)
{
	netns_private_slots *old = ns->private_slots;
	if (old->len < static_cast<unsigned int>(id)) {
		netns_private_slots *ng = net_alloc_generic();
		if (!ng)
			return -ENOMEM;
		memcpy(ng->ptr, old->ptr, old->len * sizeof(void *));
		__atomic_store_n(&ns->private_slots, ng, __ATOMIC_RELEASE);
		kfree_rcu(old, rcu);
	}
	ns->private_slots->ptr[id - 1] = data;
	return 0;
}

int ops_init(const pernet_ops *ops, net *ns)
{
	void *data = nullptr;
	if (ops->id && ops->size) {
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		int err = net_assign_generic(ns, *ops->id, data);
		if (err) {
			kfree(data);
			return err;
		}
	}
	int err = ops->init ? ops->init(ns) : 0;
	if (err && data) {
		ns->private_slots->ptr[*ops->id - 1] = nullptr;
		kfree(data);
	}
	return err;
}

void ops_free(const pernet_ops *ops, net *ns)
{
	if (ops->id && ops->size) {
		kfree(net_generic(ns, *ops->id));
		ns->private_slots->ptr[*ops->id - 1] = nullptr;
	}
}

int register_pernet_operations(pernet_ops *ops)
{
	if (ops->id) {
		for (;;) {
			int err = ida_get_new_above(&private_slot_ids, 1, ops->id);
			if (err == -EAGAIN) {
				ida_pre_get(&private_slot_ids, GFP_KERNEL);
				continue;
			}
			if (err)
				return err;
			break;
		}
		if (static_cast<unsigned int>(*ops->id) > private_slots_max)
			private_slots_max = static_cast<unsigned int>(*ops->id);
	}
	int err = ops_init(ops, &init_net);
	if (err) {
		rcu_barrier();
		if (ops->id)
			ida_remove(&private_slot_ids, *ops->id);
	}
	return err;
}

void unregister_pernet_operations(pernet_ops *ops)
{
	LIST_HEAD(net_exit_list);
	list_add(&init_net.exit_list_link, &net_exit_list);
	if (ops->exit)
		ops->exit(&init_net);
	if (ops->exit_batch)
		ops->exit_batch(&net_exit_list);
	list_del_init(&init_net.exit_list_link);
	ops_free(ops, &init_net);
	synchronize_rcu();
	if (ops->id)
		ida_remove(&private_slot_ids, *ops->id);
}

}  // namespace

int register_pernet_subsys(pernet_ops *ops)
{
	mutex_lock(&pernet_mutex);
	int err = register_pernet_operations(ops);
	mutex_unlock(&pernet_mutex);
	return err;
}

void unregister_pernet_subsys(pernet_ops *ops)
{
	mutex_lock(&pernet_mutex);
	unregister_pernet_operations(ops);
	mutex_unlock(&pernet_mutex);
}

int register_pernet_device(pernet_ops *ops)
{
	mutex_lock(&pernet_mutex);
	int err = register_pernet_operations(ops);
	if (!err && pernet_first_device == &pernet_ops_list)
		pernet_first_device = &ops->list;
	mutex_unlock(&pernet_mutex);
	return err;
}

void unregister_pernet_device(pernet_ops *ops)
{
	mutex_lock(&pernet_mutex);
	// The operations were never listed: what follows them is the head.
	if (pernet_first_device == &ops->list)
		pernet_first_device = &pernet_ops_list;
	unregister_pernet_operations(ops);
	mutex_unlock(&pernet_mutex);
}

net *get_net_ns_by_pid(int pid)
{
	net *ns = ERR_PTR<net>(-ESRCH);
	rcu_read_lock();
	task_struct *task = find_task_by_vpid(pid);
	if (task && task->nsproxy && task->nsproxy->net_ns)
		ns = get_net(task->nsproxy->net_ns);
	rcu_read_unlock();
	return ns;
}

net *get_net_ns_by_fd(int) { return ERR_PTR<net>(-EINVAL); }

// ---- Peer ids ----------------------------------------------------------------------------------

namespace {

// Id 0 would end the walk as "not found": it comes back as -1.
constexpr int NET_ID_ZERO = -1;

int net_eq_idr(int id, void *ptr, void *peer) { return ptr == peer ? (id ? id : NET_ID_ZERO) : 0; }

}  // namespace

int netns_id_alloc(net *ns, net *peer, int reqid)
{
	ASSERT_RTNL();
	int min = 0, max = 0;
	if (reqid >= 0) {
		min = reqid;
		max = reqid + 1;
	}
	int id = idr_alloc(&ns->peer_ids, peer, min, max, GFP_KERNEL);
	if (id >= 0)
		rtnl_net_notifyid(ns, id);
	return id;
}

int __peernet2id_alloc(net *ns, net *peer, bool alloc)
{
	ASSERT_RTNL();
	int id = idr_for_each(&ns->peer_ids, net_eq_idr, peer);
	if (id == NET_ID_ZERO)
		return 0;
	if (id > 0)
		return id;
	if (!alloc)
		return -ENOENT;
	return netns_id_alloc(ns, peer, -1);
}

int peernet2id(net *ns, net *peer)
{
	bool alive = atomic_read(&peer->use_count) > 0;
	int id = __peernet2id_alloc(ns, peer, alive);
	return id >= 0 ? id : -1;
}

net *netns_lookup_by_nsid(net *ns, int id)
{
	if (id < 0)
		return nullptr;
	rcu_read_lock();
	net *peer = static_cast<net *>(idr_find(&ns->peer_ids, id));
	rcu_read_unlock();
	return peer;
}

// ---- Boot --------------------------------------------------------------------------------------

namespace {

int net_ns_net_init(net *ns)
{
	ns->identity.stashed = 0;
	return proc_inum_allocate(&ns->identity.inum);
}

void net_ns_net_exit(net *ns) { proc_inum_release(ns->identity.inum); }

pernet_ops net_ns_ops = {
	.list = {},
	.init = net_ns_net_init,
	.exit = net_ns_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// The set-up of a namespace: its counts and registry, then every listed
// operation (none here); a failure undoes the ones before it.
int setup_net(net *ns, user_namespace *user_ns)
{
	atomic_set(&ns->use_count, 1);
	atomic_set(&ns->passive_refs, 1);
	ns->device_list_seq = 1;
	ns->owner_userns = user_ns;
	idr_init(&ns->peer_ids);
	list_link *pos;
	list_for_each(pos, &pernet_ops_list) {
		int err = ops_init(container_of(pos, &pernet_ops::list), ns);
		if (!err)
			continue;
		for (pos = pos->prev; pos != &pernet_ops_list; pos = pos->prev) {
			pernet_ops *ops = container_of(pos, &pernet_ops::list);
			if (ops->exit)
				ops->exit(ns);
			ops_free(ops, ns);
		}
		rcu_barrier();
		return err;
	}
	return 0;
}

}  // namespace

int netns_boot_init()
{
	netns_private_slots *ng = net_alloc_generic();
	if (!ng)
		panic("Could not allocate generic netns");
	init_net.private_slots = ng;
	mutex_lock(&pernet_mutex);
	if (setup_net(&init_net, &init_user_ns))
		panic("Could not setup the initial network namespace");
	rtnl_lock();
	list_add_tail(&init_net.list_link, &net_namespace_list);
	rtnl_unlock();
	mutex_unlock(&pernet_mutex);
	return register_pernet_subsys(&net_ns_ops);
}

namespace {

int net_ns_init() { return netns_boot_init(); }
early_initcall(net_ns_init);

}  // namespace

}  // namespace quarn
