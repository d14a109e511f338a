// Out of memory while the process chosen to die sleeps on a registry's
// semaphore that the allocating task holds. A kernel thread takes the
// segment registry's semaphore for writing at start-up and waits until the
// first child of oom_victim_user.c sleeps on it in shmget and the second
// child exists; then it takes every page it can get. The first child
// (oom_score_adj 1000) is killed and cannot exit while the semaphore is
// held, so the allocation must fail in the end rather than wait for it for
// ever. One more page that may not fail must come too: the stuck victim is
// passed over and the second child killed for it. Then everything is given
// back.
#include "err.h"
#include "gfp.h"
#include "init.h"
#include "ipc.h"
#include "kthread.h"
#include "list.h"
#include "page.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "semaphore.h"
#include "task.h"
#include "timer.h"

namespace quarn {
namespace {

LIST_HEAD(oom_victim_pages);

int user_processes()
{
	int count = 0;
	task_struct *p;
	rcu_read_lock();
	for_each_process(p)
		if (p->mm && p->tgid != 1)
			count++;
	rcu_read_unlock();
	return count;
}

int oom_victim_thread(void *)
{
	rwsem *sem = &current_ipc_space()->shm_ids.rwsem_lock;
	down_write(sem);
	while (list_empty(&sem->wait_list) || user_processes() < 2)
		schedule_timeout_uninterruptible(1);
	unsigned long taken = 0;
	for (page *pg; (pg = alloc_pages(GFP_KERNEL, 0)) != nullptr; taken++)
		list_add(&pg->lru, &oom_victim_pages);
	pr_info("oom victim test: the allocation failed after %lu pages\n", taken);
	page *last = alloc_pages(GFP_KERNEL | GFP_NEVER_FAIL, 0);
	list_add(&last->lru, &oom_victim_pages);
	pr_info("oom victim test: the page that may not fail came\n");
	while (!list_empty(&oom_victim_pages)) {
		page *pg = list_first_entry(&oom_victim_pages, page, lru);
		list_del(&pg->lru);
		__free_pages(pg, 0);
	}
	up_write(sem);
	return 0;
}

int oom_victim_test_start()
{
	task_struct *t = kthread_create(oom_victim_thread, nullptr, "oom_victim_test");
	if (!IS_ERR(t))
		wake_up_process(t);
	return 0;
}
late_initcall(oom_victim_test_start);

}  // namespace
}  // namespace quarn
