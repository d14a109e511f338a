// The MTD character devices on major 90: "mtd%d" (minor 2N, read-write)
// and "mtd%dro" (2N + 1) serve raw flash at the file position (the data
// area; in the special file modes the OTP registers or raw data without
// ECC) and the ioctls of the flash tools: geometry, erase, OOB access,
// bad blocks, locking, ECC information and run-time partitioning.
//
// mtd_char_mutex serialises every open and every ioctl of all of them,
// the sleep of an erase included; reads and writes rely on the methods.
#include "mtd.h"

#include "capability.h"
#include "cdev.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "kdev.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

#include "mtd_internal.h"

namespace quarn {

namespace {

// Taken in mtd_char_open and mtd_char_ioctl and released at the single way out of both. While one
// command runs, sleeps included, no other ioctl can change the file mode under it.
DEFINE_MUTEX(mtd_char_mutex);

// mtd_char_file::file_mode.
constexpr int MTD_FILE_MODE_NORMAL = 0;
constexpr int MTD_FILE_MODE_OTP_FACTORY = 1;
constexpr int MTD_FILE_MODE_OTP_USER = 2;
constexpr int MTD_FILE_MODE_RAW = 3;

// One record per open file: mtd_char_open makes it, mtd_char_release frees it, and in between it
// hangs on file->private_data.
struct mtd_char_file {
	mtd_device *device;  // with a use reference while the file is open
	// Read and write look at this again for each chunk. The ioctls set it back to normal before
	// they try another mode, so a refused switch leaves the file on plain data and not in its
	// former mode.
	int file_mode;
};

// ---- The records user space passes (little-endian, 32-bit pointers) ----------------------

struct mtd_user_info {
	u8 type;
	// Named padding and not a hole, so that the zeroed record in MEMGETINFO has no unset byte when
	// it is copied out.
	u8 pad[3];
	u32 flags;
	u32 size;
	u32 erasesize;
	u32 writesize;
	u32 oobsize;
	u32 reserved[2];
};
// The size has to match the one inside the command number (0x20 in MEMGETINFO): the access check
// in mtd_char_command uses the number, the copies use sizeof.
static_assert(sizeof(mtd_user_info) == 32);

struct mtd_user_range {
	u32 start;
	u32 length;
};
struct mtd_user_range64 {
	u64 start;
	u64 length;
};
static_assert(sizeof(mtd_user_range64) == 16);

// Goes both ways: the fields are read as the request, then one word of the record is overwritten
// with the number of OOB bytes done.
struct mtd_user_oob_buf {
	u32 start;
	u32 length;
	u32 ptr;
};
struct mtd_user_oob_buf64 {
	u64 start;
	// Keeps length at byte 12, the fourth word, where both 64-bit OOB commands store their count.
	u32 pad;
	u32 length;
	u64 ptr;
};
static_assert(sizeof(mtd_user_oob_buf) == 12 && sizeof(mtd_user_oob_buf64) == 24);

struct mtd_user_region {
	u32 offset;
	u32 erasesize;
	u32 numblocks;
	// The one field the caller fills in: MEMGETREGIONINFO fetches it from byte 12 and answers with
	// the whole record.
	u32 regionindex;
};

struct mtd_user_oob_select {
	u32 useecc;
	u32 eccbytes;
	u32 oobfree[8][2];
	u32 eccpos[32];
};
static_assert(sizeof(mtd_user_oob_select) == 200);

struct mtd_user_ecc_layout {
	u32 eccbytes;
	u32 eccpos[64];
	u32 oobavail;
	nand_oob_free oobfree[8];
};
static_assert(sizeof(mtd_user_ecc_layout) == 328);

// These two types are the kernel's own, yet they go to user space as they are, so their sizes
// belong to the interface. The 12 is also the divisor that turns OTP bytes into a region count.
static_assert(sizeof(mtd_ecc_counters) == 16);
static_assert(sizeof(mtd_otp_region) == 12);

struct mtd_user_write_req {
	u64 start;
	u64 len;
	u64 ooblen;
	u64 usr_data;
	u64 usr_oob;
	u8 mode;
	u8 padding[7];
};
static_assert(sizeof(mtd_user_write_req) == 48);

struct mtd_part_ioctl_request {
	s32 op;
	s32 flags;
	s32 datalen;
	// A 32-bit user address of an mtd_part_ioctl_entry, which is fetched by a second copy.
	u32 data;
};
struct mtd_part_ioctl_entry {
	s64 start;
	s64 length;
	s32 pno;
	// May arrive without a terminating zero. mtd_char_partition_cmd writes one into the last byte,
	// which leaves 63 usable characters.
	char devname[64];
	char volname[64];
	u8 reserved[4];
} __attribute__((packed));
static_assert(sizeof(mtd_part_ioctl_request) == 16 && sizeof(mtd_part_ioctl_entry) == 152);

constexpr int PART_OP_ADD = 1;
constexpr int PART_OP_DELETE = 2;

// ioctl commands.
constexpr unsigned int MEMGETINFO = 0x40204d01;
constexpr unsigned int MEMERASE = 0x80084d02;
constexpr unsigned int MEMWRITEOOB = 0xc00c4d03;
constexpr unsigned int MEMREADOOB = 0xc00c4d04;
constexpr unsigned int MEMLOCK = 0x80084d05;
constexpr unsigned int MEMUNLOCK = 0x80084d06;
constexpr unsigned int MEMGETREGIONCOUNT = 0x40044d07;
constexpr unsigned int MEMGETREGIONINFO = 0xc0104d08;
constexpr unsigned int MEMGETOOBSEL = 0x40c84d0a;
constexpr unsigned int MEMGETBADBLOCK = 0x80084d0b;
constexpr unsigned int MEMSETBADBLOCK = 0x80084d0c;
constexpr unsigned int OTPSELECT = 0x40044d0d;
constexpr unsigned int OTPGETREGIONCOUNT = 0x80044d0e;
constexpr unsigned int OTPGETREGIONINFO = 0x800c4d0f;
constexpr unsigned int OTPLOCK = 0x400c4d10;
constexpr unsigned int ECCGETLAYOUT = 0x41484d11;
constexpr unsigned int ECCGETSTATS = 0x40104d12;
constexpr unsigned int MTDFILEMODE = 0x20004d13;
constexpr unsigned int MEMERASE64 = 0x80104d14;
constexpr unsigned int MEMWRITEOOB64 = 0xc0184d15;
constexpr unsigned int MEMREADOOB64 = 0xc0184d16;
constexpr unsigned int MEMISLOCKED = 0x40084d17;
constexpr unsigned int MEMWRITE = 0xc0304d18;
constexpr unsigned int BLKPG = 0x20001269;
constexpr unsigned int BLKRRPART = 0x2000125f;

// With either bit set, arg is an address and is checked up front in the same way for both
// directions. MTDFILEMODE, BLKPG and BLKRRPART carry neither bit.
constexpr unsigned int IOC_DATA_TO_USER = 0x40000000;
constexpr unsigned int IOC_DATA_FROM_USER = 0x80000000;

// Bounds the kernel buffer that an OOB read or write allocates from a length the caller chose.
constexpr size_t MTD_OOB_MAX = 4096;
// Room for 341 region records of 12 bytes.
constexpr size_t MTD_OTP_INFO_SIZE = 4096;

// Holds only between a successful open, which sets private_data as its last step, and release,
// which clears it.
inline mtd_char_file *file_record(filp *file) { return static_cast<mtd_char_file *>(file->private_data); }
inline bool open_for_write(const filp *file) { return file->mode & FMODE_WRITE; }

// ---- Open, release, seek, read, write ---------------------------------------------------------

int mtd_char_open(inode_cache *inode, filp *file)
{
	// Two minors share a device: minor 5 is device 2 (5 >> 1) through its read-only node (5 & 1),
	// minor 4 the same device read-write. Writing through an odd minor is refused before the lock
	// or a reference is taken.
	unsigned int minor = MINOR(inode->rdev);
	if (open_for_write(file) && (minor & 1))
		return -EACCES;

	int ret = 0;
	mutex_lock(&mtd_char_mutex);
	// Takes the use reference that is dropped at out_put on a later failure, or in release. When
	// this call itself fails there is nothing to drop, so that path jumps past the put.
	mtd_device *mtd = get_mtd_device(nullptr, static_cast<int>(minor >> 1));
	if (IS_ERR(mtd)) {
		ret = static_cast<int>(PTR_ERR(mtd));
		goto out;
	}
	if (mtd->type == MTD_ABSENT) {
		ret = -ENODEV;
		goto out_put;
	}
	// The read-write minor alone is not enough: the device must be writable too. It can still be
	// opened for reading if it is not.
	if (open_for_write(file) && !(mtd->flags & MTD_WRITABLE)) {
		ret = -EACCES;
		goto out_put;
	}
	{
		auto *mfi = static_cast<mtd_char_file *>(kzalloc(sizeof(mtd_char_file), GFP_KERNEL));
		if (!mfi) {
			ret = -ENOMEM;
			goto out_put;
		}
		mfi->device = mtd;
		mfi->file_mode = MTD_FILE_MODE_NORMAL;
		file->private_data = mfi;
	}
	// Success goes round out_put, because the reference now belongs to the open file.
	goto out;

out_put:
	put_mtd_device(mtd);
out:
	mutex_unlock(&mtd_char_mutex);
	return ret;
}

int mtd_char_release(inode_cache *, filp *file)
{
	mtd_char_file *mfi = file_record(file);
	// A reader has written nothing, so only a writer's close syncs. The sync comes before the put,
	// while the reference still holds the device.
	if (open_for_write(file))
		mtd_device_sync(mfi->device);
	put_mtd_device(mfi->device);
	file->private_data = nullptr;
	kfree(mfi);
	return 0;
}

loff_t mtd_char_seek(filp *file, loff_t offset, int whence)
{
	// The end position itself can be reached; a read there returns 0 and a write -ENOSPC.
	return fixed_size_llseek(file, offset, whence, static_cast<loff_t>(file_record(file)->device->size));
}

// Data without ECC, through the OOB methods (the raw file mode).
mtd_oob_request raw_data_request(u8 *buf, size_t len)
{
	// The zeroed record has no OOB buffer, so the request moves data alone. The data buffer stays
	// the caller's to free.
	mtd_oob_request ops = {};
	ops.mode = MTD_OPS_RAW;
	ops.data_buffer = buf;
	ops.length = len;
	return ops;
}

// What is left of the device from pos, at most count bytes.
size_t mtd_char_clamp(const mtd_device *mtd, loff_t pos, size_t count)
{
	// At or past the end the subtraction below would wrap to a huge remainder, so that case leaves
	// here.
	if (pos < 0 || static_cast<u64>(pos) >= mtd->size)
		return 0;
	// Worked out in 64 bits. The narrowing cast is reached only when left is below count, so it
	// fits. On a 1 MiB device, position 0xFF000 with a count of 8192 gives 4096.
	u64 left = mtd->size - static_cast<u64>(pos);
	return count > left ? static_cast<size_t>(left) : count;
}

// A read that fails after earlier chunks reached the caller returns their
// count: the position stands after them, and the error comes again with
// the next read at the failing place.
ssize_t mtd_char_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	mtd_char_file *mfi = file_record(file);
	mtd_device *mtd = mfi->device;
	count = mtd_char_clamp(mtd, *pos, count);
	if (!count)
		return 0;
	// mtd_kmalloc_up_to gets the wanted size and may lower it, so a long read goes through a
	// smaller buffer in turns: 10000 bytes with a 4096-byte buffer move as 4096, 4096 and 1808.
	size_t size = count;
	u8 *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
	if (!kbuf)
		return -ENOMEM;

