// Socket files: sockfs and its inodes, the family table, socket creation
// and release, the file operations of a socket file, the generic send and
// receive entries, the kernel's socket helpers, asynchronous notification
// and the receive control messages every family shares. The system calls
// are in socket_calls.cpp.
#include "net/socket.h"

#include "bitops.h"
#include "cred.h"
#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "irqflags.h"
#include "kmod.h"
#include "ktime.h"
#include "libfs.h"
#include "module.h"
#include "mutex.h"
#include "net/netdevice.h"
#include "net/scm.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "nsproxy.h"
#include "poll.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "splice.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "vfs.h"

namespace quarn {

// Keeps each socket and its inode in one slab object of a pseudo filesystem, and a socket file
// stores the socket in private_data so that the file operations reach the protocol through
// so->call_ops. Creation finds the family in an RCU-read table, loads its module if the slot is
// empty, lets its create fill in call_ops and ends holding a reference on the module behind those
// operations; sock_release gives it back. The kernel_* helpers call the same operations for
// in-kernel users, some with the address limit raised. sock_init_boot must have mounted the
// filesystem before a socket can be allocated.
int network_sysctl_init();

namespace {

constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;
constexpr char SOCKPROTONAME[] = "system.sockprotoname";
// The length leaves out the terminator: 20 characters here, so sockfs_list_xattr adds one and
// reports 21.
constexpr size_t SOCKPROTONAME_LEN = sizeof(SOCKPROTONAME) - 1;

// The socket record first, then the inode: each is a fixed distance from
// the other.
struct socket_inode {
	socket so;
	inode_cache vfs_inode;
};

kmem_cache *sock_inode_cachep;
vfs_mount *sock_mnt;

// Indexed by family number, which must be checked against NPROTO first. A slot is stored with
// release and loaded with acquire, so a reader that sees the pointer also sees the record behind
// it filled in.
const socket_family *socket_family_table[NPROTO];
// Writers of the family table mask interrupts; readers use RCU.
int socket_count;

// Null until a driver supplies one through its setter. Each hook is changed and called under its
// own mutex.
int (*bridge_ioctl_handler)(net *, unsigned int, user_ptr<void>);
int (*vlan_ioctl_handler)(net *, user_ptr<void>);
int (*dlci_ioctl_handler)(unsigned int, user_ptr<void>);
DEFINE_MUTEX(bridge_ioctl_mutex);
DEFINE_MUTEX(vlan_ioctl_mutex);
DEFINE_MUTEX(dlci_ioctl_mutex);

// ---- sockfs ---------------------------------------------------------------------------------------

inode_cache *sockfs_alloc_inode(super_block *)
{
	auto *ei = static_cast<socket_inode *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	// Allocated apart from the socket so that the two can be freed at different times.
	auto *wq = static_cast<socket_wait_queue *>(kmalloc(sizeof(socket_wait_queue), GFP_KERNEL));
	if (!wq) {
		kmem_cache_free(sock_inode_cachep, ei);
		return nullptr;
	}
	init_waitqueue_head(&wq->wait);
	wq->async_list = nullptr;
	ei->so.wq = wq;
	// The slab constructor prepares just the inode part, so the socket fields are reset on each
	// allocation; a reused object would otherwise show its last owner's values.
	ei->so.state = SS_UNCONNECTED;
	ei->so.flags = 0;
	// Null call_ops marks a socket that no protocol has taken yet: sock_release then skips the
	// protocol's release and the module reference.
	ei->so.call_ops = nullptr;
	ei->so.sk = nullptr;
	ei->so.file = nullptr;
	return &ei->vfs_inode;
}

void socket_wait_queue_free_rcu(rcu_head *head)
{
	// Steps back from the embedded rcu head to the start of the allocation, which is the address
	// kfree needs.
	kfree(reinterpret_cast<char *>(head) - offsetof(socket_wait_queue, rcu));
}

// Wake-up code may still reach the wait queue through a sock under RCU:
// it goes a grace period after the inode.
void sockfs_free_inode(inode_cache *inode)
{
	socket_inode *ei = container_of(inode, &socket_inode::vfs_inode);
	// The wait queue's address is read out of the object before the next line frees that object.
	call_rcu(&ei->so.wq->rcu, socket_wait_queue_free_rcu);
	kmem_cache_free(sock_inode_cachep, ei);
}

// Slab constructor: it runs when an object is first set up, not on every allocation, so it may
// cover only state that survives a free and reuse.
void sock_inode_init_once(void *object) { inode_init_once(&static_cast<socket_inode *>(object)->vfs_inode); }

const super_block_ops sockfs_ops = {
	.inode_alloc = sockfs_alloc_inode,
	.destroy_inode = sockfs_free_inode,
	.statfs = simple_statfs,
};

// Builds the displayed name on demand from the inode number, for example socket:[1234] for inode
// 1234. The dentry's stored name is a different one, the protocol's.
char *sockfs_dname(dentry *entry, char *buffer, int buflen)
{
	return dentry_name_from_format(entry, buffer, buflen, "socket:[%lu]", entry->inode->ino);
}

const dentry_ops sockfs_dentry_ops = {
	.dname = sockfs_dname,
};

// Returns the dentry's stored name, terminator included. A null value asks for the size alone: for
// the name TCP the answer is 4, and a buffer of 3 bytes gets -ERANGE.
ssize_t sockfs_get_xattr(dentry *entry, const char *name, void *value, size_t size)
{
	if (strncmp(name, SOCKPROTONAME, SOCKPROTONAME_LEN) != 0)
		return -ENODATA;
	size_t len = strlen(entry->name) + 1;
	if (value) {
		if (len > size)
			return -ERANGE;
		memcpy(value, entry->name, len);
	}
	return static_cast<ssize_t>(len);
}

// Follows the same convention for sizes: a null list returns the bytes needed, and a shorter
// buffer gets -ERANGE with nothing copied.
ssize_t sockfs_list_xattr(dentry *, char *list, size_t size)
{
	size_t len = SOCKPROTONAME_LEN + 1;
	if (list) {
		if (size < len)
			return -ERANGE;
		memcpy(list, SOCKPROTONAME, len);
	}
	return static_cast<ssize_t>(len);
}

const inode_ops sockfs_inode_ops = {
	.getxattr = sockfs_get_xattr,
	.listxattr = sockfs_list_xattr,
};

dentry *sockfs_mount_super(fs_type_entry *type, int, const char *, void *)
{
	return mount_pseudo(type, "socket:", &sockfs_ops, &sockfs_dentry_ops, SOCKFS_MAGIC);
}

fs_type_entry sock_fs_type = {
	.name = "sockfs",
	.mount = sockfs_mount_super,
	.kill_sb = kill_anon_super,
};

// ---- File operations -----------------------------------------------------------------------------

// The message of a read or write on the socket's file: its iterator and
// the file's blocking mode, nothing else. Field by field: a cleared
// record is a call into the fill engine in the freestanding kernel, on
// every read and write.
kernel_msghdr file_message(const filp *file, const io_vector_iterator *iter)
{
	kernel_msghdr msg;
	msg.name = nullptr;
	msg.name_len = 0;
	msg.iter = *iter;
	msg.control = nullptr;
	msg.control_len = 0;
	// Read anew for each message, because O_NONBLOCK can be switched on an open file.
	msg.flags = file->flags & O_NONBLOCK ? MSG_DONTWAIT : 0;
	msg.async_req = nullptr;
	return msg;
}

// The file's iterator where the message's left it. Its kind is not
// copied: no move along an iterator changes it, and the message's was
// taken from the file's (two instructions of every read and write).
inline void file_iter_update(io_vector_iterator *iter, const kernel_msghdr *msg)
{
	iter->iov_offset = msg->iter.iov_offset;
	iter->count = msg->iter.count;
	iter->iov = msg->iter.iov;
	iter->nr_segs = msg->iter.nr_segs;
}

ssize_t sock_file_read_iter(kernel_io_block *iocb, io_vector_iterator *to)
{
	filp *file = iocb->ki_filp;
	socket *so = static_cast<socket *>(file->private_data);
	// A socket has no file position, so a read at any offset but zero is refused.
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	// An empty read returns at once, without waiting and without taking a datagram off the queue.
	if (!iov_iter_count(to))
		return 0;
	kernel_msghdr msg = file_message(file, to);
	int res = sock_recvmsg(so, &msg, iov_iter_count(to), static_cast<int>(msg.flags));
	// The message worked on a copy of the iterator. Without this step the caller would not see how
	// far the transfer got.
	file_iter_update(to, &msg);
	return res;
}

ssize_t sock_file_write_iter(kernel_io_block *iocb, io_vector_iterator *from)
{
	filp *file = iocb->ki_filp;
	socket *so = static_cast<socket *>(file->private_data);
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	kernel_msghdr msg = file_message(file, from);
	// On a sequenced-packet socket one write is one record, and a write has no flags argument in
	// which the caller could mark its end.
	if (so->type == SOCK_SEQPACKET)
		msg.flags |= MSG_EOR;
	int res = sock_sendmsg(so, &msg);
	file_iter_update(from, &msg);
	return res;
}

unsigned int sock_file_poll(filp *file, poll_wait_table *table)
{
	socket *so = static_cast<socket *>(file->private_data);
	unsigned int busy_flag = 0;
	// The result offers the busy-loop bit whenever the socket can spin, but spinning happens here
	// only if the caller asked for it in its key. It comes before the protocol's poll, so that
	// data it brings in can show in the mask.
	if (so->sk && sk_can_busy_loop(so->sk)) {
		busy_flag = POLL_BUSY_LOOP;
		if (table && (table->key & POLL_BUSY_LOOP))
			sk_busy_loop(so->sk, 1);
	}
	return busy_flag | so->call_ops->poll(file, so, table);
}

long sock_file_ioctl(filp *file, unsigned int cmd, unsigned long arg);

int sock_file_mmap(filp *file, vm_area_struct *vma)
{
	socket *so = static_cast<socket *>(file->private_data);
	return so->call_ops->mmap(file, so, vma);
}

// Runs when the last reference to the file goes. so->file is still set at that point, which tells
// sock_release to leave the inode to the file's teardown.
int sock_file_release(inode_cache *, filp *file)
{
	sock_release(static_cast<socket *>(file->private_data));
	return 0;
}

int sock_file_fasync(int fd, filp *file, int on)
{
	socket *so = static_cast<socket *>(file->private_data);
	sock *sk = so->sk;
	if (!sk)
		return -EINVAL;
	// The flag is a stored answer to whether the list has entries, and sk_wake_async relies on it.
	// The sock's lock keeps list and flag in step when two calls overlap.
	lock_sock(sk);
	socket_wait_queue *wq = so->wq;
	fasync_helper(fd, file, on, &wq->async_list);
	if (!wq->async_list)
		sock_reset_flag(sk, SOCK_ASYNC_NOTIFY);
	else
		sock_set_flag(sk, SOCK_ASYNC_NOTIFY);
	release_sock(sk);
	return 0;
}

ssize_t sock_file_sendpage(filp *file, page *pg, int offset, size_t size, loff_t *, int more)
{
	socket *so = static_cast<socket *>(file->private_data);
	int flags = (file->flags & O_NONBLOCK) ? static_cast<int>(MSG_DONTWAIT) : 0;
	// more already holds message flags, so it is merged as it stands with the blocking mode.
	flags |= more;
	return kernel_sendpage(so, pg, offset, size, flags);
}

ssize_t sock_file_splice_read(filp *file, loff_t *pos, void *pipe, size_t len, unsigned int flags)
{
	socket *so = static_cast<socket *>(file->private_data);
	// Splice reading has no generic fallback, unlike kernel_sendpage: a protocol without the
	// operation gives -EINVAL.
	if (!so->call_ops->splice_read)
		return -EINVAL;
	return so->call_ops->splice_read(so, pos, pipe, len, flags);
}

// The address of this table also identifies socket files: sock_from_file compares a file's ops
// with it, so a socket file given another table would no longer be recognised.
const file_ops socket_file_ops = {
	.llseek = no_llseek,
	.read_iter = sock_file_read_iter,
	.write_iter = sock_file_write_iter,
	.poll = sock_file_poll,
	.ioctl = sock_file_ioctl,
	.mmap = sock_file_mmap,
	.release = sock_file_release,
	.fasync = sock_file_fasync,
	.sendpage = sock_file_sendpage,
	.splice_write = generic_splice_sendpage,
	.splice_read = sock_file_splice_read,
};

// A hook of a driver that may come as a module: ask for the module when
// the hook is empty, then call it under its mutex.
template <typename Call>
int call_ioctl_hook(mutex *lock, bool empty, const char *module_name, Call call)
{
	// empty was read without the mutex and only decides whether to load; the call tests the hook
	// again under the mutex. Loading must come before locking: a module that sets its hook while
	// starting takes the same mutex, and waiting for it with the mutex held would deadlock.
	if (empty)
		__request_module(true, "%s", module_name);
	mutex_lock(lock);
	int err = call();
	mutex_unlock(lock);
	return err;
}

}  // namespace

socket *sockfs_alloc_socket()
{
	// The inode brings its socket along in the same object, already reset by sockfs_alloc_inode.
	// The caller still has to set the type and arrange for call_ops, and must end with
	// sock_release or hand the socket to a file.
	inode_cache *inode = inode_alloc_unlisted(sock_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	socket *so = SOCKET_I(inode);
	inode->ino = get_next_ino();
	inode->mode = S_IFSOCK | S_IRWXUGO;
	inode->uid = current_fsuid();
	inode->gid = current_fsgid();
	inode->ops = &sockfs_inode_ops;
	// Masked so that an interrupt cannot fall between the load and the store of the count;
	// sock_release lowers it the same way.
	unsigned long flags = arch_local_irq_save();
	socket_count++;
	arch_local_irq_restore(flags);
	return so;
}

// Both conversions are plain address arithmetic inside socket_inode, so they hold only for a
// socket that lives in sockfs, not for one flagged SOCKET_NOT_SOCKFS.
socket *SOCKET_I(inode_cache *inode) { return &container_of(inode, &socket_inode::vfs_inode)->so; }
inode_cache *SOCK_INODE(socket *so) { return &container_of(so, &socket_inode::so)->vfs_inode; }

// A momentary figure: the relaxed load orders nothing, and the count may have changed by the time
// it is used.
int sockets_in_use() { return __atomic_load_n(&socket_count, __ATOMIC_RELAXED); }

// ---- Files ---------------------------------------------------------------------------------------

filp *sock_alloc_file(socket *so, int flags, const char *dname)
{
	// The name chosen here becomes the dentry's name, the one sockfs_get_xattr hands out.
	if (!dname)
		dname = so->sk ? so->sk->cur_proto->name : "";
	name_record name = {0, static_cast<u32>(strlen(dname)), dname};
	vfs_path path;
	path.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
	if (!path.dentry)
		return static_cast<filp *>(ERR_PTR(-ENOMEM));
	// The path now holds a reference on both mount and dentry. The file takes them over on
	// success; on failure path_put drops them.
	path.mnt = mntget(sock_mnt);
	// Hands the inode reference to the dentry, so dropping the dentry would drop the inode too.
	// That is why the failure path below takes an extra one first.
	d_instantiate(path.dentry, SOCK_INODE(so));
	filp *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &socket_file_ops);
	if (IS_ERR(file)) {
		// The inode stays for the caller, which releases the socket.
		ihold(path.dentry->inode);
		path_put(&path);
		return file;
	}
	// Set on success only: sock_release tells from this field whether it must drop the inode
	// itself.
	so->file = file;
	file->flags = O_RDWR | (flags & O_NONBLOCK);
	file->private_data = so;
	return file;
}

socket *sock_from_file(filp *file, int *err)
{
	// Takes no reference, so the socket is good only as long as the caller holds the file. *err is
	// written on failure alone.
	if (file->ops == &socket_file_ops)
		return static_cast<socket *>(file->private_data);
	*err = -ENOTSOCK;
	return nullptr;
}

socket *sockfd_lookup(int fd, int *err)
{
	// On success this file reference passes to the caller, who must drop it when done with the
	// socket; on failure it is dropped before returning.
	filp *file = fget(static_cast<unsigned int>(fd));
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	socket *so = sock_from_file(file, err);
	if (!so)
		fput(file);
	return so;
}

// ---- Families ------------------------------------------------------------------------------------

int sock_register(const socket_family *ops)
{
	if (ops->family >= NPROTO) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	int err;
	unsigned long flags = arch_local_irq_save();
	// Test and store share one masked section. The first family registered under a number keeps
	// it, and a later one gets -EEXIST.
	if (socket_family_table[ops->family]) {
		err = -EEXIST;
	} else {
		__atomic_store_n(&socket_family_table[ops->family], ops, __ATOMIC_RELEASE);
		err = 0;
	}
	arch_local_irq_restore(flags);
	pr_info("NET: Registered protocol family %d\n", ops->family);
	return err;
}

void sock_unregister(int family)
{
	if (family < 0 || family >= NPROTO)
		return;
	unsigned long flags = arch_local_irq_save();
	__atomic_store_n(&socket_family_table[family], nullptr, __ATOMIC_RELEASE);
	arch_local_irq_restore(flags);
	// A creator may have loaded the pointer just before the slot was cleared. The grace period
	// lets it either pin the module or give up, so the record can go away once this returns.
	synchronize_rcu();
	pr_info("NET: Unregistered protocol family %d\n", family);
}

// ---- Creation and release --------------------------------------------------------------------------

int __sock_create(net *ns, int family, int type, int protocol, socket **res, int kern)
{
	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	// An old spelling of packet sockets: the family is rewritten before the table is consulted,
	// and the static flag keeps the notice from repeating.
	if (family == AF_INET && type == SOCK_PACKET) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", get_current()->comm);
		}
		family = AF_PACKET;
	}
	socket *so = sockfs_alloc_socket();
	if (!so) {
		net_warn_ratelimited("socket: no more sockets\n");
		return -ENFILE;
	}
	so->type = static_cast<s16>(type);

	// Loading a module sleeps, which RCU readers must not do, so the slot is probed here and read
	// again below. The result of the request is not needed: a slot that is still empty ends in
	// -EAFNOSUPPORT. For family 10 the module asked for is net-pf-10.
	if (!__atomic_load_n(&socket_family_table[family], __ATOMIC_ACQUIRE))
		__request_module(true, "net-pf-%d", family);

	rcu_read_lock();
	const socket_family *pf = __atomic_load_n(&socket_family_table[family], __ATOMIC_ACQUIRE);
	int err = -EAFNOSUPPORT;
	// The reference has to be taken while RCU still holds back sock_unregister; otherwise the
	// module could unload between the lookup and the call of its create.
	if (!pf || !try_module_get(pf->owner)) {
		rcu_read_unlock();
		goto out_release;
	}
	// The family's module is pinned: its create may sleep.
	rcu_read_unlock();

	err = pf->create(ns, so, protocol, kern);
	if (err < 0)
		goto out_module_put;
	// Two references with different lifetimes: the one on the owner of the operations lasts as
	// long as the socket, while the family's is needed just for the create call. The owners can be
	// different modules.
	if (!try_module_get(so->call_ops->owner)) {
		err = -EAFNOSUPPORT;
		goto out_module_put;
	}
	module_put(pf->owner);
	*res = so;
	return 0;

