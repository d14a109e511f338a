// Raw sockets as the receive and forwarding tests need them: none is open,
// so local delivery and the router-alert chain find no socket.
#include "skbuff.h"

namespace quarn {

int raw_local_deliver_ipv4(skbuff *, int) { return 0; }
int ip_router_alert_deliver(skbuff *) { return 0; }

}  // namespace quarn
