// The initramfs unpacker: the built-in archive and then the initial RAM
// disk, cpio "newc" streams (raw or compressed, several in a row), are
// unpacked into the in-memory root through the kernel's own file system
// calls. The decompressor pushes its output here in pieces of any size,
// so the machine below carries headers, names and link targets across
// pieces.
//
// Boot-only, like all its state: it runs as the last "fs" initcall.
#include "blkdev.h"
#include "decompress.h"
#include "err.h"
#include "fs.h"
#include "kstrtox.h"
#include "list.h"
#include "mm.h"
#include "panic.h"
#include "printk.h"
#include "sections.h"
#include "setup.h"
#include "slab.h"
#include "start.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr unsigned long CPIO_PATH_MAX = 4096;
constexpr unsigned long CPIO_HEADER_SIZE = 110;
constexpr int CPIO_HEADER_FIELDS = 12;  // the checksum is not read

// Header and name end on a 4-byte boundary: the name takes N(size) bytes.
constexpr unsigned long name_span(unsigned long name_size) { return ((name_size + 1) & ~3UL) + 2; }

constexpr unsigned long NAME_BUF_SIZE = name_span(CPIO_PATH_MAX);
constexpr unsigned long SYMLINK_BUF_SIZE = CPIO_PATH_MAX + name_span(CPIO_PATH_MAX) + 1;

constexpr int LINK_HASH_SIZE = 32;

enum cpio_state {
	ST_AWAIT_HEADER,
	ST_COLLECTING,
	ST_HEADER_READY,
	ST_SKIPPING,
	ST_NAME_READY,
	ST_COPYING_BODY,
	ST_SYMLINK_READY,
	ST_BETWEEN_ENTRIES,
};

// Archived files with more than one link, by (major, minor, inode).
struct link_entry {
	link_entry *next;
	unsigned long ino, minor, major;
	umode_t mode;
	char name[NAME_BUF_SIZE];
};

// A created directory whose time is set once everything in it exists.
struct dir_entry {
	list_link list;
	char *name;
	u32 mtime;
};

__boot_data const char *message;
__boot_data char message_buf[64];

// The input cursor over the current piece.
__boot_data char *victim;
__boot_data unsigned long byte_count;
// Positions in the uncompressed stream: the read point and the next entry.
__boot_data u64 this_header, next_header;

__boot_data cpio_state state, next_state;

__boot_data char *collected;
__boot_data char *collect;
__boot_data unsigned long remains;

// The current entry's header.
__boot_data unsigned long ino, major, minor, nlink;
__boot_data umode_t mode;
__boot_data unsigned long body_len, name_len;
__boot_data u32 uid, gid;
__boot_data unsigned int rdev;
__boot_data u32 mtime;

__boot_data char *header_buf, *symlink_buf, *name_buf;

__boot_data int wfd;
__boot_data char *vcollected;

__boot_data link_entry *link_hash[LINK_HASH_SIZE];
__boot_data list_link dir_list = LIST_HEAD_INIT(dir_list);

__boot_data bool retain_initrd;


__boot_text bool s_isreg(umode_t m) { return (m & S_IFMT) == S_IFREG; }
__boot_text bool s_isdir(umode_t m) { return (m & S_IFMT) == S_IFDIR; }
__boot_text bool s_islnk(umode_t m) { return (m & S_IFMT) == S_IFLNK; }
__boot_text bool s_isnode(umode_t m)
{
	umode_t t = m & S_IFMT;
	return t == S_IFCHR || t == S_IFBLK || t == S_IFIFO || t == S_IFSOCK;
}

// The device number in the 32-bit user encoding that mknod takes.
__boot_text unsigned int encode_dev(unsigned long major_nr, unsigned long minor_nr)
{
	return static_cast<unsigned int>((minor_nr & 0xff) | ((major_nr & 0xfff) << 8) |
					 ((minor_nr & ~0xffUL) << 12));
}

__boot_text void eat(unsigned long n)
{
	victim += n;
	this_header += n;
	byte_count -= n;
}

__boot_text void initramfs_set_mtime(const char *name, u32 time)
{
	timespec64 t[2] = {{time, 0}, {time, 0}};
	utimes_by_path_or_fd(AT_FDCWD, kernel_ptr(name), t, AT_SYMLINK_NOFOLLOW);
}