out_module_put:
	// With call_ops cleared, sock_release neither calls into the protocol nor puts a module
	// reference that was not taken.
	so->call_ops = nullptr;
	module_put(pf->owner);
out_release:
	sock_release(so);
	return err;
}

int sock_create(int family, int type, int protocol, socket **res)
{
	nsproxy *proxy = get_current()->nsproxy;
	// The caller's network namespace, or init_net when the task has none.
	net *ns = proxy && proxy->net_ns ? proxy->net_ns : &init_net;
	return __sock_create(ns, family, type, protocol, res, 0);
}

int sock_create_kern(int family, int type, int protocol, socket **res)
{
	// Uses init_net whatever namespace the current task is in, and passes 1 for kern where
	// sock_create passes 0.
	return __sock_create(&init_net, family, type, protocol, res, 1);
}

int sock_create_lite(int, int type, int, socket **res)
{
	// Family and protocol are ignored and call_ops stays null, so the caller has to supply the
	// operations and a module reference, as kernel_accept does.
	socket *so = sockfs_alloc_socket();
	*res = so;
	if (!so)
		return -ENOMEM;
	so->type = static_cast<s16>(type);
	return 0;
}

void sock_release(socket *so)
{
	if (so->call_ops) {
		// The owner is saved because call_ops is cleared before the put. The module reference goes
		// last, since the release function may live in that module.
		module *owner = so->call_ops->owner;
		so->call_ops->release(so);
		so->call_ops = nullptr;
		module_put(owner);
	}
	if (so->wq->async_list)
		pr_err("%s: fasync list not empty!\n", "sock_release");
	// Such a socket was not counted by sockfs_alloc_socket and has no inode around it, so the
	// steps below do not apply.
	if (test_bit(SOCKET_NOT_SOCKFS, &so->flags))
		return;
	unsigned long flags = arch_local_irq_save();
	socket_count--;
	arch_local_irq_restore(flags);
	// Without a file the inode reference is still the socket's own and is dropped here. Kernel
	// sockets and creations that failed before getting a file end this way.
	if (!so->file) {
		iput(SOCK_INODE(so));
		return;
	}
	// The file's own release is under way and drops the inode.
	so->file = nullptr;
}

