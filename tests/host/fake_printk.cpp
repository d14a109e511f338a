// Host printk: formats with the kernel's own formatter and appends the
// message, level marker included, to the captured kernel log.
#include <stdarg.h>

#include "fakes.h"
#include "printk.h"
#include "vsprintf.h"

namespace quarn {

int vprintk(const char *fmt, va_list args)
{
	char text[1024];
	int len = vscnprintf(text, sizeof(text), fmt, args);
	fakes::kernel_log().append(text, static_cast<size_t>(len));
	return len;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int len = vprintk(fmt, args);
	va_end(args);
	return len;
}

}  // namespace quarn
