// The caller's file-system identity as the permission checks read it.
// Until credentials exist every task acts as the superuser with every
// capability, which is what the boot tasks are.
#include "capability.h"
#include "cred.h"
#include "internal.h"
#include "sched.h"
#include "task.h"

namespace quarn {

bool capable(int cap) __attribute__((weak));
bool in_group_p(u32 gid) __attribute__((weak));

u32 current_fsuid()
{
	const cred_jar *c = get_current()->cred;
	return c ? c->fsuid : 0;
}

u32 current_fsgid()
{
	const cred_jar *c = get_current()->cred;
	return c ? c->fsgid : 0;
}

bool vfs_capable(int cap) { return capable ? capable(cap) : true; }

bool vfs_in_group(u32 gid)
{
	if (in_group_p)
		return in_group_p(gid);
	return gid == current_fsgid();
}

}  // namespace quarn