// ---- Sending and receiving -----------------------------------------------------------------------

int sock_sendmsg(socket *so, kernel_msghdr *msg)
{
	// The length is taken from the iterator itself, so the two cannot disagree.
	return so->call_ops->sendmsg(so, msg, iov_iter_count(&msg->iter));
}

int sock_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags)
{
	return so->call_ops->recvmsg(so, msg, size, flags);
}

int kernel_sendmsg(socket *so, kernel_msghdr *msg, kvec *vec, size_t num, size_t len)
{
	// ITER_KVEC marks the vectors as kernel memory for the copy routines.
	iov_iter_kvec(&msg->iter, WRITE | ITER_KVEC, vec, num, len);
	return sock_sendmsg(so, msg);
}

int kernel_recvmsg(socket *so, kernel_msghdr *msg, kvec *vec, size_t num, size_t len, int flags)
{
	iov_iter_kvec(&msg->iter, READ | ITER_KVEC, vec, num, len);
	// The vectors are kernel memory already; the raised limit is for other pointers in the
	// message, such as control data, that can pass through the user-copy routines.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	int result = sock_recvmsg(so, msg, len, flags);
	set_addr_limit(old);
	return result;
}

int kernel_bind(socket *so, void *addr, int addrlen) { return so->call_ops->bind(so, addr, addrlen); }

