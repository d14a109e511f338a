// Asynchronous calls: entries queued on the unbound system workqueue and
// kept on their domain's (and, for registered domains, the global) pending
// list in cookie order, so that the lowest pending cookie is the first
// entry's.
//
// The lists, the cookie counter and the domain flag are changed with
// interrupts disabled: calls may be scheduled from any context that cannot
// sleep.
#include "async.h"

#include "sched.h"
#include "slab.h"
#include "task.h"
#include "wait.h"
#include "workqueue.h"
#include "workqueue_internal.h"

namespace quarn {

namespace {

constexpr int MAX_WORK = 32768;

struct async_entry {
	list_link domain_list;
	list_link global_list;
	work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	async_domain *domain;
};

async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
ASYNC_DOMAIN(async_dfl_domain);
DECLARE_WAIT_QUEUE_HEAD(async_done);
atomic_t entry_count;

async_cookie_t lowest_in_progress(async_domain *domain)
{
	unsigned long flags;
	local_irq_save(flags);
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	if (domain) {
		if (!list_empty(&domain->pending))
			ret = list_first_entry(&domain->pending, async_entry, domain_list)->cookie;
	} else if (!list_empty(&async_global_pending)) {
		ret = list_first_entry(&async_global_pending, async_entry, global_list)->cookie;
	}
	local_irq_restore(flags);
	return ret;
}

void async_run_entry(work_struct *work)
{
	async_entry *entry = container_of(work, &async_entry::work);
	entry->func(entry->data, entry->cookie);

	unsigned long flags;
	local_irq_save(flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	local_irq_restore(flags);
	wake_up_all(&async_done);
}

async_cookie_t take_cookie()
{
	unsigned long flags;
	local_irq_save(flags);
	async_cookie_t cookie = next_cookie++;
	local_irq_restore(flags);
	return cookie;
}

async_cookie_t async_schedule_in_domain(async_func_t func, void *data, async_domain *domain)
{
	auto *entry = static_cast<async_entry *>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		async_cookie_t cookie = take_cookie();
		func(data, cookie);
		return cookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	unsigned long flags;
	local_irq_save(flags);
	async_cookie_t cookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	local_irq_restore(flags);

	// The module loader waits for the calls of a module's initialisation.
	get_current()->flags |= PF_USED_ASYNC;
	queue_work(system_unbound_wq, &entry->work);
	return cookie;
}

}  // namespace

async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_in_domain(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, async_domain *domain)
{
	return async_schedule_in_domain(func, data, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain *domain)
{
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_dfl_domain); }

void async_synchronize_full_domain(async_domain *domain) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain); }

void async_synchronize_full() { async_synchronize_full_domain(nullptr); }

void async_unregister_domain(async_domain *domain)
{
	unsigned long flags;
	local_irq_save(flags);
	domain->registered = false;
	local_irq_restore(flags);
}

bool current_is_async()
{
	worker *w = current_wq_worker();
	return w && w->current_func == async_run_entry;
}

}  // namespace quarn
