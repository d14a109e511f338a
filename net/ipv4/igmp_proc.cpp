// IGMP's start-up and its files: /proc/net/igmp (the groups of every
// device) and /proc/net/mcfilter (their sources), the per-namespace
// autojoin socket on which addresses that ask for it join their group,
// and the device-event hook.
//
// Readers of both files hold RCU; the mcfilter reader holds one group's
// lock at a time, so that a group's sources stay put while it prints them.
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/igmp.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "notifier.h"
#include "printk.h"
#include "proc_fs.h"
#include "rcupdate.h"
#include "seq_file.h"
#include "vfs.h"
#include "devinet.h"

namespace quarn {

namespace {

// Only the initial namespace exists.
sock *autojoin_sock;

struct igmp_iter_state {
	net_device *dev;
	in_device *idev;
};

struct mcf_iter_state {
	net_device *dev;
	in_device *idev;
	ipv4_mc_group *im;  // its lock is held while set
};

net_device *first_device(net *ns)
{
	if (ns->device_list.next == &ns->device_list)
		return nullptr;
	return container_of(ns->device_list.next, &net_device::device_list_link);
}
net_device *next_device(net *ns, net_device *dev)
{
	if (dev->device_list_link.next == &ns->device_list)
		return nullptr;
	return container_of(dev->device_list_link.next, &net_device::device_list_link);
}

// ---- /proc/net/igmp ----

ipv4_mc_group *igmp_first_from(igmp_iter_state *state, net_device *dev)
{
	for (; dev; dev = next_device(&init_net, dev)) {
		in_device *idev = __in_dev_get_rcu(dev);
		if (idev && idev->mc_list) {
			state->dev = dev;
			state->idev = idev;
			return idev->mc_list;
		}
	}
	state->dev = nullptr;
	state->idev = nullptr;
	return nullptr;
}

ipv4_mc_group *igmp_next_group(igmp_iter_state *state, ipv4_mc_group *im)
{
	if (im->next)
		return im->next;
	return igmp_first_from(state, next_device(&init_net, state->dev));
}

void *igmp_seq_start(seq_file_state *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	auto *state = static_cast<igmp_iter_state *>(seq->private_data);
	ipv4_mc_group *im = igmp_first_from(state, first_device(&init_net));
	for (loff_t n = *pos - 1; im && n > 0; n--)
		im = igmp_next_group(state, im);
	return im;
}

void *igmp_seq_next(seq_file_state *seq, void *v, loff_t *pos)
{
	++*pos;
	auto *state = static_cast<igmp_iter_state *>(seq->private_data);
	if (v == SEQ_START_TOKEN)
		return igmp_first_from(state, first_device(&init_net));
	return igmp_next_group(state, static_cast<ipv4_mc_group *>(v));
}

void igmp_seq_stop(seq_file_state *seq, void *)
{
	auto *state = static_cast<igmp_iter_state *>(seq->private_data);
	state->dev = nullptr;
	state->idev = nullptr;
	rcu_read_unlock();
}

int igmp_seq_show(seq_file_state *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
		return 0;
	}
	auto *im = static_cast<ipv4_mc_group *>(v);
	auto *state = static_cast<igmp_iter_state *>(seq->private_data);
	if (state->idev->mc_list == im) {
		static const char *const querier[] = {"V1", "V2", "V3"};
		seq_printf(seq, "%d\t%-10s: %5d %7s\n", state->dev->ifindex, state->dev->name,
			   static_cast<int>(state->idev->mc_count), querier[igmp_version(state->idev) - 1]);
	}
	long left = static_cast<long>(im->timer.expires - jiffies);
	unsigned long centi = im->timer_running && left > 0 ? static_cast<unsigned long>(left) * 100 / 250 : 0;
	seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->group, im->users, im->timer_running ? 1 : 0, centi,
		   im->reporter);
	return 0;
}

// ---- /proc/net/mcfilter ----

void mcf_unlock(mcf_iter_state *state)
{
	if (state->im) {
		spin_unlock(&state->im->lock);
		local_bh_enable();
		state->im = nullptr;
	}
}

// The first source at or after group im of the current device, walking on
// through the later devices; the group holding it stays locked.
ipv4_mc_source *mcf_scan(mcf_iter_state *state, ipv4_mc_group *im)
{
	for (;;) {
		for (; im; im = im->next) {
			local_bh_disable();
			spin_lock(&im->lock);
			if (im->sources) {
				state->im = im;
				return im->sources;
			}
			spin_unlock(&im->lock);
			local_bh_enable();
		}
		net_device *dev = state->dev ? next_device(&init_net, state->dev) : first_device(&init_net);
		for (; dev; dev = next_device(&init_net, dev)) {
			in_device *idev = __in_dev_get_rcu(dev);
			if (idev && idev->mc_list)
				break;
		}
		state->dev = dev;
		if (!dev) {
			state->idev = nullptr;
			return nullptr;
		}
		state->idev = __in_dev_get_rcu(dev);
		im = state->idev->mc_list;
	}
}

