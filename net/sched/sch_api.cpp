// The packet scheduler's per-namespace file /proc/net/psched: the clock
// figures traffic-control tools convert times with (nanoseconds per
// microsecond, per scheduler tick, the microsecond rate and the clock's
// rate from its one-tick resolution).
#include "errno.h"
#include "init.h"
#include "jiffies.h"
#include "net_namespace.h"
#include "printk.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "vfs.h"

namespace quarn {

namespace {

constexpr u32 NSEC_PER_USEC = 1000;
constexpr u32 PSCHED_TICK_NSEC = 64;
constexpr u32 NSEC_PER_SEC = 1000000000;
constexpr u32 CLOCK_RESOLUTION_NSEC = NSEC_PER_SEC / HZ;

int psched_show(seq_file_state *seq, void *)
{
	seq_printf(seq, "%08x %08x %08x %08x\n", NSEC_PER_USEC, PSCHED_TICK_NSEC, 1000000u,
		   NSEC_PER_SEC / CLOCK_RESOLUTION_NSEC);
	return 0;
}

int psched_open(inode_cache *inode, filp *file) { return single_open_net(inode, file, psched_show); }

const file_ops psched_fops = {.llseek = seq_lseek, .read = seq_read, .open = psched_open, .release = single_release_net};

int psched_net_init(net *ns) { return proc_create("psched", 0444, ns->proc_dir, &psched_fops) ? 0 : -ENOMEM; }
void psched_net_exit(net *ns) { remove_proc_entry("psched", ns->proc_dir); }

pernet_ops psched_net_ops = {
	.list = {},
	.init = psched_net_init,
	.exit = psched_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int pktsched_init()
{
	int err = register_pernet_subsys(&psched_net_ops);
	if (err)
		printk(KERN_ERR "pktsched_init: cannot initialize per netns operations\n");
	return err;
}

}  // namespace

subsys_initcall(pktsched_init);

}  // namespace quarn
