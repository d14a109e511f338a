// The version banner, the first line the kernel logs.
#include "version.h"

#include "utsname.h"

namespace quarn {

const char quarn_banner[] = UTS_SYSNAME " version " UTS_RELEASE " (" QUARN_BUILD_USER ") (" QUARN_COMPILER ") " UTS_VERSION
			    "\n";

}  // namespace quarn