int kernel_listen(socket *so, int backlog) { return so->call_ops->listen(so, backlog); }

int kernel_accept(socket *so, socket **newsock, int flags)
{
	sock *sk = so->sk;
	// The new socket has no operations yet, so if accept fails sock_release frees it without
	// touching the protocol or a module reference. Both are added after accept has succeeded.
	int err = sock_create_lite(sk->family, so->type, sk->protocol, newsock);
	if (err < 0)
		goto done;
	err = so->call_ops->accept(so, *newsock, flags);
	if (err < 0) {
		sock_release(*newsock);
		*newsock = nullptr;
		goto done;
	}
	(*newsock)->call_ops = so->call_ops;
	__module_get((*newsock)->call_ops->owner);
done:
	return err;
}

int kernel_connect(socket *so, void *addr, int addrlen, int flags)
{
	return so->call_ops->connect(so, addr, addrlen, flags);
}

// The last argument selects the end: 0 for the socket's own address, 1 for the peer's.
int kernel_getsockname(socket *so, void *addr, int *addrlen) { return so->call_ops->getname(so, addr, addrlen, 0); }

int kernel_getpeername(socket *so, void *addr, int *addrlen) { return so->call_ops->getname(so, addr, addrlen, 1); }

int kernel_getsockopt(socket *so, int level, int optname, char *optval, int *optlen)
{
	// The kernel pointers below are dressed as user pointers, and the copy routines would reject
	// them under the normal limit. The old limit has to be restored before returning, or the task
	// would keep the wider one.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	user_ptr<void> uval(reinterpret_cast<uintptr_t>(optval));
	user_ptr<int> ulen(reinterpret_cast<uintptr_t>(optlen));
	int err = level == SOL_SOCKET ? sock_get_option(so, level, optname, uval, ulen)
				      : so->call_ops->getsockopt(so, level, optname, uval, ulen);
	set_addr_limit(old);
	return err;
}

