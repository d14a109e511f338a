// The caller's file-system identity as the permission checks read it. A
// task without credentials (a boot task before they are set up) has the
// superuser's ids.
#include "capability.h"
#include "cred.h"
#include "internal.h"
#include "sched.h"
#include "task.h"

namespace quarn {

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

bool vfs_capable(int cap) { return capable(cap); }

bool vfs_in_group(u32 gid) { return in_group_p(gid); }

}  // namespace quarn