__boot_text void dir_add(const char *name, u32 time)
{
	auto *de = static_cast<dir_entry *>(kmalloc(sizeof(dir_entry), GFP_KERNEL));
	if (!de)
		panic("can't allocate dir_entry buffer");
	de->name = kstrdup(name, GFP_KERNEL);
	if (!de->name)
		panic("can't allocate dir_entry buffer");
	de->mtime = time;
	list_add(&de->list, &dir_list);
}

// Last created first: a directory's time is set after its children's.
__boot_text void dir_utime()
{
	dir_entry *de, *tmp;
	list_for_each_entry_safe(de, tmp, &dir_list, list) {
		list_del(&de->list);
		initramfs_set_mtime(de->name, de->mtime);
		kfree(de->name);
		kfree(de);
	}
}

__boot_text int link_hash_bucket(unsigned long major_nr, unsigned long minor_nr, unsigned long ino_nr)
{
	unsigned long t = ino_nr + minor_nr + (major_nr << 3);
	t += t >> 5;
	return static_cast<int>(t & (LINK_HASH_SIZE - 1));
}

// The name an earlier entry of this file was created under, or null after
// recording the current name for the entries that follow.
__boot_text const char *find_link(const char *name)
{
	link_entry **p;
	for (p = &link_hash[link_hash_bucket(major, minor, ino)]; *p; p = &(*p)->next) {
		link_entry *q = *p;
		if (q->ino == ino && q->minor == minor && q->major == major &&
		    ((q->mode ^ mode) & S_IFMT) == 0)
			return q->name;
	}
	auto *q = static_cast<link_entry *>(kmalloc(sizeof(link_entry), GFP_KERNEL));
	if (!q)
		panic("can't allocate link hash entry");
	q->ino = ino;
	q->minor = minor;
	q->major = major;
	q->mode = mode;
	strlcpy(q->name, name, sizeof(q->name));
	q->next = nullptr;
	*p = q;
	return nullptr;
}

__boot_text void free_link_hash()
{
	for (link_entry *&head : link_hash) {
		while (head) {
			link_entry *q = head;
			head = q->next;
			kfree(q);
		}
	}
}

// 1 when the name became a hard link of an earlier entry, -1 when that
// link failed, 0 when the entry is to be created itself.
__boot_text int initramfs_maybe_link(const char *name)
{
	if (nlink >= 2) {
		const char *old = find_link(name);
		if (old)
			return syscall_link(kernel_ptr(old), kernel_ptr(name)) < 0 ? -1 : 1;
	}
	return 0;
}

// An existing object of another type than the entry's goes first (mode 0
// matches no type).
__boot_text void initramfs_clean_path(const char *path, umode_t fmode)
{
	stat_o32 st;
	if (syscall_lstat(kernel_ptr(path), user_ptr<stat_o32>(reinterpret_cast<uintptr_t>(&st))))
		return;
	umode_t existing = static_cast<umode_t>(st.st_mode);
	if ((existing ^ fmode) & S_IFMT) {
		if (s_isdir(existing))
			syscall_rmdir(kernel_ptr(path));
		else
			syscall_unlink(kernel_ptr(path));
	}
}

__boot_text long initramfs_write_all(int fd, const char *p, unsigned long count)
{
	long out = 0;
	while (count) {
		long rv = syscall_write(static_cast<unsigned int>(fd), kernel_ptr(p), count);
		if (rv < 0) {
			if (rv == -EINTR || rv == -EAGAIN)
				continue;
			return out ? out : rv;
		}
		if (rv == 0)
			break;
		p += rv;
		out += rv;
		count -= static_cast<unsigned long>(rv);
	}
	return out;
}

__boot_text void parse_header(const char *s)
{
	unsigned long parsed[CPIO_HEADER_FIELDS];
	char buf[9];
	buf[8] = '\0';
	s += 6;
	for (int i = 0; i < CPIO_HEADER_FIELDS; i++, s += 8) {
		memcpy(buf, s, 8);
		parsed[i] = simple_strtoul(buf, nullptr, 16);
	}
	ino = parsed[0];
	mode = static_cast<umode_t>(parsed[1]);
	uid = static_cast<u32>(parsed[2]);
	gid = static_cast<u32>(parsed[3]);
	nlink = parsed[4];
	mtime = static_cast<u32>(parsed[5]);
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	rdev = encode_dev(parsed[9], parsed[10]);
	name_len = parsed[11];
}

// A fixed-size item: used in place when the piece holds it, else collected
// into buf over as many pieces as it takes.
__boot_text void initramfs_read_into(char *buf, unsigned long size, cpio_state next)
{
	if (byte_count >= size) {
		collected = victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		state = ST_COLLECTING;
	}
}

