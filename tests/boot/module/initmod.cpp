// Modules that differ only in their init and exit functions:
// permmod (no exit), suspmod (init returns 1), failmod (init fails).
#include "errno.h"
#include "test_module.h"

namespace {

int initmod_init() { return INITMOD_RESULT; }
[[maybe_unused]] void initmod_exit() {}

}  // namespace

#if INITMOD_HAS_EXIT
TEST_MODULE(INITMOD_NAME, initmod_init, initmod_exit);
#else
TEST_MODULE(INITMOD_NAME, initmod_init, nullptr);
#endif
