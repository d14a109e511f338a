// The socket layer's services in the network host fixture (sock_env.h).
// Each is weak: a test binary of another layer may bring its own.
#include "../fs/host_first.h"

#include "sock_env.h"

#include <cstring>

#include "cred.h"
#include "ktime.h"
#include "module.h"
#include "net_namespace.h"
#include "net/scm.h"
#include "pid.h"
#include "sched.h"
#include "sched_clock.h"
#include "slab.h"
#include "sysctl.h"
#include "task.h"
#include "timer.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

#define FAKE __attribute__((weak))

using namespace quarn;

namespace {

bool all_capable = true;
cred_jar task_cred;
bool group_0 = true;
int wake_count;
int sleep_count;
long last_sleep_asked;
std::vector<int> sent_signals;

}  // namespace

namespace quarn {

FAKE user_namespace init_user_ns;
FAKE pid_namespace init_pid_ns;

// ---- User memory is host memory -------------------------------------------------------------
FAKE u32 get_addr_limit() { return KERNEL_ADDR_LIMIT; }
FAKE unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	std::memcpy(reinterpret_cast<void *>(to.addr), from, n);
	return 0;
}
FAKE unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
	std::memset(reinterpret_cast<void *>(to.addr), 0, n);
	return 0;
}
FAKE unsigned long __copy_from_user_inatomic(void *to, user_ptr<const void> from, unsigned long n)
{
	std::memcpy(to, reinterpret_cast<const void *>(from.addr), n);
	return 0;
}
FAKE int __get_user_1(u8 *value, uintptr_t addr)
{
	*value = *reinterpret_cast<const u8 *>(addr);
	return 0;
}
FAKE int __put_user_4(u32 value, uintptr_t addr)
{
	std::memcpy(reinterpret_cast<void *>(addr), &value, 4);
	return 0;
}
FAKE u32 csum_and_copy_from_user(user_ptr<const void> src, void *dst, int len, u32 sum, int *)
{
	std::memcpy(dst, reinterpret_cast<const void *>(src.addr), static_cast<size_t>(len));
	return csum_partial(dst, len, sum);
}
FAKE u32 csum_and_copy_to_user(const void *src, user_ptr<void> dst, int len, u32 sum, int *)
{
	std::memcpy(reinterpret_cast<void *>(dst.addr), src, static_cast<size_t>(len));
	return csum_partial(src, len, sum);
}
FAKE ssize_t iovec_copy_from_user_checked(int, user_ptr<const iovec> uvector, unsigned long nr_segs,
					  unsigned long fast_segs, iovec *fast_pointer, iovec **result)
{
	iovec *iov = nr_segs > fast_segs ? static_cast<iovec *>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL))
					 : fast_pointer;
	std::memcpy(iov, reinterpret_cast<const void *>(uvector.addr), nr_segs * sizeof(iovec));
	*result = iov;
	ssize_t total = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		total += static_cast<ssize_t>(iov[i].iov_len);
	return total;
}
FAKE int get_user_pages_fast(unsigned long, int, int, page **) { return -EFAULT; }
FAKE void pagefault_disable() {}
FAKE void pagefault_enable() {}

// ---- Processor registers the library's random seed reads -------------------------------------
FAKE u32 cp0_read_count() { return 0x1234; }
FAKE u32 cp0_read_prid() { return 0x1800a; }
FAKE u32 cp0_read_random() { return 7; }

// ---- Wait queues, sleeping, time ------------------------------------------------------------
FAKE void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
FAKE void __wake_up(waitqueue_head *, unsigned int, int, void *) { wake_count++; }
FAKE void __wake_up_sync_walk(waitqueue_head *, unsigned int, int, void *) { wake_count++; }
FAKE int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }
FAKE void prepare_to_wait(waitqueue_head *head, waitqueue_entry *entry, long)
{
	if (list_empty(&entry->task_list))
		list_add(&entry->task_list, &head->task_list);
}
FAKE void prepare_to_wait_exclusive(waitqueue_head *head, waitqueue_entry *entry, long)
{
	if (list_empty(&entry->task_list))
		list_add_tail(&entry->task_list, &head->task_list);
}
FAKE void finish_wait(waitqueue_head *, waitqueue_entry *entry)
{
	if (!list_empty(&entry->task_list))
		list_del_init(&entry->task_list);
}
FAKE long schedule_timeout(long timeout)
{
	sleep_count++;
	last_sleep_asked = timeout;
	return 0;
}
FAKE int __cond_resched_softirq() { return 0; }
FAKE u64 local_clock() { return static_cast<u64>(jiffies) * 4000000; }
FAKE u32 sched_clock_us() { return ns_to_us_low(local_clock()); }
FAKE timespec ns_to_timespec(s64 nsec) { return {static_cast<s32>(nsec / 1000000000), static_cast<s32>(nsec % 1000000000)}; }
FAKE timeval ns_to_timeval(s64 nsec)
{
	return {static_cast<s32>(nsec / 1000000000), static_cast<s32>(nsec % 1000000000 / 1000)};
}
FAKE unsigned long msecs_to_jiffies(unsigned int msecs) { return (msecs + 3) / 4; }
FAKE void init_timer_key(wheel_timer *timer, unsigned int, const char *, void *)
{
	std::memset(timer, 0, sizeof(*timer));
	INIT_LIST_HEAD(&timer->entry);
}
FAKE int mod_timer(wheel_timer *timer, unsigned long expires)
{
	bool pending = !list_empty(&timer->entry);
	timer->expires = expires;
	if (!pending)
		list_add(&timer->entry, &timer->entry);  // marks it pending: a self loop is not empty
	return pending;
}
FAKE int del_timer(wheel_timer *timer)
{
	bool pending = !list_empty(&timer->entry);
	INIT_LIST_HEAD(&timer->entry);
	return pending;
}
FAKE void set_timer_slack(wheel_timer *, int) {}

