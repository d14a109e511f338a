// The network sysctl root: every table under /proc/sys/net lives in the
// sysctl set of a network namespace, which the tree reaches through links
// from its "net" directory into the reading task's namespace; a task that
// administers the namespace gets the owner's rights on its entries.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "net/net_sysctl.h"
#include "net_namespace.h"
#include "nsproxy.h"
#include "sysctl.h"
#include "task.h"

namespace quarn {

namespace {

net *task_net(const task_struct *task)
{
	nsproxy *proxy = task->nsproxy;
	return proxy && proxy->net_ns ? proxy->net_ns : &init_net;
}

sysctl_table_set *network_sysctl_lookup(sysctl_table_root *, nsproxy *namespaces)
{
	return &(namespaces && namespaces->net_ns ? namespaces->net_ns : &init_net)->sysctl_set;
}

// A set is seen only by the tasks of its namespace.
int network_sysctl_is_seen(sysctl_table_set *set) { return &task_net(get_current())->sysctl_set == set; }

sysctl_table_root network_sysctl_root = {
	.default_set = {},
	.lookup = network_sysctl_lookup,
	.permissions = network_sysctl_permissions,
};

sysctl_table_entry net_dir_empty[1] = {{}};

int network_sysctl_net_init(net *ns)
{
	sysctl_set_init(&ns->sysctl_set, &network_sysctl_root, network_sysctl_is_seen);
	return 0;
}

// Retiring a set does nothing here: its tables go with their owners.
void network_sysctl_net_exit(net *) {}

pernet_ops network_sysctl_pernet_ops = {
	.list = {},
	.init = network_sysctl_net_init,
	.exit = network_sysctl_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

}  // namespace

int network_sysctl_permissions(sysctl_table_header *head, sysctl_table_entry *table)
{
	net *ns = container_of(head->set, &net::sysctl_set);
	int mode = table->mode;
	// A network administrator acts as root on the namespace's entries:
	// the owner's bits for all three classes.
	if (ns_capable(ns->owner_userns, CAP_NET_ADMIN) || current_euid() == 0) {
		int owner = (mode >> 6) & 7;
		return (owner << 6) | (owner << 3) | owner;
	}
	if (in_egroup_p(0)) {
		int group = (mode >> 3) & 7;
		return (group << 3) | group;
	}
	return mode;
}

sysctl_table_header *register_net_sysctl(net *ns, const char *path, sysctl_table_entry *table)
{
	return sysctl_register_table_in_set(&ns->sysctl_set, path, table);
}

void unregister_net_sysctl_table(sysctl_table_header *header) { unregister_sysctl_table(header); }

int network_sysctl_init()
{
	if (!register_sysctl("net", net_dir_empty))
		return -ENOMEM;
	int err = register_pernet_subsys(&network_sysctl_pernet_ops);
	if (err)
		return err;
	sysctl_register_root_noop(&network_sysctl_root);
	return 0;
}

}  // namespace quarn
