// Stand-ins for kernel services whose subsystems have not landed yet, so
// that nothing the kernel refers to resolves to address 0. Each group is
// strong and does the least its callers need; whoever builds the whole
// service deletes it (the link reports the duplicate otherwise).
#include "cred.h"
#include "ioport.h"
#include "task.h"

namespace quarn {

// ---- Network stack (absent until it lands) -----------------------------------------------
// The "busy_poll" setting in microseconds: 0, no busy polling (no socket
// could poll busily yet).
unsigned int busy_poll;

}  // namespace quarn
