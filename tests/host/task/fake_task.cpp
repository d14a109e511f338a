// Host stand-ins for what the pid and group code call beyond the library:
// the process records they name and the credential calls of the group
// system calls (which these tests do not make).
#include "cpumask.h"
#include "cred.h"
#include "mmzone.h"
#include "page.h"
#include "task.h"

#include <cstdlib>

extern "C" quarn::task_struct init_task;
quarn::task_struct init_task;

namespace quarn {

cpumask cpu_possible_mask = {{1}};
user_namespace init_user_ns;
int overflowgid = 65534;

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

void *boot_hash_table_alloc(const char *, unsigned long bucket_size, unsigned long, int, int,
			    unsigned int *shift_out, unsigned int *mask_out, unsigned long, unsigned long)
{
	*shift_out = 4;
	if (mask_out)
		*mask_out = 15;
	return std::calloc(16, bucket_size);
}

const cred_jar *current_cred() { return nullptr; }
cred_jar *prepare_creds() { return nullptr; }
int commit_creds(cred_jar *) { return 0; }
bool ns_capable(user_namespace *, int) { return false; }

// Pid namespaces are never torn down here, and proc has no instance for
// them.
int proc_mount_for_pid_namespace(pid_namespace *) { return 0; }
void proc_release_pid_namespace(pid_namespace *) {}
workqueue *system_wq;
bool queue_work_on(int, workqueue *, work_struct *) { return true; }

u32 get_addr_limit() { return 0; }

}  // namespace quarn

extern "C" {
int __get_user_4(quarn::u32 *value, uintptr_t addr)
{
	*value = *reinterpret_cast<const quarn::u32 *>(addr);
	return 0;
}
int __put_user_4(quarn::u32 value, uintptr_t addr)
{
	*reinterpret_cast<quarn::u32 *>(addr) = value;
	return 0;
}
}

namespace quarn {

}  // namespace quarn
