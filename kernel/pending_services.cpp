// Stand-ins for kernel services whose subsystems have not landed yet, so
// that nothing the kernel refers to resolves to address 0. Each group is
// strong and does the least its callers need; whoever builds the whole
// service deletes it (the link reports the duplicate otherwise).
#include "cred.h"
#include "ioport.h"
#include "net_namespace.h"
#include "task.h"

namespace quarn {

// ---- Network stack (absent until it lands) -----------------------------------------------
// The initial namespace as the namespace set-up leaves it: one use, one
// passive reference, the first device-list generation, owned by the
// initial user namespace.
net init_net = {
	.use_count = ATOMIC_INIT(1),
	.passive_refs = ATOMIC_INIT(1),
	.device_list_seq = 1,
	.owner_userns = &init_user_ns,
	.device_list = LIST_HEAD_INIT(init_net.device_list),
};
// The "busy_poll" setting in microseconds: 0, no busy polling (no socket
// could poll busily yet).
unsigned int busy_poll;

}  // namespace quarn