	ssize_t total = 0;
	while (count) {
		// done starts at 0 in each turn, so a method that leaves it untouched counts as no
		// progress.
		size_t len = count < size ? count : size, done = 0;
		int ret;
		switch (mfi->file_mode) {
		case MTD_FILE_MODE_OTP_FACTORY:
			ret = mtd_read_fact_prot_reg(mtd, *pos, len, &done, kbuf);
			break;
		case MTD_FILE_MODE_OTP_USER:
			ret = mtd_read_user_prot_reg(mtd, *pos, len, &done, kbuf);
			break;
		case MTD_FILE_MODE_RAW: {
			mtd_oob_request ops = raw_data_request(kbuf, len);
			ret = mtd_read_oob(mtd, *pos, &ops);
			// The OOB path reports progress in the request and not through done; it is carried
			// over for the code after the switch.
			done = ops.done_length;
			break;
		}
		default:
			ret = mtd_read(mtd, *pos, len, &done, kbuf);
		}
		// Corrected and uncorrectable pages are delivered as read.
		if (ret && ret != -EUCLEAN && ret != -EBADMSG) {
			kfree(kbuf);
			return total ? total : ret;
		}
		*pos += static_cast<loff_t>(done);
		if (copy_to_user(buf, kbuf, done)) {
			kfree(kbuf);
			return -EFAULT;
		}
		total += static_cast<ssize_t>(done);
		count -= done;
		buf = buf + static_cast<ptrdiff_t>(done);
		// Success without a single byte would repeat the same request for ever, so it ends the
		// read with what has been gathered.
		if (!done)
			break;
	}
	kfree(kbuf);
	return total;
}

// Likewise a write that fails after earlier chunks reached the flash
// returns their count: the position stands after them, and the error comes
// again with the next write at the failing place.
ssize_t mtd_char_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	mtd_char_file *mfi = file_record(file);
	mtd_device *mtd = mfi->device;
	// A writer that has filled the device gets an error here. With the clamp alone it would get 0,
	// which many programs answer by trying again.
	if (static_cast<u64>(*pos) == mtd->size)
		return -ENOSPC;
	count = mtd_char_clamp(mtd, *pos, count);
	if (!count)
		return 0;
	size_t size = count;
	u8 *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
	if (!kbuf)
		return -ENOMEM;

