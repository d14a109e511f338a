// Supplementary groups: a sorted array of gids in an inline block or in
// whole pages, shared by every credentials record copied from the one that
// got it; and the getgroups and setgroups calls.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "page.h"
#include "sched.h"
#include "slab.h"
#include "syscalls.h"
#include "uaccess.h"

namespace quarn {

// Holds a task's supplementary gids in a counted record that credentials point to.
// syscall_setgroups fills a fresh record from user memory, then set_current_groups sorts it and
// installs it in a new cred; syscall_getgroups copies the current one back out. The membership
// tests search by halves, so a list must pass through groups_sort before any cred exposes it.
group_info init_groups = {
	.usage = ATOMIC_INIT(2),
	.ngroups = 0,
	.nblocks = 0,
	.small_block = {},
	.blocks = {init_groups.small_block},
};

group_info *groups_alloc(int gidsetsize)
{
	// Rounds up, so one gid past a full block takes another block. Zero gids give 0, raised to 1
	// below because blocks[0] must exist even for an empty list.
	int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	if (nblocks < 1)
		nblocks = 1;
	// The record carries one block pointer; the rest follow it.
	size_t size = sizeof(group_info) + sizeof(u32 *) * static_cast<size_t>(nblocks - 1);
	group_info *gi = static_cast<group_info *>(kmalloc(size, GFP_USER));
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	gi->nblocks = nblocks;

	if (gidsetsize <= NGROUPS_SMALL) {
		gi->blocks[0] = gi->small_block;
		return gi;
	}
	for (int i = 0; i < nblocks; i++) {
		u32 *block = reinterpret_cast<u32 *>(get_zeroed_page(GFP_USER));
		if (!block) {
			// Only blocks 0 to i - 1 were obtained; the later pointers are still uninitialised.
			for (int j = 0; j < i; j++)
				free_page(reinterpret_cast<unsigned long>(gi->blocks[j]));
			kfree(gi);
			return nullptr;
		}
		gi->blocks[i] = block;
	}
	return gi;
}

void groups_free(group_info *gi)
{
	// blocks[0] tells the two layouts apart: if it points into the record itself, there are no
	// pages to free.
	if (gi->blocks[0] != gi->small_block)
		for (int i = 0; i < gi->nblocks; i++)
			free_page(reinterpret_cast<unsigned long>(gi->blocks[i]));
	kfree(gi);
}

// Shell sort with the gaps 1, 4, 13, 40, ...: the list is sorted once
// when it is installed, so the searches can be binary.
void groups_sort(group_info *gi)
{
	int gidsetsize = gi->ngroups;
	int stride = 1;
	while (stride < gidsetsize)
		stride = 3 * stride + 1;
	// Steps back to the largest gap below the count: for 10 gids stride climbs 1, 4, 13 and drops
	// to 4, then 1. With 0 or 1 gids it becomes 0 and no pass runs.
	stride /= 3;

	for (; stride; stride /= 3) {
		int max = gidsetsize - stride;
		for (int base = 0; base < max; base++) {
			int left = base;
			int right = left + stride;
			u32 tmp = group_at(gi, right);
			// Equal gids stop the shift, so duplicates stay in the list, side by side.
			while (left >= 0 && group_at(gi, left) > tmp) {
				group_at(gi, right) = group_at(gi, left);
				right = left;
				left -= stride;
			}
			group_at(gi, right) = tmp;
		}
	}
}

int groups_search_sorted(const group_info *gi, u32 gid)
{
	if (!gi)
		return 0;
	// The range is half open, right excluded, so an empty list never enters the loop.
	unsigned int left = 0;
	unsigned int right = static_cast<unsigned int>(gi->ngroups);
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		u32 entry = group_at(gi, static_cast<int>(mid));
		if (gid > entry)
			left = mid + 1;
		else if (gid < entry)
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(cred_jar *cred, group_info *gi)
{
	put_group_info(cred->group_info);
	groups_sort(gi);
	// The cred takes its own reference; the caller keeps the one it came with.
	get_group_info(gi);
	cred->group_info = gi;
}

int set_current_groups(group_info *gi)
{
	cred_jar *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	set_groups(cred, gi);
	return commit_creds(cred);
}

bool in_group_p(u32 gid)
{
	const cred_jar *cred = current_cred();
	return gid == cred->fsgid || groups_search_sorted(cred->group_info, gid);
}

bool in_egroup_p(u32 gid)
{
	const cred_jar *cred = current_cred();
	return gid == cred->egid || groups_search_sorted(cred->group_info, gid);
}

bool groups_may_set() { return ns_capable(&init_user_ns, CAP_SETGID); }

long syscall_getgroups(int gidsetsize, user_ptr<u32> grouplist)
{
	if (gidsetsize < 0)
		return -EINVAL;
	const group_info *gi = current_cred()->group_info;
	int n = gi->ngroups;
	// Size 0 only asks for the count and leaves grouplist untouched.
	if (gidsetsize == 0)
		return n;
	if (n > gidsetsize)
		return -EINVAL;
	// A fault midway leaves the gids already copied in the user's buffer.
	for (int i = 0; i < n; i++)
		if (put_user(from_kgid_munged(group_at(gi, i)), grouplist + i))
			return -EFAULT;
	return n;
}

long syscall_setgroups(int gidsetsize, user_ptr<const u32> grouplist)
{
	if (!groups_may_set())
		return -EPERM;
	// Unsigned: a negative size is too large as well.
	if (static_cast<unsigned int>(gidsetsize) > static_cast<unsigned int>(NGROUPS_MAX))
		return -EINVAL;

	group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	for (int i = 0; i < gidsetsize; i++) {
		u32 gid;
		if (get_user(gid, grouplist + i)) {
			put_group_info(gi);
			return -EFAULT;
		}
		if (gid == INVALID_UID) {
			put_group_info(gi);
			return -EINVAL;
		}
		group_at(gi, i) = gid;
	}
	int ret = set_current_groups(gi);
	// Drops the reference from groups_alloc whether or not the install worked; an installed list
	// lives on through the cred's.
	put_group_info(gi);
	return ret;
}

}  // namespace quarn
