// The configuration lock RTNL: the mutex every change of the device
// registry and every device event runs under, its assertion, and its
// release, which finishes the device unregistrations queued meanwhile.
#include "net/rtnetlink.h"

#include "diagnostics.h"
#include "mutex.h"
#include "net/netdevice.h"
#include "printk.h"

namespace quarn {

DEFINE_MUTEX(rtnl_config_mutex);

void rtnl_lock() { mutex_lock(&rtnl_config_mutex); }
void __rtnl_unlock() { mutex_unlock(&rtnl_config_mutex); }
// The queued unregistrations are finished after the mutex is released.
void rtnl_unlock() { netdev_run_todo(); }
int rtnl_trylock() { return mutex_trylock(&rtnl_config_mutex); }
// Held by someone: on one processor without preemption, the caller.
bool rtnl_is_locked() { return __atomic_load_n(&rtnl_config_mutex.count, __ATOMIC_RELAXED) != 1; }

void rtnl_assert_failed(const char *file, int line)
{
	printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
	dump_stack();
}

}  // namespace quarn
