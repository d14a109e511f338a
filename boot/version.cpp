// The version banner, the first line the kernel logs.
#include "version.h"

namespace quarn {

const char quarn_banner[] = "Quarn version " QUARN_RELEASE " (" QUARN_BUILD_USER ") (" QUARN_COMPILER
			    ") " QUARN_BUILD_NUMBER " " __DATE__ " " __TIME__ "\n";

}  // namespace quarn