// ---- Credentials, processes, signals, modules -------------------------------------------------
const cred_jar *current_cred() { return &task_cred; }
FAKE bool in_egroup_p(u32 gid) { return gid == 0 && group_0; }
FAKE void __put_cred(cred_jar *) {}
FAKE bool ns_capable(user_namespace *, int) { return all_capable; }
FAKE bool file_ns_capable(const filp *, user_namespace *, int) { return all_capable; }
FAKE bool capable(int) { return all_capable; }
FAKE pid *find_get_pid(int) { return nullptr; }
FAKE void put_pid(pid *) {}
FAKE int pid_vnr(pid *) { return 0; }
FAKE pid_namespace *task_active_pid_ns(task_struct *) { return &init_pid_ns; }
FAKE int send_sig(int signal, task_struct *, int)
{
	sent_signals.push_back(signal);
	return 0;
}
FAKE bool try_module_get(module *) { return true; }
FAKE void module_put(module *) {}
FAKE void __module_get(module *) {}

// ---- The sysctl tree: tables are kept nowhere ---------------------------------------------------
FAKE sysctl_table_header *register_sysctl(const char *, sysctl_table_entry *)
{
	static sysctl_table_header header;
	return &header;
}
FAKE sysctl_table_header *sysctl_register_table_in_set(sysctl_table_set *set, const char *, sysctl_table_entry *table)
{
	auto *header = new sysctl_table_header{};
	header->set = set;
	header->ctl_table = table;
	return header;
}
FAKE void unregister_sysctl_table(sysctl_table_header *header) { delete header; }
FAKE void sysctl_set_init(sysctl_table_set *set, sysctl_table_root *, int (*is_seen)(sysctl_table_set *))
{
	std::memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
}
FAKE void sysctl_register_root_noop(sysctl_table_root *) {}

// ---- Files ------------------------------------------------------------------------------------
FAKE filp *fget_raw(unsigned int) { return nullptr; }
FAKE void fput(filp *) {}
FAKE filp *get_file(filp *file) { return file; }
FAKE int get_unused_fd_flags(int) { return -EMFILE; }
FAKE void put_unused_fd(unsigned int) {}
FAKE void fd_install(unsigned int, filp *) {}
FAKE int file_owner_send_sigurg(fown_record *) { return 0; }

// ---- The file-level socket layer (socket.cpp is not in the fixture) ---------------------------------
FAKE inode_cache *SOCK_INODE(socket *) { return nullptr; }
FAKE void sk_wake_async(sock *, int, int) {}
FAKE int sock_wake_async(socket *, int, int) { return -1; }
FAKE void sock_release(socket *) {}
FAKE int kernel_sendmsg(socket *, kernel_msghdr *, kvec *, size_t, size_t len) { return static_cast<int>(len); }
FAKE void sock_recv_timestamp(kernel_msghdr *, sock *sk, skbuff *skb) { sk->last_stamp = skb->timestamp; }

// ---- Socket filters (filter.cpp and the BPF interpreter are not in the fixture): none ----------
FAKE int sk_filter(sock *, skbuff *) { return 0; }
FAKE bool socket_filter_charge(sock *, socket_filter *) { return false; }
FAKE void socket_filter_uncharge(sock *, socket_filter *) {}

// ---- IPv4 sockets, not linked here: none keeps multicast from looping back ---------------
FAKE bool inet_sk_mc_loop(const sock *) { return true; }

}  // namespace quarn

namespace sock_env {

proto plain_proto = [] {
	proto p = {};
	p.object_size = sizeof(sock);
	std::strcpy(p.name, "PLAIN");
	return p;
}();

sock *make_sock(proto *prot, socket *so)
{
	sock *sk = sk_alloc(&init_net, 40, GFP_KERNEL, prot ? prot : &plain_proto);
	sock_init_data(so, sk);
	return sk;
}

void reset()
{
	all_capable = true;
	task_cred = {};
	group_0 = true;
	wake_count = 0;
	sleep_count = 0;
	sent_signals.clear();
	set_signal_pending(false);
	get_current()->group_leader = get_current();
}

void set_capable(bool all) { all_capable = all; }

void set_identity(unsigned int euid, bool in_group_0)
{
	task_cred.euid = euid;
	group_0 = in_group_0;
}

void set_signal_pending(bool pending)
{
	thread_stack_info *ti = current_thread_info();
	if (pending)
		ti->flags |= 1u << TIF_SIGPENDING;
	else
		ti->flags &= ~(1u << TIF_SIGPENDING);
}

std::vector<int> &signals_sent() { return sent_signals; }
int wakeups() { return wake_count; }
int sleeps() { return sleep_count; }
long last_sleep() { return last_sleep_asked; }

socket *make_socket(int type)
{
	auto *so = new socket{};
	so->wq = new socket_wait_queue{};
	init_waitqueue_head(&so->wq->wait);
	so->state = SS_UNCONNECTED;
	so->type = static_cast<s16>(type);
	return so;
}

void free_socket(socket *so)
{
	delete so->wq;
	delete so;
}

}  // namespace sock_env
