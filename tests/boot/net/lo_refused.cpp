// A listener that refuses the registration of "lo": the network start-up
// cannot go on without it and stops the system.
#include "errno.h"
#include "init.h"
#include "net/netdevice.h"
#include "string.h"

namespace {

using namespace quarn;

int refuse_lo(notifier_entry *, unsigned long event, void *info)
{
	if (event == netdev_event_register && !strcmp(netdev_notifier_info_to_dev(info)->name, "lo"))
		return notifier_from_errno(-ENOBUFS);
	return NOTIFY_DONE;
}

notifier_entry refuser = {refuse_lo, nullptr, 0};

int listen_before_the_device_core()
{
	return register_netdevice_notifier(&refuser);
}
core_initcall(listen_before_the_device_core);

}  // namespace
