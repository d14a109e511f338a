// The socket system calls of the o32 interface and their multiplexer
// socketcall: descriptor lookups, address copies, the user message header
// with its vectors and control data, and the multi-message calls.
//
// Addresses go through a 128-byte buffer on the stack, messages carry up
// to 8 vectors and 32 bytes of control data there; only larger ones are
// allocated.
#include "err.h"
#include "errno.h"
#include "module.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "poll.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "timekeeping.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

namespace {

// A socket found by descriptor, with the file borrowed or counted.
struct socket_ref {
	// Set only when the lookup has succeeded completely; the destructor depends on the handle
	// alone.
	socket *so = nullptr;
	fd_handle handle = {0};
	filp *file() const { return handle.file(); }
	// Runs on every way out of the scope, which is why the functions below return early without
	// putting the file. fdput drops a reference only if the lookup took one.
	~socket_ref() { fdput(handle); }
};

// The socket of a descriptor for one system call: the file borrowed when
// the descriptor table is not shared.
socket *sockfd_lookup_fast(int fd, socket_ref *ref, int *err)
{
	// Stored in the ref before any check, so that the destructor gives the file back on the error
	// returns too.
	ref->handle = __fdget(static_cast<unsigned int>(fd));
	filp *file = ref->handle.file();
	ref->so = nullptr;
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	// A socket file without its socket (or its operations) is a bad
	// descriptor; any other file is not a socket.
	*err = -EBADF;
	// For a file with other operations sock_from_file replaces the preset -EBADF by -ENOTSOCK. On
	// success the preset value stays in *err, so callers must not read it as a result.
	socket *so = sock_from_file(file, err);
	if (!so || !so->call_ops)
		return nullptr;
	ref->so = so;
	return so;
}

// Runs call(socket, file) on the socket of fd, the file held for the call.
template <typename Call>
long with_socket(int fd, Call call)
{
	// Lives until call has returned, so the file, and the socket with it, stays in place even if
	// the call sleeps.
	socket_ref ref;
	int err;
	socket *so = sockfd_lookup_fast(fd, &ref, &err);
	if (!so)
		return err;
	return call(so, ref.file());
}

int sockaddr_copy_from_user(user_ptr<const void> uaddr, int len, void *kaddr)
{
	// One comparison covers both ends: -1 turns into 4294967295 and fails like any length above
	// MAX_SOCK_ADDR. kaddr must have room for that many bytes. A length of 0 succeeds without
	// touching either address.
	if (static_cast<unsigned int>(len) > MAX_SOCK_ADDR)
		return -EINVAL;
	if (len == 0)
		return 0;
	return copy_from_user(kaddr, uaddr, static_cast<unsigned long>(len)) ? -EFAULT : 0;
}

// Copies at most the user's length of the address out and writes the
// real length back, so that a caller can see its buffer was too short.
int sockaddr_copy_to_user(const void *kaddr, int klen, user_ptr<void> uaddr, user_ptr<int> ulen)
{
	int len;
	if (get_user(len, ulen))
		return -EFAULT;
	// With a real length of 16, a user length of 8 copies 8 bytes and one of 100 copies 16; both
	// get 16 written back. A negative user length survives this step and is refused next.
	if (len > klen)
		len = klen;
	if (len < 0)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, static_cast<unsigned long>(len)))
		return -EFAULT;
	return put_user(klen, ulen) ? -EFAULT : 0;
}

bool file_nonblocking(const filp *file) { return file->flags & O_NONBLOCK; }

// The bits a caller may mix into the socket type.
constexpr int SOCK_CREATE_FLAGS = SOCK_NONBLOCK | SOCK_CLOEXEC;

