// /proc/config.gz: the gzip stream of the build configuration that the
// image carries between its two markers.
#include "configs.h"

#include "errno.h"

namespace quarn {

long ikconfig_read(user_ptr<void> buf, size_t count, loff_t *pos)
{
	if (*pos < 0)
		return -EINVAL;
	if (*pos >= IKCONFIG_GZ_SIZE)
		return 0;
	size_t avail = IKCONFIG_GZ_SIZE - static_cast<size_t>(*pos);
	if (count > avail)
		count = avail;
	if (copy_to_user(buf, ikconfig_data + 8 + *pos, count))
		return -EFAULT;
	*pos += count;
	return static_cast<long>(count);
}

}  // namespace quarn