int kernel_setsockopt(socket *so, int level, int optname, char *optval, unsigned int optlen)
{
	// The same arrangement as in kernel_getsockopt, except that the length is passed by value.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	user_ptr<const void> uval(reinterpret_cast<uintptr_t>(optval));
	int err = level == SOL_SOCKET ? sock_setsockopt(so, level, optname, uval, optlen)
				      : so->call_ops->setsockopt(so, level, optname, uval, optlen);
	set_addr_limit(old);
	return err;
}

int kernel_sendpage(socket *so, page *pg, int offset, size_t size, int flags)
{
	// A protocol may leave sendpage null; the generic routine then stands in.
	if (so->call_ops->sendpage)
		return static_cast<int>(so->call_ops->sendpage(so, pg, offset, size, flags));
	return static_cast<int>(sock_no_sendpage(so, pg, offset, size, flags));
}

int kernel_sock_ioctl(socket *so, int cmd, unsigned long arg)
{
	// arg may be a kernel address that the protocol reads with user-copy routines.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	int err = so->call_ops->ioctl(so, static_cast<unsigned int>(cmd), arg);
	set_addr_limit(old);
	return err;
}

int kernel_sock_shutdown(socket *so, int how) { return so->call_ops->shutdown(so, how); }

// ---- Ioctls ---------------------------------------------------------------------------------------

