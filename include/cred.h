// Task credentials as their readers see them. Only the leading fields of
// the record are declared here; the credentials code owns the rest.
#pragma once

#include "types.h"

namespace quarn {

struct cred_jar {
	int usage;
	u32 uid;   // real
	u32 gid;
	u32 suid;  // saved
	u32 sgid;
	u32 euid;  // effective
	u32 egid;
	u32 fsuid;
	u32 fsgid;
};

// The current task's subjective credentials.
const cred_jar *current_cred();

// Whether gid is the current file-system group or a supplementary one.
bool in_group_p(u32 gid);

// Boot step: the "cred_jar" cache.
void cred_create_cache();

}  // namespace quarn