// A descriptor for the socket; on failure the caller releases it.
int sock_map_fd(socket *so, int flags)
{
	// The number is only reserved here. fd_install comes last because it makes the descriptor
	// visible to other threads, which may use or close it at once, so nothing after it may fail.
	int fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;
	filp *file = sock_alloc_file(so, flags, nullptr);
	if (IS_ERR(file)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(file));
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

// The limit belongs to the network namespace of the sock.
int net_somaxconn(const sock *sk) { return sock_net(sk)->core_settings.somaxconn; }

// ---- Message headers -----------------------------------------------------------------------------

// Reads the user's header into kmsg. The send path copies the address
// into kmsg->name at once; the receive path keeps the user's pointer in
// *uaddr for later. The vectors land in *iov (8 fit on the stack).
int msghdr_import_from_user(user_ptr<user_msghdr> umsg, kernel_msghdr *kmsg, user_ptr<void> *uaddr, iovec **iov,
			    int direction)
{
	user_msghdr m;
	if (copy_from_user(&m, umsg, sizeof(m)))
		return -EFAULT;
	// A length without an address means nothing, so it is cleared before the range checks can
	// object to it.
	if (!m.msg_name)
		m.msg_namelen = 0;
	if (m.msg_namelen < 0)
		return -EINVAL;
	// Too long a name is cut rather than refused: 200 becomes 128. sockaddr_copy_from_user, which
	// would refuse it, therefore sees a length that fits.
	if (m.msg_namelen > MAX_SOCK_ADDR)
		m.msg_namelen = MAX_SOCK_ADDR;
	// Still a user address, although held in a kernel pointer. The send path copies the data in
	// and replaces the pointer; the receive path keeps it as the place where control messages go.
	kmsg->control = reinterpret_cast<void *>(static_cast<uintptr_t>(m.msg_control));
	kmsg->control_len = m.msg_controllen;
	kmsg->flags = m.msg_flags;
	kmsg->name_len = m.msg_namelen;
	if (uaddr)
		*uaddr = user_ptr<void>(m.msg_name);
	// The caller puts its own address buffer into kmsg->name beforehand. If the user gave no
	// address it becomes null here, so that the protocol sees a message without a name.
	if (m.msg_name && kmsg->name) {
		if (!uaddr) {
			int err = sockaddr_copy_from_user(user_ptr<const void>(m.msg_name), m.msg_namelen, kmsg->name);
			if (err < 0)
				return err;
		}
	} else {
		kmsg->name = nullptr;
		kmsg->name_len = 0;
	}
	// Checked before import_iovec, so an oversized count cannot lead to an allocation of that
	// size.
	if (m.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	kmsg->async_req = nullptr;
	// With more than UIO_FASTIOV vectors import_iovec allocates the array and stores it in *iov,
	// and the caller has to free it.
	return import_iovec(direction, user_ptr<const iovec>(m.msg_iov), m.msg_iovlen, UIO_FASTIOV, iov, &kmsg->iter);
}

// The destination of the previous message of a sendmmsg.
struct sent_address {
	int name_len;
	char name[MAX_SOCK_ADDR];
};

constexpr size_t CONTROL_ON_STACK = 32;

int sendmsg_one(socket *so, filp *file, user_ptr<user_msghdr> umsg, unsigned int flags, sent_address *memo)
{
	alignas(8) char address[MAX_SOCK_ADDR];
	alignas(8) char control[CONTROL_ON_STACK];
	iovec iovstack[UIO_FASTIOV];
	iovec *iov = iovstack;
	kernel_msghdr msg = {};
	msg.name = address;
	char *control_buf = control;
	size_t control_len = 0;

	// The null uaddr selects the sending behaviour: the destination is copied into address during
	// the import.
	int err = msghdr_import_from_user(umsg, &msg, nullptr, &iov, WRITE);
	if (err < 0)
		return err;
	// Serves both the length check and a failed allocation below.
	err = -ENOBUFS;
	// The allocator takes an int, so a length beyond its range has to be refused before the cast
	// could make it negative.
	if (msg.control_len > 0x7FFFFFFF)
		goto out_free_iov;
	control_len = msg.control_len;
	if (control_len) {
		if (control_len > sizeof(control)) {
			control_buf = static_cast<char *>(sock_kmalloc(so->sk, static_cast<int>(control_len), GFP_KERNEL));
			if (!control_buf)
				goto out_free_iov;
		}
		err = -EFAULT;
		if (copy_from_user(control_buf, msg_control_user(&msg), control_len))
			goto out_free_control;
		// Until here msg.control was the user's pointer. The protocol gets the kernel copy, which
		// the user cannot change during the send.
		msg.control = control_buf;
	}
	// Replaces the flags imported from the user's header: for sending, the call's argument is what
	// counts.
	msg.flags = flags;
	if (file_nonblocking(file))
		msg.flags |= MSG_DONTWAIT;

	// The same destination as the previous message: the protocol's own
	// send, without the address work of the generic entry.
	if (memo && msg.name && memo->name_len == msg.name_len &&
	    !memcmp(memo->name, msg.name, static_cast<size_t>(msg.name_len))) {
		err = so->call_ops->sendmsg(so, &msg, iov_iter_count(&msg.iter));
		goto out_free_control;
	}
	err = sock_sendmsg(so, &msg);
	// Remembered after a successful send only, so a destination that failed takes the generic
	// entry again next time.
	if (memo && err >= 0) {
		memo->name_len = msg.name_len;
		if (msg.name)
			memcpy(memo->name, msg.name, static_cast<size_t>(msg.name_len));
	}

out_free_control:
	// sock_kmalloc charged this length to the sock, so the same length has to be given back.
	if (control_buf != control)
		sock_kfree_s(so->sk, control_buf, static_cast<int>(control_len));
out_free_iov:
	if (iov != iovstack)
		kfree(iov);
	return err;
}

// One receive; with direct, through the family without the checking
// entry (the second and later messages of a recvmmsg). *result_flags
// gets the message's flags.
int recvmsg_one(socket *so, filp *file, user_ptr<user_msghdr> umsg, unsigned int flags, bool direct,
		unsigned int *result_flags)
{
	alignas(8) char address[MAX_SOCK_ADDR];
	iovec iovstack[UIO_FASTIOV];
	iovec *iov = iovstack;
	kernel_msghdr msg = {};
	msg.name = address;
	user_ptr<void> uaddr;

	// Passing &uaddr selects the receiving behaviour: the user's address is only noted, and its
	// contents are not read.
	int err = msghdr_import_from_user(umsg, &msg, &uaddr, &iov, READ);
	if (err < 0)
		return err;
	uintptr_t control_start = reinterpret_cast<uintptr_t>(msg.control);
	// From here msg.flags is an output in which the protocol reports on the message. It starts
	// empty apart from the close-on-exec request; the call's own flags travel as a separate
	// argument.
	msg.flags = flags & MSG_CMSG_CLOEXEC;
	// The import left the user's buffer size here. The protocol stores the real length, and 0
	// remains if it supplies no address.
	msg.name_len = 0;
	if (file_nonblocking(file))
		flags |= MSG_DONTWAIT;
	if (direct)
		err = so->call_ops->recvmsg(so, &msg, iov_iter_count(&msg.iter), static_cast<int>(flags));
	else
		err = sock_recvmsg(so, &msg, iov_iter_count(&msg.iter), static_cast<int>(flags));
	if (err < 0)
		goto out;
	{
		// err is reused for the copies that follow, so the byte count is set aside and put back
		// once they have all succeeded.
		int len = err;
		user_ptr<u8> base = umsg.cast<u8>();
		if (!uaddr.is_null()) {
			err = sockaddr_copy_to_user(msg.name, msg.name_len, uaddr,
						    (base + offsetof(user_msghdr, msg_namelen)).cast<int>());
			if (err < 0)
				goto out;
		}
		if (put_user(static_cast<u32>(msg.flags), (base + offsetof(user_msghdr, msg_flags)).cast<u32>())) {
			err = -EFAULT;
			goto out;
		}
		// Writing control messages moves msg.control forward, so its distance from the start is
		// the number of bytes written: from 0x1000 to 0x1014 is 20.
		u32 consumed = static_cast<u32>(reinterpret_cast<uintptr_t>(msg.control) - control_start);
		if (put_user(consumed, (base + offsetof(user_msghdr, msg_controllen)).cast<u32>())) {
			err = -EFAULT;
			goto out;
		}
		err = len;
		if (result_flags)
			*result_flags = msg.flags;
	}
out:
	if (iov != iovstack)
		kfree(iov);
	return err;
}

long recvmmsg_by_fd(int fd, user_ptr<user_mmsghdr> mmsg, unsigned int vlen, unsigned int flags, timespec64 *timeout)
{
	timespec64 end_time;
	// Turned into an end time up front, so that all the messages share one allowance instead of
	// each getting the full timeout.
	if (timeout && poll_timeout_to_end_time(&end_time, timeout->tv_sec, timeout->tv_nsec))
		return -EINVAL;
	socket_ref ref;
	int err;
	socket *so = sockfd_lookup_fast(fd, &ref, &err);
	if (!so)
		return err;
	// Reports an error left on the sock before waiting for data, including one that an earlier
	// call stored in pending_error at the end of this function.
	err = sock_error(so->sk);
	if (err)
		return err;

	unsigned int datagrams = 0;
	user_ptr<user_mmsghdr> entry = mmsg;
	while (datagrams < vlen) {
		unsigned int result_flags = 0;
		// MSG_WAITFORONE steers this loop and is kept from the protocol.
		err = recvmsg_one(so, ref.file(), entry.cast<user_msghdr>(), flags & ~MSG_WAITFORONE, datagrams != 0,
				  &result_flags);
		if (err < 0)
			break;
		// err changes its meaning here, from the byte count, now stored in the entry's msg_len, to
		// 0 or -EFAULT.
		err = put_user(static_cast<u32>(err), (entry.cast<u8>() + offsetof(user_mmsghdr, msg_len)).cast<u32>())
			      ? -EFAULT
			      : 0;
		entry = entry + 1;
		if (err)
			break;
		// Counted only after its length has been stored, so the result covers complete entries.
		datagrams++;
		// One datagram is in hand, so the remaining receives must not wait.
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;
		if (timeout) {
			timespec64 now;
			ktime_get_ts64(&now);
			// The time left, borrowing a second if the nanoseconds go below zero: an end of 10 s
			// 200000000 ns less a present of 9 s 700000000 ns gives 1 s and -500000000 ns, which
			// becomes 0 s and 500000000 ns. It is stored in *timeout, from where syscall_recvmmsg
			// returns it to the user.
			s64 sec = end_time.tv_sec - now.tv_sec;
			s64 nsec = static_cast<s64>(end_time.tv_nsec) - now.tv_nsec;
			if (nsec < 0) {
				nsec += 1000000000;
				sec--;
			}
			timeout->tv_sec = sec;
			timeout->tv_nsec = static_cast<long>(nsec);
			// Past the end time the user is told zero, not a negative remainder.
			if (sec < 0) {
				timeout->tv_sec = 0;
				timeout->tv_nsec = 0;
				break;
			}
			if (sec == 0 && nsec == 0)
				break;
		}
		// Out-of-band data ends the batch, so that the caller hears of it without waiting for more
		// messages.
		if (result_flags & MSG_OOB)
			break;
	}
	// err is 0 when the loop ended by count, time or out-of-band data, and also for a vlen of 0.
	if (err == 0)
		return datagrams;
	if (datagrams) {
		// The error belongs to the next call; running out of datagrams
		// is no error worth keeping.
		if (err != -EAGAIN)
			so->sk->pending_error = -err;
		return datagrams;
	}
	return err;
}

long sendmmsg_by_fd(int fd, user_ptr<user_mmsghdr> mmsg, unsigned int vlen, unsigned int flags)
{
	// A longer vector is cut, not refused; the returned count shows the caller how many entries
	// were handled.
	if (vlen > UIO_MAXIOV)
		vlen = UIO_MAXIOV;
	socket_ref ref;
	int err;
	socket *so = sockfd_lookup_fast(fd, &ref, &err);
	if (!so)
		return err;
	sent_address memo;
	// No message can have this length, so the first comparison in sendmsg_one fails and the unset
	// name is not looked at.
	memo.name_len = -1;
	unsigned int datagrams = 0;
	// Needed because a successful lookup leaves -EBADF in err: without the reset a vlen of 0 would
	// return it.
	err = 0;
	user_ptr<user_mmsghdr> entry = mmsg;
	while (datagrams < vlen) {
		err = sendmsg_one(so, ref.file(), entry.cast<user_msghdr>(), flags, &memo);
		if (err < 0)
			break;
		err = put_user(static_cast<u32>(err), (entry.cast<u8>() + offsetof(user_mmsghdr, msg_len)).cast<u32>())
			      ? -EFAULT
			      : 0;
		entry = entry + 1;
		if (err)
			break;
		datagrams++;
	}
	// Once a message has gone out the count is returned, even if a later one failed; the error is
	// returned only if none was sent.
	if (datagrams)
		return datagrams;
	return err;
}

}  // namespace

// ---- The calls -------------------------------------------------------------------------------------

long syscall_socket(int family, int type, int protocol)
{
	// Type and creation flags share one argument, and unknown bits are refused before the two are
	// taken apart.
	if (type & ~(SOCK_TYPE_MASK | SOCK_CREATE_FLAGS))
		return -EINVAL;
	// This one word goes both to get_unused_fd_flags and to sock_alloc_file, which looks for
	// O_NONBLOCK in it.
	int flags = type & SOCK_CREATE_FLAGS;
	socket *so;
	int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &so);
	if (err < 0)
		return err;
	int fd = sock_map_fd(so, flags);
	// Without a descriptor no file owns the socket, so it is released here. On success closing the
	// file does that.
	if (fd < 0)
		sock_release(so);
	return fd;
}

