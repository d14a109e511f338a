// /proc/net/dev and /proc/net/dev_mcast: every device's counters and its
// multicast addresses, the devices in the order of their name-hash
// buckets (a position carries the bucket in its upper bits and a 1-based
// index within it in the low 23).
#include "net/iw_handler.h"
#include "net/netdevice.h"
#include "net_namespace.h"
#include "proc_fs.h"
#include "rcupdate.h"
#include "seq_file.h"
#include "errno.h"
#include "vfs.h"
#include "init.h"
#include "interrupt.h"

namespace quarn {

namespace {

constexpr unsigned int BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;

constexpr loff_t get_bucket(loff_t pos) { return pos >> BUCKET_SPACE; }
constexpr loff_t get_offset(loff_t pos) { return pos & ((1 << BUCKET_SPACE) - 1); }
constexpr loff_t set_bucket_offset(loff_t bucket, loff_t offset) { return (bucket << BUCKET_SPACE) | offset; }

// Only the initial namespace exists (as dev_net says).
net *seq_net(seq_file_state *) { return &init_net; }

net_device *dev_from_same_bucket(seq_file_state *seq, loff_t *pos)
{
	net *ns = seq_net(seq);
	hash_list_head *head = &ns->device_name_hash[get_bucket(*pos)];
	loff_t offset = 1;
	hash_list_node *node;
	hlist_for_each(node, head) {
		if (offset++ == get_offset(*pos))
			return container_of(node, &net_device::name_hash_link);
	}
	return nullptr;
}

net_device *dev_from_bucket(seq_file_state *seq, loff_t *pos)
{
	do {
		net_device *dev = dev_from_same_bucket(seq, pos);
		if (dev)
			return dev;
		loff_t bucket = get_bucket(*pos) + 1;
		*pos = set_bucket_offset(bucket, 1);
	} while (get_bucket(*pos) < static_cast<loff_t>(NETDEV_HASHENTRIES));
	return nullptr;
}

void *dev_seq_start(seq_file_state *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return reinterpret_cast<void *>(1);  // the header
	if (get_bucket(*pos) >= static_cast<loff_t>(NETDEV_HASHENTRIES))
		return nullptr;
	return dev_from_bucket(seq, pos);
}

void *dev_seq_next(seq_file_state *seq, void *, loff_t *pos)
{
	if (!*pos)
		*pos = set_bucket_offset(0, 1);
	else
		++*pos;
	return dev_from_bucket(seq, pos);
}

void dev_seq_stop(seq_file_state *, void *) { rcu_read_unlock(); }

using ull = unsigned long long;

int dev_seq_show(seq_file_state *seq, void *v)
{
	if (v == reinterpret_cast<void *>(1)) {
		seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
			      "drop fifo colls carrier compressed\n");
		return 0;
	}
	net_device *dev = static_cast<net_device *>(v);
	rtnl_link_stats64 storage;
	const rtnl_link_stats64 *s = dev_get_stats(dev, &storage);
	seq_printf(seq,
		   "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
		   "%10llu\n",
		   dev->name, ull(s->rx_bytes), ull(s->rx_packets), ull(s->rx_errors),
		   ull(s->rx_dropped + s->rx_missed_errors), ull(s->rx_fifo_errors),
		   ull(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors),
		   ull(s->rx_compressed), ull(s->multicast), ull(s->tx_bytes), ull(s->tx_packets), ull(s->tx_errors),
		   ull(s->tx_dropped), ull(s->tx_fifo_errors), ull(s->collisions),
		   ull(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors),
		   ull(s->tx_compressed));
	return 0;
}

int dev_mcast_seq_show(seq_file_state *seq, void *v)
{
	if (v == reinterpret_cast<void *>(1))
		return 0;
	net_device *dev = static_cast<net_device *>(v);
	local_bh_disable();
	list_link *pos;
	list_for_each(pos, &dev->multicast_addrs.list) {
		const netdev_hw_addr_entry *ha = container_of(pos, &netdev_hw_addr_entry::list);
		seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
		for (unsigned int i = 0; i < dev->addr_len; i++)
			seq_printf(seq, "%02x", ha->addr[i]);
		seq_putc(seq, '\n');
	}
	local_bh_enable();
	return 0;
}

const seq_iter_ops dev_seq_ops = {.start = dev_seq_start, .stop = dev_seq_stop, .next = dev_seq_next, .show = dev_seq_show};
const seq_iter_ops dev_mcast_seq_ops = {
	.start = dev_seq_start, .stop = dev_seq_stop, .next = dev_seq_next, .show = dev_mcast_seq_show};

int dev_seq_open(inode_cache *inode, filp *file) { return seq_open_net(inode, file, &dev_seq_ops, sizeof(void *)); }
int dev_mcast_seq_open(inode_cache *inode, filp *file) { return seq_open_net(inode, file, &dev_mcast_seq_ops, sizeof(void *)); }

const file_ops dev_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = dev_seq_open, .release = seq_release_net};
const file_ops dev_mcast_seq_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = dev_mcast_seq_open, .release = seq_release_net};

int dev_proc_net_init(net *ns)
{
	if (!proc_create("dev", 0444, ns->proc_dir, &dev_seq_fops))
		return -ENOMEM;
	if (!proc_create("dev_mcast", 0444, ns->proc_dir, &dev_mcast_seq_fops))
		goto out_dev;
	if (wext_proc_init(ns))
		goto out_dev_mcast;
	return 0;

out_dev_mcast:
	remove_proc_entry("dev_mcast", ns->proc_dir);
out_dev:
	remove_proc_entry("dev", ns->proc_dir);
	return -ENOMEM;
}

void dev_proc_net_exit(net *ns)
{
	wext_proc_exit(ns);
	remove_proc_entry("dev_mcast", ns->proc_dir);
	remove_proc_entry("dev", ns->proc_dir);
}

pernet_ops dev_proc_ops = {
	.list = {},
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int dev_proc_init() { return register_pernet_subsys(&dev_proc_ops); }

}  // namespace

subsys_initcall(dev_proc_init);

}  // namespace quarn
