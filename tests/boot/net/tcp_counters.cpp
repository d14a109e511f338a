// The TCP fuzz kernel's window on TCP's global accounting, which the
// shipped kernel shows nowhere: /proc/tcp_counters, one line
//
//   memory N orphans N sockets N timewait N
//
// (tcp_memory_allocated in pages, tcp_orphan_count, tcp_sockets_allocated
// and the time-wait sockets whose timer is armed), so that the fuzz run can
// see the accounting come back to nothing once its connections are gone.
#include "errno.h"
#include "fs.h"
#include "vfs.h"
#include "init.h"
#include "net/inet_timewait_sock.h"
#include "net/tcp.h"
#include "proc_fs.h"
#include "seq_file.h"

namespace quarn {

namespace {

int tcp_counters_show(seq_file_state *m, void *)
{
	seq_printf(m, "memory %d orphans %d sockets %llu timewait %d\n", atomic_read(&tcp_memory_allocated),
		   tcp_orphan_count, static_cast<unsigned long long>(tcp_sockets_allocated),
		   atomic_read(&tcp_death_row.tw_count));
	return 0;
}

int tcp_counters_open(inode_cache *, filp *file) { return single_open(file, tcp_counters_show, nullptr); }

const file_ops tcp_counters_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_counters_open,
	.release = single_release,
};

int tcp_counters_init() { return proc_create("tcp_counters", 0444, nullptr, &tcp_counters_fops) ? 0 : -ENOMEM; }

}  // namespace

late_initcall(tcp_counters_init);

}  // namespace quarn