long syscall_socketpair(int family, int type, int protocol, user_ptr<int> usockvec)
{
	if (type & ~(SOCK_TYPE_MASK | SOCK_CREATE_FLAGS))
		return -EINVAL;
	int flags = type & SOCK_CREATE_FLAGS;
	type &= SOCK_TYPE_MASK;
	socket *sock1, *sock2;
	int fd1, fd2;
	filp *file1, *file2;
	int err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		return err;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0)
		goto out_release_1;
	// The two are joined before any descriptor or file exists, so a family that cannot do it
	// leaves just the two sockets to undo.
	err = sock1->call_ops->socketpair(sock1, sock2);
	if (err < 0)
		goto out_release_both;
	fd1 = get_unused_fd_flags(flags);
	if (fd1 < 0) {
		err = fd1;
		goto out_release_both;
	}
	fd2 = get_unused_fd_flags(flags);
	if (fd2 < 0) {
		err = fd2;
		put_unused_fd(static_cast<unsigned int>(fd1));
		goto out_release_both;
	}
	file1 = sock_alloc_file(sock1, flags, nullptr);
	if (IS_ERR(file1)) {
		err = static_cast<int>(PTR_ERR(file1));
		put_unused_fd(static_cast<unsigned int>(fd1));
		put_unused_fd(static_cast<unsigned int>(fd2));
		goto out_release_both;
	}
	file2 = sock_alloc_file(sock2, flags, nullptr);
	if (IS_ERR(file2)) {
		err = static_cast<int>(PTR_ERR(file2));
		// file1 already owns sock1, so dropping the file releases that socket, while sock2 has no
		// file and is released directly. Going to the shared labels would release sock1 twice.
		fput(file1);
		put_unused_fd(static_cast<unsigned int>(fd1));
		put_unused_fd(static_cast<unsigned int>(fd2));
		sock_release(sock2);
		return err;
	}
	// The numbers are written out while neither is installed, so a bad user pointer can still be
	// undone. Both sockets now belong to their files, and the two fputs release them.
	if (put_user(fd1, usockvec) || put_user(fd2, usockvec + 1)) {
		fput(file1);
		fput(file2);
		put_unused_fd(static_cast<unsigned int>(fd1));
		put_unused_fd(static_cast<unsigned int>(fd2));
		return -EFAULT;
	}
	fd_install(static_cast<unsigned int>(fd1), file1);
	fd_install(static_cast<unsigned int>(fd2), file2);
	return 0;

