// Device messages: "<driver> <device>: <message>", with a dictionary that
// tells log readers which device it is about (SUBSYSTEM= and DEVICE=).
#include "base.h"
#include "kdev.h"
#include "printk.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr size_t DICT_MAX = 128;

// The dictionary of a device's record: its length, or 0 for none.
size_t device_log_dictionary(const device *dev, char *hdr, size_t hdrlen)
{
	const char *subsys;
	if (dev->cls)
		subsys = dev->cls->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return 0;

	size_t pos = static_cast<size_t>(snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys));
	if (pos >= hdrlen)
		return 0;
	pos++;  // the NUL between the entries
	if (MAJOR(dev->devt)) {
		char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
		pos += static_cast<size_t>(
			snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt)));
	} else if (strcmp(subsys, "net") == 0) {
		int ifindex = dev_net_ifindex(dev);
		pos += static_cast<size_t>(snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u", ifindex));
	} else {
		pos += static_cast<size_t>(snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev)));
	}
	if (pos >= hdrlen)
		return 0;
	return pos;
}

void device_print_prefixed(const char *level, const device *dev, nested_format *vaf)
{
	if (dev)
		dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
	else
		printk("%s(NULL device *): %pV", level, vaf);
}

}  // namespace

int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args)
{
	char hdr[DICT_MAX];
	size_t hdrlen = device_log_dictionary(dev, hdr, sizeof(hdr));
	return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return r;
}

void dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	nested_format vaf = {fmt, &args};
	device_print_prefixed(level, dev, &vaf);
	va_end(args);
}

#define DEFINE_DEV_LEVEL(fn, level)                                   \
	void fn(const device *dev, const char *fmt, ...)              \
	{                                                             \
		va_list args;                                         \
		va_start(args, fmt);                                  \
		nested_format vaf = {fmt, &args};                     \
		device_print_prefixed(level, dev, &vaf);              \
		va_end(args);                                         \
	}

DEFINE_DEV_LEVEL(dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

}  // namespace quarn
