// The loop datagram family (tests/boot/net/loop_family.h) as a loadable
// module: what the socket-layer figures (bench/net) and the fuzzer run on.
#include "loop_family.h"
#include "module_build.h"

namespace {

int loop_family_init() { return loop_family::register_family(); }
void loop_family_exit() { loop_family::unregister_family(); }

}  // namespace

QUARN_MODULE_RECORD("loop_family", loop_family_init, loop_family_exit);