out_release_both:
	sock_release(sock2);
out_release_1:
	sock_release(sock1);
	return err;
}

long syscall_bind(int fd, user_ptr<const void> umyaddr, int addrlen)
{
	return with_socket(fd, [&](socket *so, filp *) -> long {
		alignas(8) char address[MAX_SOCK_ADDR];
		// The protocol works on this kernel copy, so the user cannot change the address while it
		// is in use.
		int err = sockaddr_copy_from_user(umyaddr, addrlen, address);
		if (err < 0)
			return err;
		return so->call_ops->bind(so, address, addrlen);
	});
}

long syscall_connect(int fd, user_ptr<const void> uservaddr, int addrlen)
{
	return with_socket(fd, [&](socket *so, filp *file) -> long {
		alignas(8) char address[MAX_SOCK_ADDR];
		int err = sockaddr_copy_from_user(uservaddr, addrlen, address);
		if (err < 0)
			return err;
		// The file's flags go along so that the protocol can see O_NONBLOCK and need not wait.
		return so->call_ops->connect(so, address, addrlen, static_cast<int>(file->flags));
	});
}

long syscall_listen(int fd, int backlog)
{
	return with_socket(fd, [&](socket *so, filp *) -> long {
		// The limit is that of the socket's own namespace if so->sk is set. With a limit of 128, a
		// backlog of 500 or of -1 becomes 128, and 5 stays 5.
		int somaxconn = so->sk ? net_somaxconn(so->sk) : init_net.core_settings.somaxconn;
		// Unsigned: a negative backlog asks for the most allowed.
		if (static_cast<unsigned int>(backlog) > static_cast<unsigned int>(somaxconn))
			backlog = somaxconn;
		return so->call_ops->listen(so, backlog);
	});
}

