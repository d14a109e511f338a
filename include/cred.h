// Task credentials as their readers see them. Only the leading fields of
// the record are declared here; the credentials code owns the rest.
#pragma once

#include "capability.h"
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
	u32 securebits;
	kernel_cap cap_inheritable;
	kernel_cap cap_permitted;
	kernel_cap cap_effective;
	kernel_cap cap_bset;
};

// The current task's subjective credentials.
const cred_jar *current_cred();

// Whether gid is the current file-system group or a supplementary one.
bool in_group_p(u32 gid);

// Credentials for a kernel service: a copy of the task's objective ones,
// or of the kernel's own when task is null; null when memory is short.
cred_jar *prepare_kernel_cred(task_struct *task);
// Installs a prepared record as the current task's credentials (consumes
// the reference); always 0.
int commit_creds(cred_jar *new_cred);
// Drops a prepared record that will not be installed.
void abort_creds(cred_jar *new_cred);

// Boot step: the "cred_jar" cache.
void cred_create_cache();

}  // namespace quarn