__boot_text int do_await_header()
{
	initramfs_read_into(header_buf, CPIO_HEADER_SIZE, ST_HEADER_READY);
	return 0;
}

__boot_text int do_collect()
{
	unsigned long n = remains < byte_count ? remains : byte_count;
	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	if ((remains -= n) != 0)
		return 1;
	state = next_state;
	return 0;
}

__boot_text int do_header_ready()
{
	if (memcmp(collected, "070707", 6) == 0) {
		initramfs_set_error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(collected, "070701", 6) != 0) {
		initramfs_set_error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	next_header = (this_header + name_span(name_len) + body_len + 3) & ~3ULL;
	state = ST_SKIPPING;
	// A skipped entry is followed by the next one: without this, a header
	// that was collected over two pieces would be parsed again after the
	// skip, and the entries behind it taken for its body.
	next_state = ST_BETWEEN_ENTRIES;
	if (name_len == 0 || name_len > CPIO_PATH_MAX)
		return 0;
	if (s_islnk(mode)) {
		if (body_len > CPIO_PATH_MAX)
			return 0;
		collect = collected = symlink_buf;
		remains = name_span(name_len) + body_len;
		next_state = ST_SYMLINK_READY;
		state = ST_COLLECTING;
		return 0;
	}
	if (s_isreg(mode) || !body_len)
		initramfs_read_into(name_buf, name_span(name_len), ST_NAME_READY);
	return 0;
}

__boot_text int do_skipping()
{
	if (this_header + byte_count < next_header) {
		eat(byte_count);
		return 1;
	}
	eat(static_cast<unsigned long>(next_header - this_header));
	state = next_state;
	return 0;
}

__boot_text int do_between_entries()
{
	while (byte_count && *victim == '\0')
		eat(1);
	if (byte_count && (this_header & 3))
		initramfs_set_error("broken padding");
	return 1;
}

__boot_text int do_name_ready()
{
	state = ST_SKIPPING;
	next_state = ST_BETWEEN_ENTRIES;
	// The name size counts the terminating zero: an archive that lacks it
	// must not make the walk read past the name.
	collected[name_len - 1] = '\0';
	if (strcmp(collected, "TRAILER!!!") == 0) {
		free_link_hash();
		return 0;
	}
	initramfs_clean_path(collected, mode);
	if (s_isreg(mode)) {
		int ml = initramfs_maybe_link(collected);
		if (ml >= 0) {
			int flags = O_WRONLY | O_CREAT;
			if (ml != 1)
				flags |= O_TRUNC;
			long fd = syscall_open(kernel_ptr(collected), flags, mode);
			if (fd >= 0) {
				wfd = static_cast<int>(fd);
				syscall_fchown(static_cast<unsigned int>(wfd), uid, gid);
				syscall_fchmod(static_cast<unsigned int>(wfd), mode);
				if (body_len)
					syscall_ftruncate(static_cast<unsigned int>(wfd), body_len);
				vcollected = kstrdup(collected, GFP_KERNEL);
				state = ST_COPYING_BODY;
			}
		}
	} else if (s_isdir(mode)) {
		syscall_mkdir(kernel_ptr(collected), mode);
		syscall_chown(kernel_ptr(collected), uid, gid);
		syscall_chmod(kernel_ptr(collected), mode);
		dir_add(collected, mtime);
	} else if (s_isnode(mode)) {
		if (initramfs_maybe_link(collected) == 0) {
			syscall_mknod(kernel_ptr(collected), mode, rdev);
			syscall_chown(kernel_ptr(collected), uid, gid);
			syscall_chmod(kernel_ptr(collected), mode);
			initramfs_set_mtime(collected, mtime);
		}
	}
	return 0;
}

__boot_text void finish_file()
{
	syscall_close(static_cast<unsigned int>(wfd));
	if (vcollected)
		initramfs_set_mtime(vcollected, mtime);
	kfree(vcollected);
	vcollected = nullptr;
}

__boot_text int do_copying_body()
{
	if (byte_count >= body_len) {
		if (initramfs_write_all(wfd, victim, body_len) != static_cast<long>(body_len))
			initramfs_set_error("write error");
		finish_file();
		eat(body_len);
		state = ST_SKIPPING;
		return 0;
	}
	if (initramfs_write_all(wfd, victim, byte_count) != static_cast<long>(byte_count))
		initramfs_set_error("write error");
	body_len -= byte_count;
	eat(byte_count);
	return 1;
}

__boot_text int do_symlink_ready()
{
	collected[name_span(name_len) + body_len] = '\0';
	collected[name_len - 1] = '\0';
	initramfs_clean_path(collected, 0);
	syscall_symlink(kernel_ptr(collected + name_span(name_len)), kernel_ptr(collected));
	syscall_lchown(kernel_ptr(collected), uid, gid);
	initramfs_set_mtime(collected, mtime);
	state = ST_SKIPPING;
	next_state = ST_BETWEEN_ENTRIES;
	return 0;
}

int (*const actions[])() __boot_rodata = {
	do_await_header, do_collect,     do_header_ready,  do_skipping,
	do_name_ready,   do_copying_body, do_symlink_ready, do_between_entries,
};

__boot_text long initramfs_write_buffer(char *buf, unsigned long len)
{
	byte_count = len;
	victim = buf;
	while (!actions[state]())
		;
	return static_cast<long>(len - byte_count);
}

__boot_text void free_initrd()
{
	if (!retain_initrd)
		mips_free_initrd_memory(initrd_start_addr, initrd_end_addr);
	initrd_start_addr = 0;
	initrd_end_addr = 0;
}

// "retain_initrd": keep the RAM disk's pages after unpacking.
__boot_text int retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	retain_initrd = true;
	return 1;
}

}  // namespace