ipv4_mc_source *mcf_next(mcf_iter_state *state, ipv4_mc_source *psf)
{
	if (psf->next)
		return psf->next;
	ipv4_mc_group *im = state->im;
	mcf_unlock(state);
	return mcf_scan(state, im->next);
}

void *mcf_seq_start(seq_file_state *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	auto *state = static_cast<mcf_iter_state *>(seq->private_data);
	state->dev = nullptr;
	state->im = nullptr;
	ipv4_mc_source *psf = mcf_scan(state, nullptr);
	for (loff_t n = *pos - 1; psf && n > 0; n--)
		psf = mcf_next(state, psf);
	return psf;
}

void *mcf_seq_next(seq_file_state *seq, void *v, loff_t *pos)
{
	++*pos;
	auto *state = static_cast<mcf_iter_state *>(seq->private_data);
	if (v == SEQ_START_TOKEN) {
		state->dev = nullptr;
		state->im = nullptr;
		return mcf_scan(state, nullptr);
	}
	return mcf_next(state, static_cast<ipv4_mc_source *>(v));
}

void mcf_seq_stop(seq_file_state *seq, void *)
{
	auto *state = static_cast<mcf_iter_state *>(seq->private_data);
	mcf_unlock(state);
	state->dev = nullptr;
	state->idev = nullptr;
	rcu_read_unlock();
}

int mcf_seq_show(seq_file_state *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
		return 0;
	}
	auto *psf = static_cast<ipv4_mc_source *>(v);
	auto *state = static_cast<mcf_iter_state *>(seq->private_data);
	seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", state->dev->ifindex, state->dev->name,
		   net_to_host32(state->im->group), net_to_host32(psf->addr),
		   static_cast<unsigned long>(psf->count[MCAST_INCLUDE]),
		   static_cast<unsigned long>(psf->count[MCAST_EXCLUDE]));
	return 0;
}

const seq_iter_ops igmp_seq_ops = {
	.start = igmp_seq_start, .stop = igmp_seq_stop, .next = igmp_seq_next, .show = igmp_seq_show};
const seq_iter_ops mcf_seq_ops = {.start = mcf_seq_start, .stop = mcf_seq_stop, .next = mcf_seq_next, .show = mcf_seq_show};

}  // namespace

int igmp_groups_proc_open(inode_cache *inode, filp *file)
{
	return seq_open_net(inode, file, &igmp_seq_ops, sizeof(igmp_iter_state));
}
int igmp_mcfilter_proc_open(inode_cache *inode, filp *file)
{
	return seq_open_net(inode, file, &mcf_seq_ops, sizeof(mcf_iter_state));
}

namespace {

const file_ops igmp_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = igmp_groups_proc_open, .release = seq_release_net};
const file_ops mcf_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = igmp_mcfilter_proc_open, .release = seq_release_net};

void igmp_net_exit(net *ns)
{
	remove_proc_entry("mcfilter", ns->proc_dir);
	remove_proc_entry("igmp", ns->proc_dir);
	if (autojoin_sock) {
		sk_release_kernel(autojoin_sock);
		autojoin_sock = nullptr;
	}
}

pernet_ops igmp_net_ops = {.list = {}, .init = igmp_net_setup, .exit = igmp_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

int igmp_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
	return igmp_device_event(event, netdev_notifier_info_to_dev(ptr));
}

notifier_entry igmp_notifier = {.notifier_call = igmp_netdev_event, .next = nullptr, .priority = 0};

}  // namespace

int igmp_net_setup(net *ns)
{
	if (!proc_create("igmp", 0444, ns->proc_dir, &igmp_seq_fops))
		return -ENOMEM;
	if (!proc_create("mcfilter", 0444, ns->proc_dir, &mcf_seq_fops)) {
		remove_proc_entry("igmp", ns->proc_dir);
		return -ENOMEM;
	}
	int err = inet_ctl_sock_create(&autojoin_sock, 2, 1, 0, ns);
	if (err < 0) {
		pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
		remove_proc_entry("mcfilter", ns->proc_dir);
		remove_proc_entry("igmp", ns->proc_dir);
		return -ENOMEM;
	}
	return 0;
}

void igmp_init()
{
	if (register_pernet_subsys(&igmp_net_ops))
		return;
	if (register_netdevice_notifier(&igmp_notifier))
		unregister_pernet_subsys(&igmp_net_ops);
}

int ip_mc_autojoin_config(net *ns, bool join, const ipv4_ifaddr *ifa)
{
	sock *sk = autojoin_sock;
	if (!sk)
		return -ENODEV;  // IGMP has not started
	ip_mreqn mreq = {ifa->ifa_address, 0, ifa->ifa_dev->dev->ifindex};
	(void)ns;
	lock_sock(sk);
	int err = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	release_sock(sk);
	return err;
}

}  // namespace quarn
