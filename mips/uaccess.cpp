// The C++ face of the user-access routines: the address limit and the
// checked copies, which hand the range to the copy engines of memcpy.S,
// memset.S and strings_user.S.
#include "uaccess.h"

#include "thread_info.h"

namespace quarn {

u32 get_addr_limit() { return current_thread_info()->addr_limit; }

u32 set_addr_limit(u32 limit)
{
	thread_stack_info *ti = current_thread_info();
	u32 old = ti->addr_limit;
	ti->addr_limit = limit;
	return old;
}

}  // namespace quarn
