// The host-name record and its calls: the three uname layouts, the release
// text an old-version personality asks for, and the node and domain names.
// Readers hold uts_sem for reading, the two setters for writing.
#include "capability.h"
#include "cred.h"
#include "ctype.h"
#include "errno.h"
#include "sched.h"
#include "string.h"
#include "syscalls.h"
#include "sysctl.h"
#include "task.h"
#include "uaccess.h"
#include "utsname.h"
#include "vsprintf.h"

namespace quarn {

uts_namespace init_uts_ns = {
	1,
	{UTS_SYSNAME, UTS_NODENAME, UTS_RELEASE, UTS_VERSION, UTS_MACHINE, UTS_DOMAINNAME},
	&init_user_ns,
};
rwsem uts_sem = __RWSEM_INITIALIZER(uts_sem);

namespace {

// The personality bit of programs that expect a 2.6 release number.
constexpr u32 UNAME26 = 0x20000;
constexpr size_t OLD_UTS_LEN = 8;

// The second number of the release string ("1.0.0": 0).
unsigned int release_minor()
{
	const char *p = UTS_RELEASE;
	while (*p && *p != '.')
		p++;
	if (*p)
		p++;
	unsigned int n = 0;
	while (isdigit(*p))
		n = n * 10 + static_cast<unsigned int>(*p++ - '0');
	return n;
}

// The caller's own name fields: the one record.
uts_namespace *current_uts_ns() { return &init_uts_ns; }

int set_name_field(char *field, user_ptr<const char> name, unsigned long len, int poll_index)
{
	if (!ns_capable(current_uts_ns()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len > UTS_LEN)
		return -EINVAL;
	char tmp[UTS_LEN];
	down_write(&uts_sem);
	int err = -EFAULT;
	if (!copy_from_user(tmp, name, len)) {
		memcpy(field, tmp, len);
		memset(field + len, 0, UTS_LEN + 1 - len);
		uts_sysctl_poll_notify(poll_index);
		err = 0;
	}
	up_write(&uts_sem);
	return err;
}

}  // namespace

unsigned long uname_override_release(user_ptr<char> release, size_t len)
{
	if (!(get_current()->personality & UNAME26))
		return 0;
	// The rest after at most three dot-separated numbers.
	const char *rest = UTS_RELEASE;
	int ndots = 0;
	while (*rest) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if (!isdigit(*rest) && *rest != '.')
			break;
		rest++;
	}
	char buf[UTS_LEN + 1] = {};
	size_t copy = len < 1 ? 1 : len > sizeof(buf) ? sizeof(buf) : len;
	int n = scnprintf(buf, copy, "2.6.%u%s", release_minor() + 60, rest);
	return copy_to_user(release, buf, static_cast<unsigned long>(n) + 1);
}

long syscall_newuname(user_ptr<new_utsname> name)
{
	down_read(&uts_sem);
	unsigned long left = copy_to_user(name, &current_uts_ns()->name, sizeof(new_utsname));
	up_read(&uts_sem);
	if (left)
		return -EFAULT;
	if (uname_override_release(name.cast<char>() + offsetof(new_utsname, release), UTS_LEN + 1))
		return -EFAULT;
	return 0;
}

long syscall_uname(user_ptr<char> name)
{
	// The old record: the first five fields.
	constexpr unsigned long OLD_UTSNAME_BYTES = 5 * (UTS_LEN + 1);
	if (name.is_null())
		return -EFAULT;
	down_read(&uts_sem);
	unsigned long left = copy_to_user(name, &current_uts_ns()->name, OLD_UTSNAME_BYTES);
	up_read(&uts_sem);
	if (left)
		return -EFAULT;
	if (uname_override_release(name + offsetof(new_utsname, release), UTS_LEN + 1))
		return -EFAULT;
	return 0;
}

long syscall_olduname(user_ptr<char> name)
{
	// The oldest record: five fields of 8 characters and a NUL.
	constexpr unsigned long FIELD = OLD_UTS_LEN + 1;
	if (name.is_null() || !access_ok(name, 5 * FIELD))
		return -EFAULT;
	char buf[5 * FIELD];
	down_read(&uts_sem);
	const new_utsname &u = current_uts_ns()->name;
	const char *fields[5] = {u.sysname, u.nodename, u.release, u.version, u.machine};
	for (int i = 0; i < 5; i++) {
		memcpy(buf + i * FIELD, fields[i], OLD_UTS_LEN);
		buf[i * FIELD + OLD_UTS_LEN] = 0;
	}
	up_read(&uts_sem);
	if (copy_to_user(name, buf, sizeof(buf)))
		return -EFAULT;
	if (uname_override_release(name + 2 * FIELD, FIELD))
		return -EFAULT;
	return 0;
}

long syscall_sethostname(user_ptr<const char> name, unsigned long len)
{
	return set_name_field(current_uts_ns()->name.nodename, name, len, 3);
}

long syscall_setdomainname(user_ptr<const char> name, unsigned long len)
{
	return set_name_field(current_uts_ns()->name.domainname, name, len, 4);
}

}  // namespace quarn
