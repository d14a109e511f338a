// The network namespace record and the per-namespace operations. There is
// exactly one namespace, the initial one init_net, set up at boot and
// never torn down; the network stack keeps its per-namespace state in it.
// A subsystem with per-namespace state registers a pernet_ops record,
// whose set-up runs on init_net at once.
#pragma once

#include "atomic.h"
#include "idr.h"
#include "list.h"
#include "net/netns_ipv4.h"
#include "rcupdate.h"
#include "sysctl.h"
#include "types.h"

namespace quarn {

struct user_namespace;
struct proc_entry;
struct net_device;
struct sock;
struct mutex;
struct ipv4_devconf;

// The generic private blocks of a namespace: slot i - 1 holds the block of
// the operations whose id is i.
struct netns_private_slots {
	unsigned int len;
	rcu_head rcu;
	void *ptr[];
};

// A namespace's identity: the stashed dentry word, the operations of its
// kind and the proc inode number.
struct netns_identity {
	unsigned long stashed;
	const void *ops;
	unsigned int inum;
};

struct net {
	atomic_t passive_refs;
	atomic_t use_count;
	list_link list_link;		  // in net_namespace_list
	struct list_link exit_list_link;  // in a list handed to exit hooks (the type named as such below)
	user_namespace *owner_userns;
	idr_map peer_ids;  // ids of peer namespaces
	netns_identity identity;
	proc_entry *proc_dir;	    // /proc/net
	proc_entry *proc_net_stat;  // /proc/net/stat
	sysctl_table_set sysctl_set;  // the namespace's /proc/sys/net tables
	// net.core of the namespace: its registered table and the listen
	// backlog limit.
	struct {
		sysctl_table_header *core_table;
		int somaxconn;
	} core_settings;
	netns_private_slots *private_slots;
	unsigned int device_list_seq;  // bumped (skipping 0) on each change of the device list
	// The network devices: all in registration order, and hashed by name
	// and by index (256 buckets each, made by the device core's set-up).
	struct list_link device_list;
	hash_list_head *device_name_hash;
	hash_list_head *device_index_hash;
	int last_ifindex;  // the last interface index handed out
	int devices_unregistering;
	net_device *loopback_dev;
	sock *rtnl_sock;  // routing netlink's kernel socket
	sock *genl_sock;  // generic netlink's
	// IPv4 device configuration: the "all" and "default" blocks and the
	// registration of net.ipv4.ip_forward.
	struct {
		ipv4_devconf *devconf_all;
		ipv4_devconf *devconf_dflt;
		sysctl_table_header *forward_table;
	} ipv4_conf;
	netns_ipv4 ipv4;
};

constexpr unsigned int NETDEV_HASHBITS = 8;
constexpr unsigned int NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;

extern net init_net;
extern list_link net_namespace_list;

inline net *get_net(net *ns)
{
	atomic_inc(&ns->use_count);
	return ns;
}
// The initial namespace is never freed: the last use only ends a use.
inline void put_net(net *ns) { atomic_dec(&ns->use_count); }
inline bool net_eq(const net *a, const net *b) { return a == b; }

// ---- Per-namespace operations ------------------------------------------------------------------

struct pernet_ops {
	list_link list;
	int (*init)(net *ns);
	void (*exit)(net *ns);
	void (*exit_batch)(list_link *net_exit_list);  // namespaces through exit_list_link
	int *id;      // receives the generic slot id, or none
	size_t size;  // bytes of private block per namespace, or 0
};

int register_pernet_subsys(pernet_ops *ops);
void unregister_pernet_subsys(pernet_ops *ops);
int register_pernet_device(pernet_ops *ops);
void unregister_pernet_device(pernet_ops *ops);

// The private block of the operations with the given id.
inline void *net_generic(const net *ns, int id) { return ns->private_slots->ptr[id - 1]; }

// The namespace of a process (-ESRCH when it or its proxy is gone), and
// of a namespace file (there are none: -EINVAL). Both as error pointers;
// a namespace found is counted.
net *get_net_ns_by_pid(int pid);
net *get_net_ns_by_fd(int fd);

// Peer ids (under RTNL): the peer's id in ns, allocated (and announced)
// when the peer is alive, -1 when none could be had; the peer of an id.
int peernet2id(net *ns, net *peer);
net *netns_lookup_by_nsid(net *ns, int id);
// The peer's id, or with alloc a new one; -ENOENT without.
int __peernet2id_alloc(net *ns, net *peer, bool alloc);
// Exactly reqid (taken: an error), or the lowest free id for a negative
// one; a new id is announced to the namespace-id group.
int netns_id_alloc(net *ns, net *peer, int reqid);
// Serialises the registration of per-namespace operations.
extern mutex pernet_mutex;

// The namespace core's boot set-up (the first network initialisation).
int netns_boot_init();

}  // namespace quarn