void brioctl_set(int (*hook)(net *, unsigned int, user_ptr<void>))
{
	// Null removes the hook. Since calls run under the same mutex, the setter waits for one in
	// progress, so the old hook is no longer running when this returns.
	mutex_lock(&bridge_ioctl_mutex);
	bridge_ioctl_handler = hook;
	mutex_unlock(&bridge_ioctl_mutex);
}

void vlan_ioctl_set(int (*hook)(net *, user_ptr<void>))
{
	mutex_lock(&vlan_ioctl_mutex);
	vlan_ioctl_handler = hook;
	mutex_unlock(&vlan_ioctl_mutex);
}

void dlci_ioctl_set(int (*hook)(unsigned int, user_ptr<void>))
{
	mutex_lock(&dlci_ioctl_mutex);
	dlci_ioctl_handler = hook;
	mutex_unlock(&dlci_ioctl_mutex);
}

namespace {

constexpr unsigned int FIOSETOWN = 0x8004667C;
constexpr unsigned int SIOCSPGRP = 0x80047308;
constexpr unsigned int FIOGETOWN = 0x4004667B;
constexpr unsigned int SIOCGPGRP = 0x40047309;
constexpr unsigned int SIOCGIFBR = 0x8940;
constexpr unsigned int SIOCSIFBR = 0x8941;
constexpr unsigned int SIOCBRADDBR = 0x89A0;
constexpr unsigned int SIOCBRDELBR = 0x89A1;
constexpr unsigned int SIOCGIFVLAN = 0x8982;
constexpr unsigned int SIOCSIFVLAN = 0x8983;
constexpr unsigned int SIOCADDDLCI = 0x8980;
constexpr unsigned int SIOCDELDLCI = 0x8981;
constexpr unsigned int SIOCDEVPRIVATE = 0x89F0;
constexpr unsigned int SIOCIWFIRST = 0x8B00;

long sock_file_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	socket *so = static_cast<socket *>(file->private_data);
	user_ptr<void> argp(arg);
	// Two ranges go to the devices without asking the protocol: the 16 codes 0x89F0 to 0x89FF and
	// the 256 codes 0x8B00 to 0x8BFF.
	if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || (cmd >= SIOCIWFIRST && cmd <= SIOCIWFIRST + 0xFF))
		return netdev_dispatch_ioctl(&init_net, cmd, argp);
	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP: {
		int pid;
		if (get_user(pid, argp.cast<const int>()))
			return -EFAULT;
		return f_setown(file, pid, 1);
	}
	case FIOGETOWN:
	case SIOCGPGRP:
		return put_user(file_get_owner_pid(file), argp.cast<int>()) ? -EFAULT : 0;
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		// If the hook is still empty after the attempt to load the module, the answer is -ENOPKG.
		return call_ioctl_hook(&bridge_ioctl_mutex, !bridge_ioctl_handler, "bridge", [&] {
			return bridge_ioctl_handler ? bridge_ioctl_handler(&init_net, cmd, argp) : -ENOPKG;
		});
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
		return call_ioctl_hook(&vlan_ioctl_mutex, !vlan_ioctl_handler, "8021q", [&] {
			return vlan_ioctl_handler ? vlan_ioctl_handler(&init_net, argp) : -ENOPKG;
		});
	case SIOCADDDLCI:
	case SIOCDELDLCI:
		return call_ioctl_hook(&dlci_ioctl_mutex, !dlci_ioctl_handler, "dlci", [&] {
			return dlci_ioctl_handler ? dlci_ioctl_handler(cmd, argp) : -ENOPKG;
		});
	default: {
		int err = so->call_ops->ioctl(so, cmd, arg);
		// This code means the protocol does not know the command, so the devices get a try and
		// their answer is returned. Any other result of the protocol is final.
		if (err == -ENOIOCTLCMD)
			err = netdev_dispatch_ioctl(&init_net, cmd, argp);
		return err;
	}
	}
}

}  // namespace