long syscall_accept4(int fd, user_ptr<void> upeer_sockaddr, user_ptr<int> upeer_addrlen, int flags)
{
	if (flags & ~SOCK_CREATE_FLAGS)
		return -EINVAL;
	socket_ref ref;
	int err;
	socket *so = sockfd_lookup_fast(fd, &ref, &err);
	if (!so)
		return err;
	socket *newsock = sockfs_alloc_socket();
	if (!newsock)
		return -ENFILE;
	newsock->type = so->type;
	newsock->call_ops = so->call_ops;
	// The new socket's operations are the listener's: the same module.
	__module_get(newsock->call_ops->owner);
	// Descriptor and file are prepared before accept is called, so running short of either cannot
	// cost a connection already taken from the listener.
	int newfd = get_unused_fd_flags(flags);
	if (newfd < 0) {
		// call_ops is already set, so this also runs the protocol's release and puts the module
		// reference taken above.
		sock_release(newsock);
		return newfd;
	}
	// The listener's protocol name is passed because the new socket's own sk is still null before
	// accept.
	filp *newfile = sock_alloc_file(newsock, flags, so->sk ? so->sk->cur_proto->name : nullptr);
	if (IS_ERR(newfile)) {
		put_unused_fd(static_cast<unsigned int>(newfd));
		sock_release(newsock);
		return PTR_ERR(newfile);
	}
	err = so->call_ops->accept(so, newsock, static_cast<int>(ref.file()->flags));
	if (err < 0)
		goto out_fd;
	if (!upeer_sockaddr.is_null()) {
		alignas(8) char address[MAX_SOCK_ADDR];
		int len = 0;
		// Asked before the descriptor is installed: if the peer's address cannot be had, the
		// connection is dropped and reported as aborted.
		if (newsock->call_ops->getname(newsock, address, &len, 2) < 0) {
			err = -ECONNABORTED;
			goto out_fd;
		}
		err = sockaddr_copy_to_user(address, len, upeer_sockaddr, upeer_addrlen);
		if (err < 0)
			goto out_fd;
	}
	fd_install(static_cast<unsigned int>(newfd), newfile);
	return newfd;

out_fd:
	// newfile owns newsock, so this releases the socket as well; a separate sock_release would do
	// it twice.
	fput(newfile);
	put_unused_fd(static_cast<unsigned int>(newfd));
	return err;
}

