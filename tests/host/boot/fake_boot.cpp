// Host stand-ins for the services the start-up code calls (see
// fake_boot.h). The parameter splitter is the kernel's own.
#include "host_headers.h"

#include "fake_boot.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "blkdev.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "init.h"
#include "kdev.h"
#include "moduleparam.h"
#include "mount_root.h"
#include "panic.h"
#include "setup.h"
#include "timer.h"
#include "vsprintf.h"

using namespace quarn;

namespace {

// Shares ownership of the node, so a file unlinked while open keeps its data until the descriptor
// is closed.
struct open_file {
	std::shared_ptr<fake_boot::node> n;
	size_t pos = 0;
};

std::map<int, open_file> fds;
int next_fd = 3;
long write_limit = -1;
std::function<long(const std::string &, const std::string &, const std::string &, unsigned long)>
	mount_result;
std::string filesystem_list;
std::string last_mount_type;
unsigned long last_mount_flags;
std::vector<fake_boot::fake_disk> disks;

// Turns a path into a key of the tree by dropping leading slashes: "/dev/root" becomes "dev/root".
// A lone "/" stays as it is, because the loop stops when nothing follows the slash.
std::string path_of(user_ptr<const char> p)
{
	const char *s = reinterpret_cast<const char *>(p.addr);
	if (!s)
		return "(null)";
	while (*s == '/' && s[1])
		s++;
	return s;
}

// "etc/motd" gives "etc"; a name without a slash gives an empty string, which parent_is_dir takes
// as the root.
std::string parent_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The root has no node of its own in the tree, so it is accepted before the lookup. A parent that
// is missing or is not a directory gives false.
bool parent_is_dir(const std::string &path)
{
	std::string parent = parent_of(path);
	if (parent.empty() || parent == "/")
		return true;
	const fake_boot::node *n = fake_boot::find(parent);
	return n && (n->mode & S_IFMT) == S_IFDIR;
}

void log_call(const std::string &text) { fake_boot::calls().push_back(text); }

std::string octal(unsigned long v)
{
	char b[16];
	::snprintf(b, sizeof(b), "%lo", v);
	return b;
}

std::string hex(unsigned long v)
{
	char b[16];
	::snprintf(b, sizeof(b), "%lx", v);
	return b;
}

// Common to all calls that create an object. An existing path is reported before a missing parent,
// and nothing is stored on failure. The mode must already hold the type bits.
long add_node(const std::string &path, u32 mode, const std::string &data = "", u32 rdev = 0)
{
	if (fake_boot::files().count(path))
		return -EEXIST;
	if (!parent_is_dir(path))
		return -ENOENT;
	auto n = std::make_shared<fake_boot::node>();
	n->mode = mode;
	n->data = data;
	n->rdev = rdev;
	fake_boot::files()[path] = n;
	return 0;
}

// Unlike find(), gives a shared, writable reference that open files and hard links can keep. Null
// when the path is absent.
std::shared_ptr<fake_boot::node> node_at(const std::string &path)
{
	auto it = fake_boot::files().find(path);
	return it == fake_boot::files().end() ? nullptr : it->second;
}

// A fake "block" class device: partition n of a disk.
struct fake_device_ref {
	size_t disk;
	int partno;
};

// The code under test sees only the address of dev; fake_of gets from there back to ref. In ref,
// disk is an index into disks from 0, while partno counts from 1.
struct fake_block_device {
	quarn::device dev;
	fake_device_ref ref;
};

fake_block_device *fake_of(quarn::device *dev) { return quarn::container_of(dev, &fake_block_device::dev); }

}  // namespace

