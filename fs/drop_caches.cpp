// The "drop_caches" setting: writing 1 drops the clean, unmapped page-cache
// pages of every mounted file system, 2 shrinks the slab caches, 3 both;
// 4 drops nothing and silences the report that every later write logs.
#include "pagemap.h"
#include "printk.h"
#include "shrinker.h"
#include "sysctl.h"
#include "task.h"
#include "vfs.h"

namespace quarn {

int sysctl_drop_caches;

namespace {

bool drop_caches_quiet;

void drop_caches_super(super_block *sb, void *)
{
	super_for_each_cached_inode(
		sb, [](inode_cache *inode, void *) { invalidate_mapping_pages(inode->mapping, 0, ~0UL); }, nullptr);
}

}  // namespace

int drop_caches_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *length, loff_t *pos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, pos);
	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1)
		super_for_each_mounted(drop_caches_super, nullptr);
	if (sysctl_drop_caches & 2)
		slab_caches_shrink_all();
	if (!drop_caches_quiet) {
		task_struct *task = get_current();
		pr_info("%s (%d): drop_caches: %d\n", task->comm, task->pid, sysctl_drop_caches);
	}
	if (sysctl_drop_caches & 4)
		drop_caches_quiet = true;
	return 0;
}

}  // namespace quarn
