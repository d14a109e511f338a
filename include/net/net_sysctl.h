// Tables under /proc/sys/net: registered in a namespace's sysctl set.
#pragma once

#include "sysctl.h"

namespace quarn {

struct net;

sysctl_table_header *register_net_sysctl(net *ns, const char *path, sysctl_table_entry *table);
void unregister_net_sysctl_table(sysctl_table_header *header);
// The mode an entry of a namespace's table has for the current task.
int network_sysctl_permissions(sysctl_table_header *head, sysctl_table_entry *table);
// Boot: the "net" directory and the initial namespace's set.
int network_sysctl_init();

}  // namespace quarn