namespace fake_boot {

std::map<std::string, std::shared_ptr<node>> &files()
{
	// Built on first use, so it exists whichever file's code asks for it first.
	static std::map<std::string, std::shared_ptr<node>> tree;
	return tree;
}

const node *find(const std::string &path)
{
	auto it = files().find(path);
	return it == files().end() ? nullptr : it->second.get();
}

std::vector<std::string> &calls()
{
	static std::vector<std::string> log;
	return log;
}

void set_write_limit(long limit) { write_limit = limit; }

void set_mount_result(std::function<long(const std::string &, const std::string &,
					 const std::string &, unsigned long)>
			      fn)
{
	mount_result = std::move(fn);
}

void set_filesystems(const std::string &list) { filesystem_list = list; }

void set_disks(const std::vector<fake_disk> &d) { disks = d; }

std::vector<std::pair<unsigned long, unsigned long>> &freed_initrd()
{
	static std::vector<std::pair<unsigned long, unsigned long>> freed;
	return freed;
}

// Run between tests, and between the cases of a table, so that no file or setting carries over.
// Limits and mount results must be set after it, since it clears them.
void reset()
{
	files().clear();
	calls().clear();
	fds.clear();
	next_fd = 3;
	write_limit = -1;
	mount_result = nullptr;
	filesystem_list.clear();
	disks.clear();
	freed_initrd().clear();
}

}  // namespace fake_boot

// The option table of the units under test lies in section "boot_setup",
// which the host linker brackets; the link defines boot_setup_table and
// boot_setup_end there, and initramfs_end 512 bytes after initramfs_start.
extern "C" const boot_setup_entry __start_boot_setup[];
// Nothing reads this pointer; it is here for its reference to the section's start symbol, and the
// attribute stops the warning about an unused variable.
[[maybe_unused]] static const boot_setup_entry *const keep_boot_setup_bounds = __start_boot_setup;

// The built-in archive: 512 bytes the tests fill (zeros: an empty one).
extern "C" {
__attribute__((aligned(4))) char initramfs_start[512];
}