long syscall_accept(int fd, user_ptr<void> upeer_sockaddr, user_ptr<int> upeer_addrlen)
{
	return syscall_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

namespace {

long socket_getname(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len, int peer)
{
	return with_socket(fd, [&](socket *so, filp *) -> long {
		alignas(8) char address[MAX_SOCK_ADDR];
		int len = 0;
		// peer is passed on unchanged, 0 for the local address and 1 for the remote one. Any
		// result other than 0 ends the call before something is copied out.
		int err = so->call_ops->getname(so, address, &len, peer);
		if (err)
			return err;
		return sockaddr_copy_to_user(address, len, usockaddr, usockaddr_len);
	});
}

}  // namespace

long syscall_getsockname(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len)
{
	return socket_getname(fd, usockaddr, usockaddr_len, 0);
}

long syscall_getpeername(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len)
{
	return socket_getname(fd, usockaddr, usockaddr_len, 1);
}

namespace {

// A message header for one user buffer: everything but the iterator empty.
// Set field by field: zeroing the whole record took a call of the block
// filler on every send and receive.
void msghdr_for_buffer(kernel_msghdr *msg)
{
	// The iterator is left unset, so the caller has to import its buffer before the message is
	// used.
	msg->name = nullptr;
	msg->name_len = 0;
	msg->control = nullptr;
	msg->control_len = 0;
	msg->flags = 0;
	msg->async_req = nullptr;
}

}  // namespace

long syscall_sendto(int fd, user_ptr<void> buff, size_t len, unsigned int flags, user_ptr<const void> addr,
		    int addr_len)
{
	kernel_msghdr msg;
	msghdr_for_buffer(&msg);
	iovec iov;
	// iov must stay in scope as long as the message, because the iterator refers to it. The buffer
	// is checked ahead of the descriptor, so a bad buffer is reported first.
	int err = iov_iter_import_single_buffer(WRITE, buff, len, &iov, &msg.iter);
	if (err)
		return err;
	socket_ref ref;
	socket *so = sockfd_lookup_fast(fd, &ref, &err);
	if (!so)
		return err;
	alignas(8) char address[MAX_SOCK_ADDR];
	// Without an address addr_len is ignored and the name stays null, as syscall_send relies on.
	if (!addr.is_null()) {
		err = sockaddr_copy_from_user(addr, addr_len, address);
		if (err < 0)
			return err;
		msg.name = address;
		msg.name_len = addr_len;
	}
	if (file_nonblocking(ref.file()))
		flags |= MSG_DONTWAIT;
	msg.flags = flags;
	return sock_sendmsg(so, &msg);
}

long syscall_send(int fd, user_ptr<void> buff, size_t len, unsigned int flags)
{
	return syscall_sendto(fd, buff, len, flags, user_ptr<const void>(), 0);
}

long syscall_recvfrom(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags, user_ptr<void> addr,
		      user_ptr<int> addr_len)
{
	kernel_msghdr msg;
	msghdr_for_buffer(&msg);
	iovec iov;
	int err = iov_iter_import_single_buffer(READ, ubuf, size, &iov, &msg.iter);
	if (err)
		return err;
	socket_ref ref;
	socket *so = sockfd_lookup_fast(fd, &ref, &err);
	if (!so)
		return err;
	alignas(8) char address[MAX_SOCK_ADDR];
	// A null name tells the protocol that the sender's address is not wanted.
	msg.name = addr.is_null() ? nullptr : address;
	msg.name_len = 0;
	if (file_nonblocking(ref.file()))
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(so, &msg, iov_iter_count(&msg.iter), static_cast<int>(flags));
	// The address is copied out only after a successful receive, and err keeps the byte count
	// unless that copy fails.
	if (err >= 0 && !addr.is_null()) {
		int err2 = sockaddr_copy_to_user(address, msg.name_len, addr, addr_len);
		if (err2 < 0)
			err = err2;
	}
	return err;
}

long syscall_recv(int fd, user_ptr<void> ubuf, size_t size, unsigned int flags)
{
	return syscall_recvfrom(fd, ubuf, size, flags, user_ptr<void>(), user_ptr<int>());
}

long syscall_setsockopt(int fd, int level, int optname, user_ptr<const void> optval, int optlen)
{
	// Tested while still signed: after the cast below, -1 would pass as 4294967295 bytes.
	if (optlen < 0)
		return -EINVAL;
	return with_socket(fd, [&](socket *so, filp *) -> long {
		unsigned int len = static_cast<unsigned int>(optlen);
		// SOL_SOCKET options go to the code common to the families, other levels to the protocol.
		// syscall_getsockopt divides them the same way.
		if (level == SOL_SOCKET)
			return sock_setsockopt(so, level, optname, optval, len);
		return so->call_ops->setsockopt(so, level, optname, optval, len);
	});
}

long syscall_getsockopt(int fd, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	return with_socket(fd, [&](socket *so, filp *) -> long {
		if (level == SOL_SOCKET)
			return sock_get_option(so, level, optname, optval, optlen);
		return so->call_ops->getsockopt(so, level, optname, optval, optlen);
	});
}

long syscall_shutdown(int fd, int how)
{
	return with_socket(fd, [&](socket *so, filp *) -> long { return so->call_ops->shutdown(so, how); });
}

long syscall_sendmsg(int fd, user_ptr<user_msghdr> msg, unsigned int flags)
{
	// No memo, since a single message has no earlier destination to compare with.
	return with_socket(fd, [&](socket *so, filp *file) -> long { return sendmsg_one(so, file, msg, flags, nullptr); });
}

long syscall_recvmsg(int fd, user_ptr<user_msghdr> msg, unsigned int flags)
{
	return with_socket(fd, [&](socket *so, filp *file) -> long {
		return recvmsg_one(so, file, msg, flags, false, nullptr);
	});
}

long syscall_sendmmsg(int fd, user_ptr<user_mmsghdr> mmsg, unsigned int vlen, unsigned int flags)
{
	return sendmmsg_by_fd(fd, mmsg, vlen, flags);
}

long syscall_recvmmsg(int fd, user_ptr<user_mmsghdr> mmsg, unsigned int vlen, unsigned int flags,
		      user_ptr<timespec> timeout)
{
	if (timeout.is_null())
		return recvmmsg_by_fd(fd, mmsg, vlen, flags, nullptr);
	timespec ts;
	if (copy_from_user(&ts, timeout, sizeof(ts)))
		return -EFAULT;
	// The receive loop counts in 64-bit time, so the user's record is widened here and narrowed
	// again on the way back.
	timespec64 left = {ts.tv_sec, ts.tv_nsec};
	long datagrams = recvmmsg_by_fd(fd, mmsg, vlen, flags, &left);
	// The remaining time goes back only if something was received; otherwise the user's record
	// stays as it was.
	if (datagrams > 0) {
		ts.tv_sec = static_cast<s32>(left.tv_sec);
		ts.tv_nsec = static_cast<s32>(left.tv_nsec);
		if (copy_to_user(timeout, &ts, sizeof(ts)))
			datagrams = -EFAULT;
	}
	return datagrams;
}

namespace {

// The bytes of arguments each socketcall copies.
constexpr u8 socketcall_arg_sizes[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};

}  // namespace

long syscall_socketcall(int call, user_ptr<const u32> args)
{
	// The numbers start at 1, and entry 0 of the size table is there so that call can index it
	// directly.
	if (call < 1 || call > 20)
		return -EINVAL;
	// Call 4, listen, copies 8 bytes, which is two words; call 11, sendto, copies 24, which fills
	// all of a. Words beyond the copied length stay unset, so a case may use no more arguments
	// than its table entry covers.
	unsigned int len = socketcall_arg_sizes[call];
	if (len > 6 * sizeof(u32))
		return -EINVAL;
	u32 a[6];
	if (copy_from_user(a, args, len))
		return -EFAULT;
	// The arguments arrive as plain 32-bit words; these turn the ones that are addresses into user
	// pointers.
	auto up = [](u32 v) { return user_ptr<void>(v); };
	auto ip = [](u32 v) { return user_ptr<int>(v); };
	int a0 = static_cast<int>(a[0]);
	switch (call) {
	case 1:
		return syscall_socket(a0, static_cast<int>(a[1]), static_cast<int>(a[2]));
	case 2:
		return syscall_bind(a0, up(a[1]), static_cast<int>(a[2]));
	case 3:
		return syscall_connect(a0, up(a[1]), static_cast<int>(a[2]));
	case 4:
		return syscall_listen(a0, static_cast<int>(a[1]));
	case 5:
		return syscall_accept4(a0, up(a[1]), ip(a[2]), 0);
	case 6:
		return syscall_getsockname(a0, up(a[1]), ip(a[2]));
	case 7:
		return syscall_getpeername(a0, up(a[1]), ip(a[2]));
	case 8:
		return syscall_socketpair(a0, static_cast<int>(a[1]), static_cast<int>(a[2]), ip(a[3]));
	case 9:
		// send and recv share the sendto and recvfrom code with null addresses. Their entries copy
		// just four words, so a[4] and a[5] must not be used here.
		return syscall_sendto(a0, up(a[1]), a[2], a[3], user_ptr<const void>(), 0);
	case 10:
		return syscall_recvfrom(a0, up(a[1]), a[2], a[3], user_ptr<void>(), user_ptr<int>());
	case 11:
		return syscall_sendto(a0, up(a[1]), a[2], a[3], up(a[4]), static_cast<int>(a[5]));
	case 12:
		return syscall_recvfrom(a0, up(a[1]), a[2], a[3], up(a[4]), ip(a[5]));
	case 13:
		return syscall_shutdown(a0, static_cast<int>(a[1]));
	case 14:
		return syscall_setsockopt(a0, static_cast<int>(a[1]), static_cast<int>(a[2]), up(a[3]),
					  static_cast<int>(a[4]));
	case 15:
		return syscall_getsockopt(a0, static_cast<int>(a[1]), static_cast<int>(a[2]), up(a[3]), ip(a[4]));
	case 16:
		return syscall_sendmsg(a0, user_ptr<user_msghdr>(a[1]), a[2]);
	case 17:
		return syscall_recvmsg(a0, user_ptr<user_msghdr>(a[1]), a[2]);
	case 18:
		return syscall_accept4(a0, up(a[1]), ip(a[2]), static_cast<int>(a[3]));
	case 19:
		return syscall_recvmmsg(a0, user_ptr<user_mmsghdr>(a[1]), a[2], a[3], user_ptr<timespec>(a[4]));
	case 20:
		return syscall_sendmmsg(a0, user_ptr<user_mmsghdr>(a[1]), a[2], a[3]);
	}
	// The 20 numbers that pass the range check each have a case that returns, so this only closes
	// the function.
	return -EINVAL;
}

}  // namespace quarn
