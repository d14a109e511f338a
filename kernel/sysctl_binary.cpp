// The binary sysctl system call. Nothing is served through it any more:
// each distinct name is reported once, then the call fails.
#include "errno.h"
#include "syscalls.h"
#include "exec.h"
#include "printk.h"
#include "sched.h"
#include "uaccess.h"

namespace quarn {

namespace {

// The argument record of the call (40 bytes).
struct sysctl_call_args {
	u32 name;     // user address of the name words
	s32 nlen;
	u32 oldval;
	u32 oldlenp;  // user address of the old length
	u32 newval;
	u32 newlen;
	u32 unused[4];
};

static_assert(sizeof(sysctl_call_args) == 40);

constexpr unsigned int CTL_MAXNAME = 10;

// Names already warned about, by a hash of their words.
unsigned long warned_names[256 / (8 * sizeof(unsigned long))];

u32 fnv1a_hash(const void *data, size_t len)
{
	const u8 *p = static_cast<const u8 *>(data);
	u32 hash = 0x811c9dc5;
	while (len--) {
		hash ^= *p++;
		hash *= 0x01000193;
	}
	return hash;
}

void deprecated_sysctl_warning(const int *name, int nlen)
{
	unsigned int bit = fnv1a_hash(name, nlen * sizeof(int)) % 256;
	unsigned long mask = 1ul << (bit % (8 * sizeof(unsigned long)));
	unsigned long &word = warned_names[bit / (8 * sizeof(unsigned long))];

	if (word & mask)
		return;
	word |= mask;

	// The kernel version query is harmless and common.
	if (nlen >= 2 && name[0] == 1 && name[1] == 4)
		return;
	if (printk_ratelimit()) {
		char comm[TASK_COMM_LEN];
		get_task_comm(comm, get_current());
		printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ",
		       comm);
		for (int i = 0; i < nlen; i++)
			printk(KERN_CONT "%d.", name[i]);
		printk(KERN_CONT "\n");
	}
}

}  // namespace

extern "C" long syscall_sysctl(user_ptr<void> args)
{
	sysctl_call_args tmp;
	u32 oldlen = 0;
	int name[CTL_MAXNAME];

	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	if (tmp.oldval && !tmp.oldlenp)
		return -EFAULT;
	user_ptr<void> oldlenp(tmp.oldlenp);
	if (tmp.oldlenp && copy_from_user(&oldlen, oldlenp, sizeof(oldlen)))
		return -EFAULT;
	if (static_cast<u32>(tmp.nlen) > CTL_MAXNAME)
		return -ENOTDIR;
	if (copy_from_user(name, user_ptr<void>(tmp.name), tmp.nlen * sizeof(int)))
		return -EFAULT;

	deprecated_sysctl_warning(name, tmp.nlen);

	if (tmp.oldlenp && copy_to_user(oldlenp, &oldlen, sizeof(oldlen)))
		return -EFAULT;
	return -ENOSYS;
}

}  // namespace quarn
