// The routines behind the attribute files of /sys/kernel.
#include "ksysfs.h"

#include "errno.h"
#include "kstrtox.h"
#include "rcupdate.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

long uevent_seqnum_show(char *buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

long uevent_helper_show(char *buf)
{
	return sprintf(buf, "%s\n", uevent_helper);
}

long uevent_helper_store(const char *buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return static_cast<long>(count);
}

long fscaps_show(char *buf)
{
	return sprintf(buf, "%d\n", file_caps_enabled);
}

long rcu_expedited_show(char *buf)
{
	return sprintf(buf, "%d\n", rcu_expedited);
}

long rcu_expedited_store(const char *buf, size_t count)
{
	if (kstrtoint(buf, 0, &rcu_expedited))
		return -EINVAL;
	return static_cast<long>(count);
}

}  // namespace quarn
