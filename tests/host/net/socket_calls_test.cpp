// The socket system calls' descriptor lookup on the host: a socket file
// that has its socket and operations reaches them, one that has lost its
// socket or has no operations is a bad descriptor, and a file of another
// kind is not a socket. sockfs is mounted on stand-ins of the file layer;
// descriptor 3 is the test's file.
#include "../fs/host_first.h"

#include "net_test.h"
#include "sock_env.h"

#include "dcache.h"
#include "err.h"
#include "kmod.h"
#include "libfs.h"
#include "net/dev_ioctl.h"
#include "net/socket.h"
#include "poll.h"
#include "splice.h"
#include "syscalls.h"
#include "timekeeping.h"
#include "uaccess.h"
#include "vfs.h"

using namespace quarn;
using namespace net_test;

namespace {
// Made anew in SetUp for each test and handed out by __fdget below.
filp *fd3;
super_block sockfs_sb;
vfs_mount sockfs_mnt = {nullptr, &sockfs_sb, 0};
}  // namespace

// ---- The file layer as sockfs and the calls see it ----------------------------------------------
extern "C" int __get_user_4(u32 *, uintptr_t) { return -EFAULT; }
namespace quarn {
// The handle is the file's address as a number, with 0 for a descriptor that is not open. No
// reference is taken, so fdput has nothing to drop.
fd_handle __fdget(unsigned int fd) { return {fd == 3 ? reinterpret_cast<unsigned long>(fd3) : 0}; }
void fdput(fd_handle) {}
filp *fget(unsigned int) { return nullptr; }
vfs_mount *kern_mount_data(fs_type_entry *, void *) { return &sockfs_mnt; }
int register_filesystem(fs_type_entry *) { return 0; }
int unregister_filesystem(fs_type_entry *) { return 0; }
// Never freed by this layer, since path_put does nothing; TearDown deletes it.
dentry *d_alloc_pseudo(super_block *, const name_record *) { return new dentry{}; }
void d_instantiate(dentry *, inode_cache *) {}
vfs_mount *mntget(vfs_mount *mnt) { return mnt; }
void path_put(const vfs_path *) {}
// The ops pointer kept here is what later tells a socket file from other files, so it must be
// exactly the table sockfs passes in.
filp *alloc_file(const vfs_path *path, u32, const file_ops *ops)
{
	filp *file = new filp{};
	file->path = *path;
	file->ops = ops;
	return file;
}
// Not reached by these tests.
int __request_module(bool, const char *, ...) { return -ENOSYS; }
u32 current_fsuid() { return 0; }
u32 current_fsgid() { return 0; }
char *dentry_name_from_format(dentry *, char *buffer, int, const char *, ...) { return buffer; }
int f_setown(filp *, long, int) { return 0; }
int fasync_helper(int, filp *, int, fasync_struct **) { return 0; }
void kill_fasync(fasync_struct **, int, int) {}
int file_get_owner_pid(filp *) { return 0; }
ssize_t generic_splice_sendpage(void *, filp *, loff_t *, size_t, unsigned int) { return -EINVAL; }
unsigned int get_next_ino() { return 1; }
void ihold(inode_cache *) {}
void iput(inode_cache *) {}
inode_cache *inode_alloc_unlisted(super_block *) { return nullptr; }
void inode_init_once(inode_cache *) {}
void kill_anon_super(super_block *) {}
dentry *mount_pseudo(fs_type_entry *, const char *, const super_block_ops *, const dentry_ops *, unsigned long)
{
	return nullptr;
}
loff_t no_llseek(filp *, loff_t, int) { return -ESPIPE; }
int simple_statfs(dentry *, fs_statistics *) { return 0; }
void ktime_get_ts64(timespec64 *ts) { *ts = {}; }
int poll_timeout_to_end_time(timespec64 *, s64, s64) { return 0; }
u32 set_addr_limit(u32 limit) { return limit; }
int netdev_dispatch_ioctl(net *, unsigned int, user_ptr<void>) { return -ENOTTY; }
int sock_setsockopt(socket *, int, int, user_ptr<const void>, unsigned int) { return -ENOPROTOOPT; }
int sock_get_option(socket *, int, int, user_ptr<void>, user_ptr<int>) { return -ENOPROTOOPT; }
}  // namespace quarn

namespace {

int listens;
int count_listen(socket *, int)
{
	listens++;
	return 0;
}
// Only listen is filled in; the other entries stay null, so a test that makes another call has to
// add its function first.
socket_call_ops listening_ops = [] {
	socket_call_ops ops = {};
	ops.listen = count_listen;
	return ops;
}();

class SocketCalls : public Fixture {
protected:
	void SetUp() override
	{
		// The environment is reset before the boot step as well, because that step runs ahead of
		// Fixture::SetUp.
		net_env::reset();
		// Static, so that sockfs is set up once for the whole process and not for each test.
		static bool mounted;
		if (!mounted) {
			ASSERT_EQ(0, sock_init_boot());
			mounted = true;
		}
		Fixture::SetUp();
		so = sock_env::make_socket(SOCK_STREAM);
		fd3 = sock_alloc_file(so, 0, "test");
		ASSERT_FALSE(IS_ERR(fd3));
		listens = 0;
	}
	void TearDown() override
	{
		// The dentry is reached through the file, so it goes first.
		delete fd3->path.dentry;
		delete fd3;
		sock_env::free_socket(so);
		Fixture::TearDown();
	}
	socket *so = nullptr;
};

// Each case changes one link in the chain from descriptor to operations. The file of another kind
// still has the socket in private_data, so its -ENOTSOCK shows that the file's ops decide, not the
// pointer. The file that lost its socket still has the right ops and gives -EBADF.
TEST_F(SocketCalls, ADescriptorWithoutItsSocketOrOperationsIsBad)
{
	struct {
		const char *what;
		bool lost_socket, has_ops, socket_file;
		long result;
	} const cases[] = {
		{"a socket file that has lost its socket", true, true, true, -EBADF},
		{"a socket without operations", false, false, true, -EBADF},
		{"a file of another kind", false, true, false, -ENOTSOCK},
		{"a socket with its operations", false, true, true, 0},
	};
	const file_ops *socket_file_ops = fd3->ops;
	const file_ops other_ops = {};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// All three fields are set in each round, so no case depends on the one before it.
		fd3->private_data = c.lost_socket ? nullptr : so;
		so->call_ops = c.has_ops ? &listening_ops : nullptr;
		fd3->ops = c.socket_file ? socket_file_ops : &other_ops;
		EXPECT_EQ(c.result, syscall_listen(3, 5));
	}
	EXPECT_EQ(1, listens) << "only the whole socket reaches its listen";
	// other_ops is local to this test, so the file must not be left pointing at it.
	fd3->ops = socket_file_ops;
}

}  // namespace
