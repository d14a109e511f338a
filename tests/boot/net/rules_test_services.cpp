// The rules test kernel: the FIB and the IPv4 rules as IPv4's start-up
// sets them up, for a kernel built before that start-up is part of it.
#include "init.h"
#include "net/fib_rules.h"
#include "net/ip_fib.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"

namespace quarn {

namespace {

int rules_test_start()
{
	if (ipv4_rules_ops_of(&init_net))
		return 0;
	rtnl_lock();
	int err = fib_net_of(&init_net)->main_table ? 0 : fib_net_init(&init_net);
	if (!err && !fib_table_get_or_create(&init_net, route_table_local))
		err = -12;
	if (!err)
		err = ipv4_rules_net_setup(&init_net);
	rtnl_unlock();
	return err;
}
late_initcall(rules_test_start);

}  // namespace

}  // namespace quarn
