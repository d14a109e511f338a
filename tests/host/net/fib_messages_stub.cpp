// The route messages of the FIB as the table tests see them: routing
// netlink is not linked, so announcements are counted, not sent.
#include "errno.h"
#include "net/ip_fib.h"

namespace quarn {

int fib_test_notifications;

// TCP is not linked: no algorithm name is known.
u32 tcp_ca_get_key_by_name(const char *) { return 0; }

void fib_route_notify(int, u32, fib_route_alias *, int, u32, const fib_route_config *, u32)
{
	fib_test_notifications++;
}

int fib_route_fill_message(skbuff *, u32, u32, int, u32, u8, be32, int, u8, const fib_info *, unsigned int)
{
	return -EMSGSIZE;
}

}  // namespace quarn
