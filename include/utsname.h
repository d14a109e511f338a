// The host-name record: system name, node name, release, version, machine
// and domain name, 65 bytes each. There is one, guarded by uts_sem; the
// process-attribute code provides it and the uname family of calls.
#pragma once

#include "semaphore.h"
#include "types.h"

namespace quarn {

constexpr size_t UTS_LEN = 64;

// The build's own values.
#define UTS_SYSNAME "Quarn"
#define UTS_RELEASE "1.0.0"
#define UTS_VERSION "#1 Mon Dec 21 12:00:00 UTC 2026"
#define UTS_MACHINE "mips"
#define UTS_NODENAME "(none)"
#define UTS_DOMAINNAME "(none)"

struct new_utsname {
	char sysname[UTS_LEN + 1];
	char nodename[UTS_LEN + 1];
	char release[UTS_LEN + 1];
	char version[UTS_LEN + 1];
	char machine[UTS_LEN + 1];
	char domainname[UTS_LEN + 1];
};

static_assert(sizeof(new_utsname) == 390);

struct user_namespace;

struct uts_namespace {
	int refcount;
	new_utsname name;
	user_namespace *user_ns;
};

extern uts_namespace init_uts_ns;
extern rwsem uts_sem;

}  // namespace quarn
