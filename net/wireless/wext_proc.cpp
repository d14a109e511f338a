// /proc/net/wireless: the wireless statistics of every device that has
// them (or that has a handler table), under RTNL, in device-list order.
#include "errno.h"
#include "net/iw_handler.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "vfs.h"

namespace quarn {

namespace {

// The line of a device with statistics; the updated bits are cleared.
void wireless_seq_printf_stats(seq_file_state *seq, net_device *dev)
{
	const wext_handler_table *h = dev->wext_handlers;
	iw_statistics *stats = h && h->get_wireless_stats ? h->get_wireless_stats(dev) : nullptr;
	static iw_statistics nullstats;
	if (!stats) {
		if (!h)
			return;
		stats = &nullstats;
	}
	const iw_quality &q = stats->qual;
	bool dbm = q.updated & IW_QUAL_DBM;
	seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status,
		   q.qual, q.updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ', dbm ? q.level - 256 : q.level,
		   q.updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ', dbm ? q.noise - 256 : q.noise,
		   q.updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ', stats->discard_nwid, stats->discard_code,
		   stats->discard_fragment, stats->discard_retries, stats->discard_misc, stats->missed_beacon);
	stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
}

int wireless_show(seq_file_state *seq, void *)
{
	seq_printf(seq,
		   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
		   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
		   WIRELESS_EXT);
	rtnl_lock();
	net *ns = &init_net;
	for (list_link *l = ns->device_list.next; l != &ns->device_list; l = l->next)
		wireless_seq_printf_stats(seq, container_of(l, &net_device::device_list_link));
	rtnl_unlock();
	return 0;
}

int wireless_open(inode_cache *inode, filp *file) { return single_open_net(inode, file, wireless_show); }

const file_ops wireless_seq_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = wireless_open, .release = single_release_net};

}  // namespace

int wext_proc_init(net *ns) { return proc_create("wireless", 0444, ns->proc_dir, &wireless_seq_fops) ? 0 : -ENOMEM; }

void wext_proc_exit(net *ns) { remove_proc_entry("wireless", ns->proc_dir); }

}  // namespace quarn