boot_setup("retain_initrd", retain_initrd_param);

__boot_text void initramfs_set_error(const char *text)
{
	if (!message)
		message = text;
}

__boot_text long initramfs_flush_buffer(void *bufv, unsigned long len)
{
	char *buf = static_cast<char *>(bufv);
	unsigned long orig_len = len;
	long written;

	if (message)
		return -1;
	while ((written = initramfs_write_buffer(buf, len)) < static_cast<long>(len) && !message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= static_cast<unsigned long>(written);
			state = ST_AWAIT_HEADER;
		} else if (c == '\0') {
			buf += written;
			len -= static_cast<unsigned long>(written);
			state = ST_BETWEEN_ENTRIES;
		} else {
			initramfs_set_error("junk in compressed archive");
		}
	}
	return static_cast<long>(orig_len);
}

__boot_text const char *initramfs_unpack(char *buf, unsigned long len)
{
	header_buf = static_cast<char *>(kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL));
	symlink_buf = static_cast<char *>(kmalloc(SYMLINK_BUF_SIZE, GFP_KERNEL));
	name_buf = static_cast<char *>(kmalloc(NAME_BUF_SIZE, GFP_KERNEL));
	if (!header_buf || !symlink_buf || !name_buf)
		panic("can't allocate buffers");

	state = ST_AWAIT_HEADER;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		u64 saved_offset = this_header;
		long consumed = 0;

		if (*buf == '0' && !(this_header & 3)) {
			state = ST_AWAIT_HEADER;
			long written = initramfs_write_buffer(buf, len);
			buf += written;
			len -= static_cast<unsigned long>(written);
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		this_header = 0;
		const char *compress_name;
		decompress_fn decompress =
			decompressor_find_by_magic(reinterpret_cast<u8 *>(buf), static_cast<long>(len),
						   &compress_name);
		if (decompress) {
			int res = decompress(reinterpret_cast<u8 *>(buf), static_cast<long>(len), nullptr,
					     initramfs_flush_buffer, nullptr, &consumed,
					     initramfs_set_error);
			if (res)
				initramfs_set_error("decompressor failed");
		} else if (compress_name) {
			if (!message) {
				snprintf(message_buf, sizeof(message_buf),
					 "compression method %s not configured", compress_name);
				message = message_buf;
			}
		} else {
			initramfs_set_error("junk in compressed archive");
		}
		if (state != ST_BETWEEN_ENTRIES)
			initramfs_set_error("junk in compressed archive");
		this_header = saved_offset + static_cast<u64>(consumed);
		buf += consumed;
		len -= static_cast<unsigned long>(consumed);
	}
	dir_utime();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	return message;
}

__boot_text int initramfs_populate_rootfs()
{
	const char *err = initramfs_unpack(initramfs_start,
					   static_cast<unsigned long>(initramfs_end - initramfs_start));
	if (err)
		panic("%s", err);
	if (initrd_start_addr) {
		printk(KERN_INFO "Unpacking initramfs...\n");
		err = initramfs_unpack(reinterpret_cast<char *>(initrd_start_addr),
				       initrd_end_addr - initrd_start_addr);
		if (err)
			printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
		free_initrd();
		elevator_request_default_module();
	}
	return 0;
}

rootfs_initcall(initramfs_populate_rootfs);

}  // namespace quarn
