// System-core hooks: core code that is not a device (interrupt and
// timekeeping set-up) and is shut down after every device.
#include "device.h"
#include "init.h"
#include "mutex.h"
#include "printk.h"

namespace quarn {

namespace {

DEFINE_MUTEX(syscore_hook_mutex);
list_link syscore_hook_list = {&syscore_hook_list, &syscore_hook_list};

}  // namespace

void register_syscore_ops(syscore_hooks *ops)
{
	mutex_lock(&syscore_hook_mutex);
	list_add_tail(&ops->node, &syscore_hook_list);
	mutex_unlock(&syscore_hook_mutex);
}

void unregister_syscore_ops(syscore_hooks *ops)
{
	mutex_lock(&syscore_hook_mutex);
	list_del(&ops->node);
	mutex_unlock(&syscore_hook_mutex);
}

void syscore_run_shutdown_hooks()
{
	mutex_lock(&syscore_hook_mutex);
	// The last registered first.
	for (list_link *l = syscore_hook_list.prev; l != &syscore_hook_list; l = l->prev) {
		syscore_hooks *ops = container_of(l, &syscore_hooks::node);
		if (!ops->shutdown)
			continue;
		if (initcall_debug)
			printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void *>(ops->shutdown));
		ops->shutdown();
	}
	mutex_unlock(&syscore_hook_mutex);
}

}  // namespace quarn
