// Character major 1 ("mem"): /dev/null, /dev/zero, /dev/full, /dev/port,
// the random devices and /dev/kmsg. One open for the whole major looks
// the minor up in a fixed table and gives the file the device's own
// operations. There is no /dev/mem and no /dev/kmem: their slots are empty.
#include "capability.h"
#include "cdev.h"
#include "device.h"
#include "err.h"
#include "file.h"
#include "init.h"
#include "io.h"
#include "mm.h"
#include "printk.h"
#include "random.h"
#include "sched.h"
#include "shmem_fs.h"
#include "slab.h"
#include "splice.h"
#include "syslog.h"
#include "task.h"
#include "tty.h"
#include "vfs.h"

namespace quarn {

// The vector forms (mem_iter.cpp).
ssize_t null_dev_read_iter(kernel_io_block *iocb, io_vector_iterator *to);
ssize_t null_dev_write_iter(kernel_io_block *iocb, io_vector_iterator *from);
ssize_t zero_dev_read_iter(kernel_io_block *iocb, io_vector_iterator *to);

namespace {

constexpr u32 MEM_MAJOR = 1;
constexpr unsigned int O_NONBLOCK_FLAG = 0x80;

// ---- /dev/null, /dev/zero, /dev/full ------------------------------------------------------

loff_t null_dev_seek(filp *file, loff_t, int)
{
	// Every seek succeeds and lands on 0, whatever offset and whence were given. The null, zero
	// and full devices share this.
	file->pos = 0;
	return 0;
}

ssize_t null_dev_read(filp *, user_ptr<char>, size_t, loff_t *) { return 0; }
ssize_t null_dev_write(filp *, user_ptr<const char>, size_t count, loff_t *) { return static_cast<ssize_t>(count); }

// Every byte the pipe offers is consumed.
int null_dev_splice_actor(pipe_info *, pipe_buf_slot *, splice_desc *sd) { return static_cast<int>(sd->len); }

// The actor claims the full length of each buffer without touching the data, so the pipe is
// drained and the writer sees its bytes accepted.
ssize_t null_dev_splice_write(void *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags)
{
	return splice_pipe_to_actor(static_cast<pipe_info *>(pipe), out, pos, len, flags, null_dev_splice_actor);
}

int zero_dev_mmap(filp *, vm_area_struct *vma)
{
	// Only a mapping with this flag bit gets a shmem backing object. Any other is left as it is
	// and reported as a success.
	if (vma->vm_flags & 0x8)
		return shmem_attach_zero_backing(vma);
	return 0;
}

// Fails before looking at the buffer or the count, so even a write of zero bytes gets -ENOSPC.
ssize_t full_dev_write(filp *, user_ptr<const char>, size_t, loff_t *) { return -ENOSPC; }

// ---- /dev/port --------------------------------------------------------------------------------

constexpr u32 IO_PORTS = 0x10000;

// The capability is tested once, at open; the read and write methods do not repeat the test.
int port_dev_open(inode_cache *, filp *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

ssize_t port_dev_read(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	// The whole range is checked once here, which is what permits the unchecked __put_user for
	// each byte in the loop.
	if (!access_ok(buf, count))
		return -EFAULT;
	u32 i = static_cast<u32>(*ppos);
	user_ptr<char> p = buf;
	// The file position is the port number. A read of 4 bytes at 0xFFFE transfers 2 and leaves the
	// position at 0x10000, where the next read returns 0 as at end of file.
	while (count > 0 && i < IO_PORTS) {
		u8 v = ioread8(reinterpret_cast<void *>(mips_io_port_base + i));
		// A fault returns at once without storing the position, even if earlier bytes were copied.
		// The ports up to this one have been read by then, and device registers may change when
		// read.
		if (__put_user(static_cast<char>(v), p))
			return -EFAULT;
		p = p + 1;
		i++;
		count--;
	}
	*ppos = i;
	(void)file;
	return static_cast<ssize_t>(p.addr - buf.addr);
}

ssize_t port_dev_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	if (!access_ok(buf, count))
		return -EFAULT;
	u32 i = static_cast<u32>(*ppos);
	user_ptr<const char> p = buf;
	while (count > 0 && i < IO_PORTS) {
		char c;
		// Unlike the read, a fault after the first byte ends the loop normally: ports already
		// written are counted and the position moves past them. Only a fault on the very first
		// byte returns -EFAULT.
		if (__get_user(c, p)) {
			if (p.addr != buf.addr)
				break;
			return -EFAULT;
		}
		iowrite8(static_cast<u8>(c), reinterpret_cast<void *>(mips_io_port_base + i));
		p = p + 1;
		i++;
		count--;
	}
	*ppos = i;
	(void)file;
	return static_cast<ssize_t>(p.addr - buf.addr);
}

loff_t port_dev_seek(filp *file, loff_t offset, int whence)
{
	// Keeps the read and update of the position in a relative seek together with respect to other
	// seeks on the same inode.
	mutex_lock(&file->inode->i_mutex);
	loff_t ret;
	switch (whence) {
	case 1:
		// From position 0x10, an offset of -0x20 gives -0x10, which is huge as a u64 and so is
		// refused below with the position unchanged. Seeking from the end is not supported and
		// gets -EINVAL.
		offset += file->pos;
		[[fallthrough]];
	case 0:
		// Negative positions and those of 0xFFFFF001 and above would
		// look like errors.
		if (static_cast<u64>(offset) >= 0xFFFFF001ull) {
			ret = -EOVERFLOW;
			break;
		}
		file->pos = offset;
		ret = file->pos;
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&file->inode->i_mutex);
	return ret;
}

// ---- /dev/kmsg ----------------------------------------------------------------------------

int kmsg_dev_open(inode_cache *, filp *file)
{
	devkmsg_user *user = nullptr;
	// The second argument is false only if the low two bits of the open flags equal 1. Whatever
	// state comes back is stored, and the read, seek and poll methods check it for null.
	int ret = devkmsg_open(&user, (file->flags & 0x3) != 1);
	if (ret)
		return ret;
	file->private_data = user;
	return 0;
}

int kmsg_dev_release(inode_cache *, filp *file)
{
	if (file->private_data)
		devkmsg_release(static_cast<devkmsg_user *>(file->private_data));
	return 0;
}

ssize_t kmsg_dev_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	auto *user = static_cast<devkmsg_user *>(file->private_data);
	if (!user)
		return -EBADF;
	return devkmsg_read(user, buf, count, file->flags & O_NONBLOCK_FLAG);
}

ssize_t kmsg_dev_write(filp *, user_ptr<const char> buf, size_t count, loff_t *)
{
	// Needs no per-open state, so it works on a file whose private_data is null.
	return devkmsg_write(buf, count);
}

loff_t kmsg_dev_llseek(filp *file, loff_t offset, int whence)
{
	auto *user = static_cast<devkmsg_user *>(file->private_data);
	if (!user)
		return -EBADF;
	return devkmsg_llseek(user, offset, whence);
}

unsigned int kmsg_dev_poll(filp *file, poll_wait_table *)
{
	auto *user = static_cast<devkmsg_user *>(file->private_data);
	if (!user)
		return 0x8 | 0x10;
	return devkmsg_poll_mask(user);
}

const file_ops null_dev_ops = {
	.llseek = null_dev_seek,
	.read = null_dev_read,
	.write = null_dev_write,
	.read_iter = null_dev_read_iter,
	.write_iter = null_dev_write_iter,
	.splice_write = null_dev_splice_write,
};

const file_ops zero_dev_ops = {
	.llseek = null_dev_seek,
	.write = null_dev_write,
	.read_iter = zero_dev_read_iter,
	.write_iter = null_dev_write_iter,
	.mmap = zero_dev_mmap,
};

// Reads produce zeros through the same method as /dev/zero; writes are what differ.
const file_ops full_dev_ops = {
	.llseek = null_dev_seek,
	.write = full_dev_write,
	.read_iter = zero_dev_read_iter,
};

const file_ops port_dev_ops = {
	.llseek = port_dev_seek,
	.read = port_dev_read,
	.write = port_dev_write,
	.open = port_dev_open,
};

const file_ops kmsg_dev_ops = {
	.llseek = kmsg_dev_llseek,
	.read = kmsg_dev_read,
	.write = kmsg_dev_write,
	.poll = kmsg_dev_poll,
	.open = kmsg_dev_open,
	.release = kmsg_dev_release,
};

// A null ops marks an empty slot. A mode of 0 means that mem_node_mode leaves the node's mode
// alone, and extra_mode is ORed into the file's mode at open.
struct mem_minor_entry {
	const char *name;
	u16 mode;
	const file_ops *ops;
	u32 extra_mode;
};

// The index is the minor number, so the order is fixed: null is 3, zero is 5, kmsg is 11. The size
// 12 is repeated in mem_minor_lookup, mem_node_mode and mem_devices_init, and all must change
// together.
mem_minor_entry mem_minor_table[12] = {
	{nullptr, 0, nullptr, 0},
	{nullptr, 0, nullptr, 0},
	{nullptr, 0, nullptr, 0},
	{"null", 0666, &null_dev_ops, 0},
	{"port", 0, &port_dev_ops, 0},
	{"zero", 0666, &zero_dev_ops, 0},
	{nullptr, 0, nullptr, 0},
	{"full", 0666, &full_dev_ops, 0},
	{"random", 0666, &random_dev_ops, 0},
	{"urandom", 0666, &urandom_dev_ops, 0},
	{nullptr, 0, nullptr, 0},
	{"kmsg", 0644, &kmsg_dev_ops, 0},
};

const mem_minor_entry *mem_minor_lookup(unsigned int minor)
{
	// The major is registered for 256 minors, so numbers from 12 up do arrive here and must not
	// index the table.
	if (minor >= 12)
		return nullptr;
	const mem_minor_entry *e = &mem_minor_table[minor];
	return e->ops ? e : nullptr;
}

}  // namespace