	ssize_t total = 0;
	while (count) {
		size_t len = count < size ? count : size, done = 0;
		// Each chunk is fetched just before its own write, so a bad address in a later chunk does
		// not undo the earlier ones.
		if (copy_from_user(kbuf, buf, len)) {
			kfree(kbuf);
			return -EFAULT;
		}
		int ret;
		switch (mfi->file_mode) {
		case MTD_FILE_MODE_OTP_FACTORY:
			// There is no write method for the factory registers; the error takes the common way
			// out below, which frees the buffer.
			ret = -EROFS;
			break;
		case MTD_FILE_MODE_OTP_USER:
			ret = mtd_write_user_prot_reg(mtd, *pos, len, &done, kbuf);
			break;
		case MTD_FILE_MODE_RAW: {
			mtd_oob_request ops = raw_data_request(kbuf, len);
			ret = mtd_oob_write(mtd, *pos, &ops);
			done = ops.done_length;
			break;
		}
		default:
			ret = mtd_write(mtd, *pos, len, &done, kbuf);
		}
		// No error is let pass here as it is in the read: -EUCLEAN and -EBADMSG end a write like
		// the rest.
		if (ret) {
			kfree(kbuf);
			return total ? total : ret;
		}
		*pos += static_cast<loff_t>(done);
		total += static_cast<ssize_t>(done);
		count -= done;
		buf = buf + static_cast<ptrdiff_t>(done);
		if (!done)
			break;
	}
	kfree(kbuf);
	return total;
}