// ---- Asynchronous notification -------------------------------------------------------------------

int sock_wake_async(socket *so, int how, int band)
{
	if (!so)
		return -1;
	// sockfs_free_inode lets a grace period pass before freeing the wait queue, so it stays valid
	// while its list is walked here.
	rcu_read_lock();
	socket_wait_queue *wq = __atomic_load_n(&so->wq, __ATOMIC_RELAXED);
	if (!wq || !wq->async_list) {
		rcu_read_unlock();
		return -1;
	}
	switch (how) {
	case SOCK_WAKE_WAITD:
		// While this bit is set the signal is left out. The bit is only tested here, not cleared.
		if (test_bit(SOCKET_ASYNC_WANT_DATA, &so->flags))
			break;
		kill_fasync(&wq->async_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		// Testing and clearing in one step ties one signal to one request: later space events stay
		// quiet until the bit is set again.
		if (!test_and_clear_bit(SOCKET_ASYNC_WANT_SPACE, &so->flags))
			break;
		kill_fasync(&wq->async_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&wq->async_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->async_list, SIGURG, band);
		break;
	}
	rcu_read_unlock();
	return 0;
}

void sk_wake_async(sock *sk, int how, int band)
{
	// The flag kept by sock_file_fasync spares a sock without listeners the RCU section and the
	// list check.
	if (sock_flag(sk, SOCK_ASYNC_NOTIFY))
		sock_wake_async(sk->owner_socket, how, band);
}

// ---- Time stamps and receive control messages -------------------------------------------------------

u8 __sock_tx_timestamp(const sock *sk, u8 *tx_flags)
{
	// Adds to the bits already present, then both stores and returns the result. Starting from 0
	// with the hardware and ACK options on, it gives SKBTX_HW_TSTAMP | SKBTX_ACK_TSTAMP.
	u8 flags = *tx_flags;
	if (sk->ts_flags & SOF_TIMESTAMPING_TX_HARDWARE)
		flags |= SKBTX_HW_TSTAMP;
	if (sk->ts_flags & SOF_TIMESTAMPING_TX_SOFTWARE)
		flags |= SKBTX_SW_TSTAMP;
	if (sk->ts_flags & SOF_TIMESTAMPING_TX_SCHED)
		flags |= SKBTX_SCHED_TSTAMP;
	if (sk->ts_flags & SOF_TIMESTAMPING_TX_ACK)
		flags |= SKBTX_ACK_TSTAMP;
	*tx_flags = flags;
	return flags;
}

void __sock_recv_timestamp(kernel_msghdr *msg, sock *sk, skbuff *skb)
{
	bool want = sock_flag(sk, SOCK_RCV_TIMESTAMP);
	// A buffer that was not stamped earlier gets the present time, so a reader that asked for
	// stamps still receives one.
	if (want && !skb->timestamp)
		skb->timestamp = ktime_get_real();
	if (want) {
		// The same stamp in one of two units: 1500000000 ns becomes 1 s and 500000 us, or 1 s and
		// 500000000 ns.
		if (!sock_flag(sk, SOCK_RCV_TIMESTAMP_NS)) {
			timeval tv = ns_to_timeval(skb->timestamp);
			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
		} else {
			timespec ts = ns_to_timespec(skb->timestamp);
			put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts), &ts);
		}
	}
	// Slot 0 takes the software stamp and slot 2 the hardware one, while slot 1 stays zero. The
	// whole array is sent if either is there, so zeros mark what is missing.
	timespec ts[3] = {};
	bool any = false;
	if ((sk->ts_flags & SOF_TIMESTAMPING_SOFTWARE) && skb->timestamp) {
		ts[0] = ns_to_timespec(skb->timestamp);
		any = true;
	}
	s64 hw = skb_shinfo(skb)->hw_timestamp;
	if ((sk->ts_flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
		ts[2] = ns_to_timespec(hw);
		any = true;
	}
	if (any)
		put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), ts);
}