namespace quarn {

int console_loglevel_setting = 7;
char boot_cmdline_text[COMMAND_LINE_SIZE];
unsigned long initrd_start_addr, initrd_end_addr;
int initrd_below_start_ok;
// Only its address matters: class_find_device compares it to tell block devices from other
// classes.
device_class block_device_class;

// Throwing keeps the rule that panic does not return to its caller, while letting the test go on.
// Text beyond the 1024-byte buffer is cut.
void panic(const char *fmt, ...)
{
	char text[1024];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	throw fake_boot::kernel_panic(std::string("Kernel panic - not syncing: ") + text);
}

// Only unsafe parameters taint, and none is set here.
void add_taint(unsigned int, int) {}

// --- File system calls --------------------------------------------------
long syscall_open(user_ptr<const char> p, int flags, umode_t mode)
{
	std::string path = path_of(p);
	// Logged before any check, so failed calls are recorded too. Flags are in hex and the mode in
	// octal: creating f write-only with mode 0644 logs "open f 101 644".
	log_call("open " + path + " " + hex(static_cast<unsigned long>(flags)) + " " + octal(mode));
	auto n = node_at(path);
	if (n) {
		if ((n->mode & S_IFMT) == S_IFDIR)
			return -EISDIR;
		// Empties the node itself, so the loss shows through each hard link to it.
		// HardLinksShareTheFirstEntrysFile depends on this to catch a wrong truncation.
		if (flags & O_TRUNC)
			n->data.clear();
	} else {
		if (!(flags & O_CREAT))
			return -ENOENT;
		// Only permission bits are taken from the caller; the type is a regular file. add_node
		// returns just a status, hence the second lookup below.
		long err = add_node(path, S_IFREG | (mode & 07777));
		if (err)
			return err;
		n = node_at(path);
	}
	fds[next_fd] = open_file{n, 0};
	return next_fd++;
}

// erase returns how many entries it removed, so closing a descriptor that is not open gives
// -EBADF.
long syscall_close(unsigned int fd) { return fds.erase(static_cast<int>(fd)) ? 0 : -EBADF; }
long sys_dup(unsigned int) { return -ENOSYS; }

long syscall_write(unsigned int fd, user_ptr<const char> buf, size_t count)
{
	auto it = fds.find(static_cast<int>(fd));
	if (it == fds.end())
		return -EBADF;
	if (write_limit == 0)
		return -ENOSPC;
	// Makes a short write: with a limit of 3, ten bytes take four calls that return 3, 3, 3 and 1.
	if (write_limit > 0 && count > static_cast<size_t>(write_limit))
		count = static_cast<size_t>(write_limit);
	std::string &data = it->second.n->data;
	// Grows the data first because replace throws when the position lies past the end, as it can
	// after ftruncate shortened the file. The gap is filled with zeros.
	if (data.size() < it->second.pos + count)
		data.resize(it->second.pos + count);
	data.replace(it->second.pos, count, reinterpret_cast<const char *>(buf.addr), count);
	it->second.pos += count;
	return static_cast<long>(count);
}

// Tests only that the path exists; the requested access mode is ignored.
long syscall_access(user_ptr<const char> p, int)
{
	return fake_boot::find(path_of(p)) ? 0 : -ENOENT;
}

long syscall_mkdir(user_ptr<const char> p, umode_t mode)
{
	std::string path = path_of(p);
	log_call("mkdir " + path + " " + octal(mode));
	return add_node(path, S_IFDIR | (mode & 07777));
}

long syscall_rmdir(user_ptr<const char> p)
{
	std::string path = path_of(p);
	log_call("rmdir " + path);
	auto n = node_at(path);
	if (!n)
		return -ENOENT;
	if ((n->mode & S_IFMT) != S_IFDIR)
		return -ENOTDIR;
	// The slash is part of the compared prefix, so "etc/motd" keeps "etc" from being removed but
	// "etcetera" does not.
	for (auto &f : fake_boot::files())
		if (f.first.compare(0, path.size() + 1, path + "/") == 0)
			return -ENOTEMPTY;
	fake_boot::files().erase(path);
	return 0;
}

long syscall_mknod(user_ptr<const char> p, umode_t mode, unsigned int dev)
{
	std::string path = path_of(p);
	log_call("mknod " + path + " " + octal(mode) + " " + hex(dev));
	// The mode is stored unmasked, so the caller supplies the type bits. Mode 020666 with device
	// 0x103 is logged as "20666 103".
	return add_node(path, mode, "", dev);
}

long syscall_unlink(user_ptr<const char> p)
{
	std::string path = path_of(p);
	log_call("unlink " + path);
	auto n = node_at(path);
	if (!n)
		return -ENOENT;
	if ((n->mode & S_IFMT) == S_IFDIR)
		return -EISDIR;
	// Drops only the tree's reference; the node lives on through other hard links and open
	// descriptors.
	fake_boot::files().erase(path);
	return 0;
}

long syscall_symlink(user_ptr<const char> target, user_ptr<const char> p)
{
	std::string path = path_of(p);
	log_call("symlink " + path);
	// The target is kept exactly as given, with any leading slash, since path_of is applied only
	// to the link's own path.
	return add_node(path, S_IFLNK | 0777, reinterpret_cast<const char *>(target.addr));
}

long syscall_link(user_ptr<const char> oldp, user_ptr<const char> newp)
{
	std::string from = path_of(oldp), to = path_of(newp);
	log_call("link " + from + " " + to);
	auto n = node_at(from);
	if (!n)
		return -ENOENT;
	if (fake_boot::files().count(to))
		return -EEXIST;
	// Both paths now hold the same node, so data, owner, mode and time set through one are seen
	// through the other.
	fake_boot::files()[to] = n;
	return 0;
}

namespace {
long set_owner(const std::shared_ptr<fake_boot::node> &n, u32 uid, u32 gid)
{
	if (!n)
		return -ENOENT;
	n->uid = uid;
	n->gid = gid;
	return 0;
}
long set_mode(const std::shared_ptr<fake_boot::node> &n, umode_t mode)
{
	if (!n)
		return -ENOENT;
	// Replaces the permission bits and keeps the type: 0100644 changed to 0600 becomes 0100600.
	n->mode = (n->mode & S_IFMT) | (mode & 07777);
	return 0;
}
std::shared_ptr<fake_boot::node> node_of_fd(unsigned int fd)
{
	auto it = fds.find(static_cast<int>(fd));
	return it == fds.end() ? nullptr : it->second.n;
}
}  // namespace

long syscall_chown(user_ptr<const char> p, u32 uid, u32 gid) { return set_owner(node_at(path_of(p)), uid, gid); }
// Does the same as chown, because path lookup here does not follow symbolic links.
long syscall_lchown(user_ptr<const char> p, u32 uid, u32 gid) { return set_owner(node_at(path_of(p)), uid, gid); }
long syscall_chmod(user_ptr<const char> p, umode_t mode) { return set_mode(node_at(path_of(p)), mode); }
long syscall_fchown(unsigned int fd, u32 uid, u32 gid) { return set_owner(node_of_fd(fd), uid, gid); }
long syscall_fchmod(unsigned int fd, umode_t mode) { return set_mode(node_of_fd(fd), mode); }

long syscall_ftruncate(unsigned int fd, unsigned long length)
{
	auto n = node_of_fd(fd);
	if (!n)
		return -EBADF;
	// Shortens or extends with zeros; the descriptor's write position stays where it was.
	n->data.resize(length);
	return 0;
}

// Fills in only st_mode and zeroes the other fields. A symbolic link is reported as itself.
long syscall_lstat(user_ptr<const char> p, user_ptr<stat_o32> st)
{
	auto n = node_at(path_of(p));
	if (!n)
		return -ENOENT;
	auto *out = reinterpret_cast<stat_o32 *>(st.addr);
	*out = stat_o32{};
	out->st_mode = n->mode;
	return 0;
}

long utimes_by_path_or_fd(int dfd, user_ptr<const char> p, const timespec64 *times, int flags)
{
	// Accepts just one form of the call: a path relative to the current directory, links not
	// followed, and explicit times. Another form fails with -EINVAL, so a changed caller shows up
	// in the tests.
	if (dfd != AT_FDCWD || flags != AT_SYMLINK_NOFOLLOW || !times)
		return -EINVAL;
	auto n = node_at(path_of(p));
	if (!n)
		return -ENOENT;
	// Element 1 is the modification time; the access time in element 0 is ignored.
	n->mtime = static_cast<long>(times[1].tv_sec);
	log_call("utime " + path_of(p) + " " + std::to_string(times[1].tv_sec));
	return 0;
}

long syscall_mount(user_ptr<const char> dev, user_ptr<const char> dir, user_ptr<const char> type,
		   unsigned long flags, user_ptr<const void> data)
{
	// Device and directory must not be null and are logged as given, with their leading slash. A
	// null type or data is logged as "-".
	std::string d = reinterpret_cast<const char *>(dev.addr);
	std::string m = reinterpret_cast<const char *>(dir.addr);
	std::string t = type.addr ? reinterpret_cast<const char *>(type.addr) : "-";
	std::string opts = data.addr ? reinterpret_cast<const char *>(data.addr) : "-";
	log_call("mount " + d + " " + m + " " + t + " " + hex(flags) + " " + opts);
	long r = mount_result ? mount_result(d, m, t, flags) : 0;
	// Only a successful mount is remembered, as cwd_superblock_info describes the last one that
	// took effect.
	if (r == 0) {
		last_mount_type = t;
		last_mount_flags = flags;
	}
	return r;
}

long syscall_chdir(user_ptr<const char> p)
{
	log_call("chdir " + std::string(reinterpret_cast<const char *>(p.addr)));
	return 0;
}

long syscall_chroot(user_ptr<const char> p)
{
	log_call("chroot " + std::string(reinterpret_cast<const char *>(p.addr)));
	return 0;
}

// Copies the list with its final zero but returns the length without it. The page must be large
// enough for both.
int filesystems_list_to_buffer(char *page)
{
	strcpy(page, filesystem_list.c_str());
	return static_cast<int>(filesystem_list.size());
}

// Uses device 31:2 when no root device number is set. The type name points into last_mount_type,
// so it holds only until the next successful mount.
void cwd_superblock_info(u32 *dev, const char **type_name, bool *read_only)
{
	*dev = root_device_number ? root_device_number : MKDEV(31, 2);
	*type_name = last_mount_type.c_str();
	*read_only = last_mount_flags & MS_RDONLY;
}

// --- Block layer and device model -----------------------------------------
u32 blk_lookup_devt(const char *name, int partno)
{
	// Partition 0 is the whole disk. With 16 minors, partition 15 is found and 16 is not; whether
	// the disk lists such a partition is not looked at.
	for (auto &d : disks)
		if (d.name == name && partno >= 0 && static_cast<unsigned int>(partno) < d.minors)
			return MKDEV(d.major, d.first_minor + static_cast<unsigned int>(partno));
	return 0;
}

// The buffer must hold 32 bytes; device 31:2 gives "unknown-block(31,2)".
const char *__bdevname(u32 dev, char *buf)
{
	snprintf(buf, 32, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buf;
}

void blk_log_partition_list() { log_call("partition list"); }

// Makes a device for each partition in turn and returns the first that matches. The caller then
// owns it and must release it with put_device; those that do not match are deleted here.
device *class_find_device(device_class *cls, device *, const void *data,
			  int (*match)(device *dev, const void *data))
{
	if (cls != &block_device_class)
		return nullptr;
	for (size_t i = 0; i < disks.size(); i++) {
		for (size_t n = 0; n < disks[i].partition_uuids.size(); n++) {
			auto *fd = new fake_block_device{};
			// Set before match runs, since the callback may ask block_partition_uuid about this
			// device.
			fd->ref = {i, static_cast<int>(n + 1)};
			if (match(&fd->dev, data))
				return &fd->dev;
			delete fd;
		}
	}
	return nullptr;
}

// Deletes the whole object around dev at once, with no reference count, so it may be called only
// once for a device.
void put_device(device *dev) { delete fake_of(dev); }

// Null for a partition without a UUID. Otherwise the text belongs to disks and is lost when
// set_disks or reset replaces the list.
const char *block_partition_uuid(device *dev)
{
	const std::string &uuid = disks[fake_of(dev)->ref.disk].partition_uuids[fake_of(dev)->ref.partno - 1];
	return uuid.empty() ? nullptr : uuid.c_str();
}

// The offset counts from the device's own partition: partition 2 with offset -1 gives partition 1.
// A result below 1 or past the last listed partition gives 0.
u32 block_partition_devt_at_offset(device *dev, int offset)
{
	const fake_boot::fake_disk &d = disks[fake_of(dev)->ref.disk];
	int n = fake_of(dev)->ref.partno + offset;
	if (n < 1 || static_cast<size_t>(n) > d.partition_uuids.size())
		return 0;
	return MKDEV(d.major, d.first_minor + static_cast<unsigned int>(n));
}

void wait_for_device_probe() { log_call("wait_for_device_probe"); }
int driver_probes_pending() { return 0; }
void async_synchronize_full() {}
// Records the delay without waiting, so tests of waiting loops run at full speed.
void msleep(unsigned int msecs) { log_call("msleep " + std::to_string(msecs)); }

// Only notes the range. The tests keep their initrd in a std::string, whose memory must not be
// released here.
void mips_free_initrd_memory(unsigned long start, unsigned long end)
{
	fake_boot::freed_initrd().push_back({start, end});
}

void elevator_request_default_module() { log_call("elevator module"); }

}  // namespace quarn