// Mapping is refused for every device, whatever it could offer.
int mtd_char_mmap(filp *, vm_area_struct *) { return -ENODEV; }

// ---- ioctl commands ---------------------------------------------------------------------------

void mtd_char_erase_done(mtd_erase_request *req)
{
	// callback_data carries the address of the wait queue on the stack of mtd_char_erase.
	wake_up(reinterpret_cast<waitqueue_head *>(req->callback_data));
}

// Erases one range and sleeps until it has finished. wide selects the 64-bit record; the 32-bit
// one cannot name an address from 4 GiB on. Both are brought into the same request.
int mtd_char_erase(filp *file, mtd_device *mtd, user_ptr<void> argp, bool wide)
{
	if (!open_for_write(file))
		return -EPERM;
	auto *req = static_cast<mtd_erase_request *>(kzalloc(sizeof(mtd_erase_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	waitqueue_head waitq;
	init_waitqueue_head(&waitq);
	int ret = 0;
	if (wide) {
		mtd_user_range64 range;
		if (copy_from_user(&range, argp, sizeof(range)))
			ret = -EFAULT;
		req->address = range.start;
		req->length = range.length;
	} else {
		mtd_user_range range;
		if (copy_from_user(&range, argp, sizeof(range)))
			ret = -EFAULT;
		req->address = range.start;
		req->length = range.length;
	}
	if (!ret) {
		req->device = mtd;
		req->callback = mtd_char_erase_done;
		req->callback_data = reinterpret_cast<unsigned long>(&waitq);
		ret = mtd_erase(mtd, req);
		if (!ret) {
			// A 0 from mtd_erase says that the erase was accepted, not that it worked: the outcome
			// comes in req->state. The wait takes no signals, since the driver holds pointers to
			// req and to the queue while it works.
			wait_event(waitq, req->state == MTD_ERASE_DONE || req->state == MTD_ERASE_FAILED);
			ret = req->state == MTD_ERASE_FAILED ? -EIO : 0;
		}
	}
	kfree(req);
	return ret;
}

// The OOB bytes of the page at start, from its in-page offset on.
int mtd_char_oob_request(const mtd_char_file *mfi, u64 start, u32 length, mtd_oob_request *ops)
{
	const mtd_device *mtd = mfi->device;
	ops->oob_length = length;
	// start does two jobs. With 2048-byte pages, 4112 means OOB byte 16 of the page at 4096, and
	// mtd_page_start supplies the 4096. The mask needs writesize to be a power of two.
	ops->oob_offset = static_cast<u32>(start & (mtd->writesize - 1));
	// The raw file mode thus governs the OOB commands as well as read and write.
	ops->mode = mfi->file_mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
	// From offset 0 the bytes may run on into the following pages; from a later offset they have
	// to end with the page. With 64 OOB bytes and offset 16, a length of 48 passes and 49 is
	// refused.
	if (ops->oob_offset && length > mtd->oobsize - ops->oob_offset)
		return -EINVAL;
	return 0;
}

inline loff_t mtd_page_start(const mtd_device *mtd, u64 start)
{
	// The mask is widened before it is inverted. Inverted in 32 bits, it would clear the upper
	// half of start.
	return static_cast<loff_t>(start & ~static_cast<u64>(mtd->writesize - 1));
}

int mtd_char_write_oob(filp *file, mtd_char_file *mfi, u64 start, u32 length, user_ptr<u8> ptr,
		       user_ptr<u32> count_out)
{
	mtd_device *mtd = mfi->device;
	if (!open_for_write(file))
		return -EPERM;
	// Tested before memdup_user, which allocates as much as the length says.
	if (length > MTD_OOB_MAX)
		return -EINVAL;
	if (!mtd->write_oob)
		return -EOPNOTSUPP;
	if (!access_ok(ptr, length))
		return -EFAULT;
	mtd_oob_request ops = {};
	int ret = mtd_char_oob_request(mfi, start, length, &ops);
	if (ret)
		return ret;
	void *oob = memdup_user(ptr, length);
	if (IS_ERR(oob))
		return static_cast<int>(PTR_ERR(oob));
	ops.oob_buffer = static_cast<u8 *>(oob);
	ret = mtd_oob_write(mtd, mtd_page_start(mtd, start), &ops);
	// The count goes out even when the write failed, so the caller learns how far it got. A bad
	// count address makes the result -EFAULT although the flash may have changed by then.
	if (put_user(static_cast<u32>(ops.oob_done_length), count_out))
		ret = -EFAULT;
	kfree(oob);
	return ret;
}

int mtd_char_read_oob(mtd_char_file *mfi, u64 start, u32 length, user_ptr<u8> ptr, user_ptr<u32> count_out)
{
	mtd_device *mtd = mfi->device;
	if (length > MTD_OOB_MAX)
		return -EINVAL;
	if (!access_ok(ptr, length))
		return -EFAULT;
	mtd_oob_request ops = {};
	int ret = mtd_char_oob_request(mfi, start, length, &ops);
	if (ret)
		return ret;
	ops.oob_buffer = static_cast<u8 *>(kmalloc(length, GFP_KERNEL));
	if (!ops.oob_buffer)
		return -ENOMEM;
	ret = mtd_read_oob(mtd, mtd_page_start(mtd, start), &ops);
	// Past oob_done_length the kmalloc buffer holds old kernel bytes, so no more than that is
	// copied. Count and bytes go out before the result is judged, which lets a read with ECC
	// trouble still deliver its data.
	if (put_user(static_cast<u32>(ops.oob_done_length), count_out))
		ret = -EFAULT;
	else if (ops.oob_done_length && copy_to_user(ptr, ops.oob_buffer, ops.oob_done_length))
		ret = -EFAULT;
	kfree(ops.oob_buffer);
	// ECC trouble is the caller's to judge from the bytes.
	if (ret == -EUCLEAN || ret == -EBADMSG)
		return 0;
	return ret;
}

// An address of the 64-bit records: one with high bits is no user memory,
// and stands as the first address past user space, which the user check
// refuses.
user_ptr<u8> user_address(u64 address)
{
	return user_ptr<u8>(address > 0xFFFFFFFFu ? USER_ADDR_LIMIT : static_cast<uintptr_t>(address));
}

// A buffer of the 64-bit records: user memory, with a 32-bit length (one
// past 4 GiB names no memory this process has).
bool user_area_ok(u64 address, u64 length)
{
	// The length test has to come first: the cast to a 32-bit unsigned long would cut 0x100000010
	// down to 0x10.
	return length <= 0xFFFFFFFFu && access_ok(user_address(address), static_cast<unsigned long>(length));
}

// A zero pointer is no buffer, and its length then carries no bytes: the
// flash layer sees a length only with the buffer that holds it.
int mtd_char_write_req(filp *file, mtd_device *mtd, user_ptr<void> argp)
{
	if (!open_for_write(file))
		return -EPERM;
	mtd_user_write_req req;
	if (copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	if (!user_area_ok(req.usr_data, req.len) || !user_area_ok(req.usr_oob, req.ooblen))
		return -EFAULT;
	if (!mtd->write_oob)
		return -EOPNOTSUPP;
	user_ptr<const void> data = user_address(req.usr_data);
	user_ptr<const void> oob = user_address(req.usr_oob);
	// Neither data nor OOB bytes: nothing to write.
	if (data.is_null() && oob.is_null())
		return -EINVAL;

	mtd_oob_request ops = {};
	// The mode comes from the record here; the file mode plays no part, unlike in the other OOB
	// commands.
	ops.mode = req.mode;
	ops.length = data.is_null() ? 0 : static_cast<size_t>(req.len);
	ops.oob_length = oob.is_null() ? 0 : static_cast<size_t>(req.ooblen);
	ops.oob_offset = 0;
	if (!data.is_null()) {
		void *copy = memdup_user(data, ops.length);
		if (IS_ERR(copy))
			return static_cast<int>(PTR_ERR(copy));
		ops.data_buffer = static_cast<u8 *>(copy);
	}
	if (!oob.is_null()) {
		void *copy = memdup_user(oob, ops.oob_length);
		if (IS_ERR(copy)) {
			// The data copy already exists at this point and has no other owner.
			kfree(ops.data_buffer);
			return static_cast<int>(PTR_ERR(copy));
		}
		ops.oob_buffer = static_cast<u8 *>(copy);
	}
	int ret = mtd_oob_write(mtd, static_cast<loff_t>(req.start), &ops);
	// Either pointer may be null when its part was not given, and kfree ignores a null.
	kfree(ops.data_buffer);
	kfree(ops.oob_buffer);
	return ret;
}

// The probe of a 0-byte read only asks whether the device has the registers.
int mtd_char_select_otp(mtd_char_file *mfi, int mode)
{
	mtd_device *mtd = mfi->device;
	size_t done;
	int ret;
	switch (mode) {
	case MTD_FILE_MODE_OTP_FACTORY:
		ret = mtd_read_fact_prot_reg(mtd, -1, 0, &done, nullptr);
		break;
	case MTD_FILE_MODE_OTP_USER:
		ret = mtd_read_user_prot_reg(mtd, -1, 0, &done, nullptr);
		break;
	case MTD_FILE_MODE_NORMAL:
		mfi->file_mode = MTD_FILE_MODE_NORMAL;
		return 0;
	default:
		return -EINVAL;
	}
	// Any other result of the probe, errors included, counts as having the registers and lets the
	// switch go on.
	if (ret == -EOPNOTSUPP)
		return ret;
	mfi->file_mode = mode;
	return 0;
}

// The OTP region list of the file's OTP mode: its count, or the records.
int mtd_char_otp_info(mtd_char_file *mfi, user_ptr<void> argp, bool count_only)
{
	mtd_device *mtd = mfi->device;
	auto *buf = static_cast<mtd_otp_region *>(kmalloc(MTD_OTP_INFO_SIZE, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	size_t done = 0;
	int ret;
	switch (mfi->file_mode) {
	case MTD_FILE_MODE_OTP_FACTORY:
		ret = mtd_get_fact_prot_info(mtd, MTD_OTP_INFO_SIZE, &done, buf);
		break;
	case MTD_FILE_MODE_OTP_USER:
		ret = mtd_get_user_prot_info(mtd, MTD_OTP_INFO_SIZE, &done, buf);
		break;
	default:
		ret = -EINVAL;
	}
	if (!ret) {
		// Keeps the copy inside buf whatever amount the device method reports.
		if (done > MTD_OTP_INFO_SIZE)
			done = MTD_OTP_INFO_SIZE;
		// The count is a single word: 36 bytes are 3 regions. The list can be longer than the one
		// record that the command number describes, so the caller needs room for as many as
		// OTPGETREGIONCOUNT told it.
		if (count_only) {
			if (put_user(static_cast<u32>(done / sizeof(mtd_otp_region)), argp.cast<u32>()))
				ret = -EFAULT;
		} else if (copy_to_user(argp, buf, done)) {
			ret = -EFAULT;
		}
	}
	kfree(buf);
	return ret;
}

int mtd_char_partition_cmd(mtd_device *mtd, user_ptr<void> argp)
{
	// This tests the process and not the file: a privileged caller can change partitions through a
	// read-only open.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	mtd_part_ioctl_request req;
	mtd_part_ioctl_entry entry;
	if (copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	// Both records are fetched before op is looked at, so an unknown op with a bad data address
	// answers -EFAULT and not -EINVAL.
	if (copy_from_user(&entry, user_ptr<const void>(req.data), sizeof(entry)))
		return -EFAULT;
	switch (req.op) {
	case PART_OP_ADD:
		// Partitions are added to a whole device, not inside another partition.
		if (mtd_is_partition(mtd))
			return -EINVAL;
		entry.devname[sizeof(entry.devname) - 1] = 0;
		return mtd_add_partition(mtd, entry.devname, entry.start, entry.length);
	case PART_OP_DELETE:
		if (entry.pno < 0)
			return -EINVAL;
		return mtd_del_partition(mtd, entry.pno);
	default:
		return -EINVAL;
	}
}

template <typename Range>
int mtd_char_read_range(user_ptr<void> argp, Range *range)
{
	// copy_from_user returns the number of bytes it could not copy, so failure is any non-zero
	// result and not a negative one.
	return copy_from_user(range, argp, sizeof(*range)) ? -EFAULT : 0;
}

long mtd_char_command(filp *file, unsigned int cmd, unsigned long arg)
{
	mtd_char_file *mfi = file_record(file);
	mtd_device *mtd = mfi->device;
	user_ptr<void> argp(arg);

	// The argument area the command's number describes must be user memory,
	// whatever the command.
	unsigned long size = (cmd >> 16) & 0x1fff;
	// The size is the low 13 bits of the upper half: MEMGETINFO, 0x40204d01, gives 0x4020 & 0x1fff
	// = 0x20, 32 bytes. For BLKPG, which has no direction bit, the copies in its handler do the
	// checking.
	if ((cmd & (IOC_DATA_TO_USER | IOC_DATA_FROM_USER)) && !access_ok(argp, size))
		return -EFAULT;

	switch (cmd) {
	case MEMGETREGIONCOUNT:
		return put_user(static_cast<u32>(mtd->numeraseregions), argp.cast<u32>()) ? -EFAULT : 0;

	case MEMGETREGIONINFO: {
		mtd_user_region ur;
		if (get_user(ur.regionindex, argp.cast<const u32>() + 3))
			return -EFAULT;
		// Keeps the index inside erase_regions. On a device without regions the count is 0 and
		// every index is refused.
		if (ur.regionindex >= static_cast<u32>(mtd->numeraseregions))
			return -EINVAL;
		const mtd_erase_region *region = &mtd->erase_regions[ur.regionindex];
		ur.offset = static_cast<u32>(region->offset);
		ur.erasesize = region->erasesize;
		ur.numblocks = region->numblocks;
		return copy_to_user(argp, &ur, sizeof(ur)) ? -EFAULT : 0;
	}

	case MEMGETINFO: {
		mtd_user_info info = {};
		info.type = mtd->type;
		info.flags = mtd->flags;
		// The field keeps the low 32 bits of the size: a device of 5 GiB reports 1 GiB.
		info.size = static_cast<u32>(mtd->size);
		info.erasesize = mtd->erasesize;
		info.writesize = mtd->writesize;
		info.oobsize = mtd->oobsize;
		return copy_to_user(argp, &info, sizeof(info)) ? -EFAULT : 0;
	}

	case MEMERASE:
	case MEMERASE64:
		return mtd_char_erase(file, mtd, argp, cmd == MEMERASE64);

	case MEMWRITEOOB:
	case MEMREADOOB: {
		mtd_user_oob_buf buf;
		if (copy_from_user(&buf, argp, sizeof(buf)))
			return -EFAULT;
		user_ptr<u8> data(buf.ptr);
		// A write stores its count in the second word, over length; a read stores it in the first,
		// over start. The two places are part of the interface.
		if (cmd == MEMWRITEOOB)
			return mtd_char_write_oob(file, mfi, buf.start, buf.length, data, argp.cast<u32>() + 1);
		return mtd_char_read_oob(mfi, buf.start, buf.length, data, argp.cast<u32>());
	}

	case MEMWRITEOOB64:
	case MEMREADOOB64: {
		mtd_user_oob_buf64 buf;
		if (copy_from_user(&buf, argp, sizeof(buf)))
			return -EFAULT;
		user_ptr<u8> data = user_address(buf.ptr);
		// In the 64-bit record both directions store the count over length.
		user_ptr<u32> count_out = argp.cast<u32>() + 3;
		if (cmd == MEMWRITEOOB64)
			return mtd_char_write_oob(file, mfi, buf.start, buf.length, data, count_out);
		return mtd_char_read_oob(mfi, buf.start, buf.length, data, count_out);
	}

	case MEMWRITE:
		return mtd_char_write_req(file, mtd, argp);

	case MEMLOCK:
	case MEMUNLOCK: {
		if (!open_for_write(file))
			return -EPERM;
		mtd_user_range range;
		if (mtd_char_read_range(argp, &range))
			return -EFAULT;
		return cmd == MEMLOCK ? mtd_lock(mtd, range.start, range.length)
				      : mtd_unlock(mtd, range.start, range.length);
	}

	case MEMISLOCKED: {
		mtd_user_range range;
		if (mtd_char_read_range(argp, &range))
			return -EFAULT;
		// The answer is the result of the ioctl itself; nothing is stored at argp.
		return mtd_is_locked(mtd, range.start, range.length);
	}

	case MEMGETOOBSEL: {
		const nand_oob_layout *layout = mtd->oob_layout;
		if (!layout)
			return -EOPNOTSUPP;
		// The record has 32 places, and a longer list is refused rather than shown in part.
		if (layout->ecc_byte_count > 32)
			return -EINVAL;
		mtd_user_oob_select oi = {};
		oi.useecc = 2;
		oi.eccbytes = layout->ecc_byte_count;
		// Copies all 32 places whatever the count, so the reader has to go by eccbytes.
		memcpy(oi.eccpos, layout->ecc_positions, sizeof(oi.eccpos));
		for (int i = 0; i < 8; i++) {
			oi.oobfree[i][0] = layout->free_regions[i].offset;
			oi.oobfree[i][1] = layout->free_regions[i].length;
		}
		return copy_to_user(argp, &oi, sizeof(oi)) ? -EFAULT : 0;
	}

	case ECCGETLAYOUT: {
		const nand_oob_layout *layout = mtd->oob_layout;
		if (!layout)
			return -EOPNOTSUPP;
		mtd_user_ecc_layout out = {};
		// A longer list is cut at the 64 places of the record, and eccbytes then gives the number
		// of positions delivered.
		out.eccbytes = layout->ecc_byte_count < 64 ? layout->ecc_byte_count : 64;
		memcpy(out.eccpos, layout->ecc_positions, out.eccbytes * sizeof(u32));
		for (int i = 0; i < 8; i++) {
			const nand_oob_free &region = layout->free_regions[i];
			// The first entry with neither offset nor length ends the list; a region at offset 0
			// that has a length does not. Regions of 6 and 32 bytes add up to an oobavail of 38.
			if (!region.offset && !region.length)
				break;
			out.oobfree[i] = region;
			out.oobavail += region.length;
		}
		return copy_to_user(argp, &out, sizeof(out)) ? -EFAULT : 0;
	}

	case ECCGETSTATS:
		return copy_to_user(argp, &mtd->ecc_counters, sizeof(mtd->ecc_counters)) ? -EFAULT : 0;

	case MEMGETBADBLOCK:
	case MEMSETBADBLOCK: {
		if (cmd == MEMSETBADBLOCK && !open_for_write(file))
			return -EPERM;
		s64 offset;
		if (copy_from_user(&offset, argp, sizeof(offset)))
			return -EFAULT;
		// Asking is open to readers, while marking needs a file opened for writing. The answer is
		// returned as the ioctl result.
		return cmd == MEMGETBADBLOCK ? mtd_block_isbad(mtd, offset) : mtd_block_markbad(mtd, offset);
	}

	case OTPSELECT: {
		int mode;
		if (copy_from_user(&mode, argp, sizeof(mode)))
			return -EFAULT;
		mfi->file_mode = MTD_FILE_MODE_NORMAL;
		int ret = mtd_char_select_otp(mfi, mode);
		// The old position belonged to another address space, so it starts over, also when the
		// mode was refused.
		file->pos = 0;
		return ret;
	}

	case OTPGETREGIONCOUNT:
	case OTPGETREGIONINFO:
		return mtd_char_otp_info(mfi, argp, cmd == OTPGETREGIONCOUNT);

	case OTPLOCK: {
		if (!open_for_write(file))
			return -EPERM;
		// Only the user registers can be locked: the region is read after.
		if (mfi->file_mode != MTD_FILE_MODE_OTP_USER)
			return -EINVAL;
		mtd_otp_region region;
		if (copy_from_user(&region, argp, sizeof(region)))
			return -EFAULT;
		return mtd_lock_user_prot_reg(mtd, region.start, region.length);
	}

	case MTDFILEMODE: {
		// Here arg is the mode itself, where OTPSELECT takes the address of one.
		mfi->file_mode = MTD_FILE_MODE_NORMAL;
		int ret = 0;
		switch (arg) {
		case MTD_FILE_MODE_OTP_FACTORY:
		case MTD_FILE_MODE_OTP_USER:
			ret = mtd_char_select_otp(mfi, static_cast<int>(arg));
			break;
		case MTD_FILE_MODE_RAW:
			// Both methods are required up front, because raw reads and raw writes go through them
			// in place of the plain ones.
			if (!mtd->read_oob || !mtd->write_oob)
				return -EOPNOTSUPP;
			mfi->file_mode = MTD_FILE_MODE_RAW;
			break;
		case MTD_FILE_MODE_NORMAL:
			break;
		default:
			ret = -EINVAL;
		}
		file->pos = 0;
		return ret;
	}

	case BLKPG:
		return mtd_char_partition_cmd(mtd, argp);

	case BLKRRPART:
		// Accepted as a success without doing anything.
		return 0;

	default:
		return -ENOTTY;
	}
}

long mtd_char_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	// mtd_char_command returns from many places. With the lock kept in this wrapper, none of them
	// can leave it held.
	mutex_lock(&mtd_char_mutex);
	long ret = mtd_char_command(file, cmd, arg);
	mutex_unlock(&mtd_char_mutex);
	return ret;
}

const file_ops mtd_char_ops = {
	.llseek = mtd_char_seek,
	.read = mtd_char_read,
	.write = mtd_char_write,
	.ioctl = mtd_char_ioctl,
	.mmap = mtd_char_mmap,
	.open = mtd_char_open,
	.release = mtd_char_release,
};

}  // namespace

int mtd_char_init()
{
	// Claims 2^20 minors at once, which at two per device covers device numbers 0 to 524287. A
	// device that appears later needs no step here, since open looks it up by number.
	int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 1u << 20, "mtd", &mtd_char_ops);
	if (ret < 0) {
		printk(KERN_ERR "Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
		return ret;
	}
	return 0;
}

}  // namespace quarn