void __sock_recv_wifi_status(kernel_msghdr *msg, sock *sk, skbuff *skb)
{
	if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_ack_valid)
		return;
	// Widened to an int so that the message has a fixed size, whatever type the buffer's field
	// has.
	int ack = skb->wifi_acked;
	put_cmsg(msg, SOL_SOCKET, SCM_WIFI_STATUS, sizeof(ack), &ack);
}

void sock_recv_timestamp(kernel_msghdr *msg, sock *sk, skbuff *skb)
{
	u16 ts = sk->ts_flags;
	// Control messages are built only if a stamp option applies to this buffer; otherwise its
	// stamp is just remembered in last_stamp.
	if (sock_flag(sk, SOCK_RCV_TIMESTAMP) || (ts & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	    (skb->timestamp && (ts & SOF_TIMESTAMPING_SOFTWARE)) ||
	    (skb_shinfo(skb)->hw_timestamp && (ts & SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->last_stamp = skb->timestamp;
	__sock_recv_wifi_status(msg, sk, skb);
}

void __sock_recv_ts_and_drops(kernel_msghdr *msg, sock *sk, skbuff *skb)
{
	sock_recv_timestamp(msg, sk, skb);
	u32 drops = skb_drop_count(skb);
	if (sock_flag(sk, SOCK_RX_QUEUE_OVERFLOW) && drops)
		put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(drops), &drops);
}

// ---- Start-up ------------------------------------------------------------------------------------

int sock_init_boot()
{
	int err = network_sysctl_init();
	if (err)
		return err;
	skb_init();
	// Mounting allocates an inode through sockfs_alloc_inode, so the cache must exist before
	// kern_mount. SLAB_PANIC stops the boot if creation fails, hence no check of the pointer.
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_inode), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					      sock_inode_init_once);
	err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	sock_mnt = kern_mount(&sock_fs_type);
	// A failed mount comes back as an error pointer, not null, and the registration is undone.
	if (IS_ERR(sock_mnt)) {
		err = static_cast<int>(PTR_ERR(sock_mnt));
		unregister_filesystem(&sock_fs_type);
		return err;
	}
	return 0;
}

namespace {
int sock_init_call() { return sock_init_boot(); }
// The core level runs ahead of the later initcall levels, so code started there finds sockfs
// mounted.
core_initcall(sock_init_call);
}  // namespace

}  // namespace quarn
