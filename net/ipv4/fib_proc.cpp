// The lines of /proc/net/route: the main table's routes in the layout
// the route tools parse, every line padded to 127 characters.
//
// Readers hold RCU protection only.
#include "net/ip_fib.h"
#include "net/csum.h"
#include "net/netdevice.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Pads the text in buf to 127 characters and ends it with a newline.
int pad_line(char *buf, int len)
{
	if (len < 0)
		len = 0;
	if (len > fib_proc_line_len)
		len = fib_proc_line_len;
	memset(buf + len, ' ', static_cast<size_t>(fib_proc_line_len - len));
	buf[fib_proc_line_len] = '\n';
	buf[fib_proc_line_len + 1] = '\0';
	return fib_proc_line_len + 1;
}

}  // namespace

int fib_proc_route_heading(char *buf)
{
	int n = snprintf(buf, fib_proc_line_len + 2, "%s",
			 "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
	return pad_line(buf, n);
}

int fib_proc_route_line(char *buf, u32 key, const fib_route_alias *fa)
{
	// Broadcast and multicast routes and the local table's stay out.
	if (fa->type == route_type_broadcast || fa->type == route_type_multicast || fa->table_id != route_table_main)
		return 0;
	be32 dst = host_to_net32(key);
	be32 mask = host_to_net32(fa->slen >= 32 ? 0 : ~0u << fa->slen);
	unsigned int flags = 0x0001;
	if (fa->type == route_type_unreachable || fa->type == route_type_prohibit)
		flags |= 0x0200;
	const fib_info *fi = fa->info;
	if (fi && fi->nh[0].gateway)
		flags |= 0x0002;
	if (mask == 0xFFFFFFFFu)
		flags |= 0x0004;
	int n;
	if (fi) {
		const net_device *dev = fi->nh[0].device;
		u32 advmss = fi->metrics[fib_metric_advmss - 1];
		n = snprintf(buf, fib_proc_line_len + 2, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
			     dev ? dev->name : "*", dst, fi->nh[0].gateway, flags, 0, 0u,
			     static_cast<int>(fi->priority), mask, advmss ? static_cast<int>(advmss + 40) : 0,
			     fi->metrics[fib_metric_window - 1], fi->metrics[fib_metric_rtt - 1] >> 3);
	} else {
		n = snprintf(buf, fib_proc_line_len + 2, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", dst, 0u,
			     flags, 0, 0u, 0, mask, 0, 0u, 0u);
	}
	return pad_line(buf, n);
}

}  // namespace quarn