int mem_major_open(inode_cache *inode, filp *file)
{
	const mem_minor_entry *e = mem_minor_lookup(inode->rdev & 0xfffff);
	if (!e)
		return -ENXIO;
	// Replaced before the device's own open runs, so later calls on this file go straight to the
	// device's methods. A device without an open method needs nothing more.
	file->ops = e->ops;
	file->mode |= e->extra_mode;
	if (e->ops->open)
		return e->ops->open(inode, file);
	return 0;
}

const file_ops mem_major_ops = {
	.llseek = noop_llseek,
	.open = mem_major_open,
};

// The class's node callback: no node name of its own; the slot's mode
// when it has one.
char *mem_node_mode(device *dev, u16 *mode)
{
	// The low 20 bits hold the minor, matching how mem_devices_init builds the number: 1 << 20 | 3
	// is 0x100003 for null.
	unsigned int minor = dev->devt & 0xfffff;
	if (mode && minor < 12 && mem_minor_table[minor].mode)
		*mode = mem_minor_table[minor].mode;
	return nullptr;
}

namespace {

int mem_devices_init()
{
	// A failure here is only printed, and setup carries on with the class.
	if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &mem_major_ops) < 0)
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);
	device_class *cls = __class_create(nullptr, "mem", nullptr);
	if (IS_ERR(cls))
		return static_cast<int>(PTR_ERR(cls));
	// Set before the devices are created, so that their nodes can get the modes from the table.
	cls->devnode = mem_node_mode;
	for (unsigned int minor = 1; minor < 12; minor++)
		if (mem_minor_table[minor].name)
			device_create(cls, nullptr, MEM_MAJOR << 20 | minor, nullptr, "%s", mem_minor_table[minor].name);
	// The terminal devices are set up from here, and their result becomes the result of this
	// initcall.
	return tty_devices_init();
}
fs_initcall(mem_devices_init);

}  // namespace

}  // namespace quarn
