// SCSI command pass-through on a request queue: the structured request
// with its 64-byte header (0x2285), the older interface that packs the
// lengths, command and data in one buffer (1), the packet command of
// optical drives (0x5393), eject and close-tray, and a few queries and
// settings. A caller without CAP_SYS_RAWIO may send only the commands the
// filter allows: those that read on any open, those that write on an
// open for writing. Partitions take only the harmless queries.
#include "scsi_ioctl.h"

#include "blkdev_queue.h"
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "genhd.h"
#include "init.h"
#include "iov_iter.h"
#include "jiffies.h"
#include "printk.h"
#include "ratelimit.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "uaccess.h"

namespace quarn {

namespace {

// Checks, builds and runs SCSI commands that user space sends through ioctls. scsi_cmd_blk_ioctl
// first lets scsi_verify_blk_ioctl screen what a partition may take, then scsi_cmd_ioctl
// dispatches on the number. packet_command rewrites its record as a scsi_io_header and reuses
// scsi_io_request, while sg_scsi_ioctl builds a request of its own. Both request builders copy the
// command into the kernel and pass it to blk_verify_command before running it. That check reads
// the opcode bitmaps below, which scsi_cmd_filter_init fills at boot. Timeout and reserved size
// are kept per queue, so all openers of a disk share them.
struct cmd_filter {
	u32 read_ok[256 / 32];
	u32 write_ok[256 / 32];
};
cmd_filter scsi_cmd_filter;

// One bit per opcode: 0x2A is 42, so it sits in word 1, bit 10.
bool filter_test(const u32 *set, u8 opcode) { return (set[opcode / 32] >> (opcode % 32)) & 1; }
void filter_set(u32 *set, u8 opcode) { set[opcode / 32] |= 1u << (opcode % 32); }

constexpr u8 read_allowed[] = {
	0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
	0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
	0x88, 0x8F, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE,
};
static_assert(sizeof(read_allowed) == 43);
constexpr u8 write_allowed[] = {
	0x04, 0x0A, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x4C, 0x53, 0x54, 0x55, 0x58,
	0x5B, 0x5D, 0x8A, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA,
};
static_assert(sizeof(write_allowed) == 28);

constexpr unsigned int SCSI_SENSE_BUFFERSIZE = 96;
// In jiffies, like the other timeouts here: 15000 for 60 s means 250 a second.
constexpr unsigned int BLK_DEFAULT_SG_TIMEOUT = 15000;	// 60 s
constexpr unsigned int BLK_MIN_SG_TIMEOUT = 1750;	// 7 s
constexpr int SG_INTERFACE_ID = 'S';
constexpr u32 SG_FLAG_Q_AT_HEAD = 0x20;
constexpr int SG_DXFER_NONE = -1;
constexpr int SG_DXFER_TO_DEV = -2;
constexpr int SG_DXFER_FROM_DEV = -3;
constexpr int SG_DXFER_TO_FROM_DEV = -4;
constexpr int SG_DXFER_UNKNOWN = -5;
constexpr unsigned int OMAX_SB_LEN = 16;
constexpr unsigned int LEGACY_MAX_LEN = 4096;
constexpr int DRIVER_ERROR = 0x04;

int sg_version_number = 30527;

int put_int(unsigned long arg, int value)
{
	return put_user(value, user_ptr<int>(arg)) ? -EFAULT : 0;
}

unsigned int max_sectors_bytes(blkdev_queue *q)
{
	// The cap keeps the byte count positive as an int, which is how it is handed to user space:
	// 0x3FFFFF << 9 is 2147483136.
	unsigned int max = queue_max_sectors(q);
	if (max > 0x3FFFFF)
		max = 0x3FFFFF;
	return max << 9;
}

int sg_set_reserved_size(blkdev_queue *q, unsigned long arg)
{
	int size;
	if (get_user(size, user_ptr<const int>(arg)))
		return -EFAULT;
	if (size < 0)
		return -EINVAL;
	unsigned int max = max_sectors_bytes(q);
	// A size above the queue's limit is lowered without an error; the caller learns the real value
	// from SG_GET_RESERVED_SIZE.
	q->sg_reserved_size = static_cast<unsigned int>(size) < max ? static_cast<unsigned int>(size) : max;
	return 0;
}

// The request's error word spread over the header's status fields.
void header_fill_status(scsi_io_header *hdr, blkdev_requests *rq)
{
	// One byte each, from the low end: status, message, host, driver. For 0x08000002, status is 2,
	// masked_status is 1, driver_status is 8 and info becomes 1.
	u32 errors = static_cast<u32>(rq->errors);
	hdr->status = static_cast<u8>(errors & 0xFF);
	hdr->masked_status = static_cast<u8>((errors >> 1) & 0x7F);
	hdr->msg_status = static_cast<u8>((errors >> 8) & 0xFF);
	hdr->host_status = static_cast<u16>((errors >> 16) & 0xFF);
	hdr->driver_status = static_cast<u16>((errors >> 24) & 0xFF);
	hdr->info = (hdr->masked_status || hdr->host_status || hdr->driver_status) ? 1 : 0;
	hdr->resid = static_cast<s32>(rq->resid_len);
	hdr->sb_len_wr = 0;
}

// value becomes byte 4 of START STOP UNIT, where bit 0 means start and bit 1 load or eject: 0x03
// closes the tray and 0x02 opens it. The command is built here, so the opcode filter is not
// consulted.
int scsi_start_stop_unit(blkdev_queue *q, gendisk *disk, int value)
{
	blkdev_requests *rq = blk_get_request(q, WRITE, __GFP_WAIT);
	if (IS_ERR(rq))
		return static_cast<int>(PTR_ERR(rq));
	blk_rq_set_block_pc(rq);
	rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	rq->cmd[0] = 0x1B;
	rq->cmd[4] = static_cast<u8>(value);
	rq->cmd_len = 6;
	int err = blk_execute_rq(q, disk, rq, false);
	blk_put_request(rq);
	return err;
}

}  // namespace

// Judges by the first command byte alone, so cmd must already be a kernel copy. Returns 0 or
// -EPERM; an opcode in neither set needs CAP_SYS_RAWIO.
int blk_verify_command(const u8 *cmd, fmode_t has_write_perm)
{
	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (filter_test(scsi_cmd_filter.read_ok, cmd[0]))
		return 0;
	if (filter_test(scsi_cmd_filter.write_ok, cmd[0]) && (has_write_perm & FMODE_WRITE))
		return 0;
	return -EPERM;
}

int scsi_io_request(blkdev_queue *q, gendisk *disk, scsi_io_header *hdr, fmode_t mode)
{
	if (hdr->interface_id != SG_INTERFACE_ID)
		return -EINVAL;
	if (hdr->dxfer_len > (queue_max_hw_sectors(q) << 9))
		return -EIO;

	int writing = 0;
	// The direction counts only when there is data: a length with SG_DXFER_NONE or
	// SG_DXFER_UNKNOWN is refused, and a two-way transfer is set up as a read.
	if (hdr->dxfer_len) {
		switch (hdr->dxfer_direction) {
		case SG_DXFER_TO_DEV:
			writing = 1;
			break;
		case SG_DXFER_TO_FROM_DEV:
		case SG_DXFER_FROM_DEV:
			break;
		default:
			return -EINVAL;
		}
	}
	bool at_head = hdr->flags & SG_FLAG_Q_AT_HEAD;

	blkdev_requests *rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
	if (IS_ERR(rq))
		return static_cast<int>(PTR_ERR(rq));
	blk_rq_set_block_pc(rq);

	int ret = 0;
	iovec *iov = nullptr;
	bio *mapped = nullptr;
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	unsigned long start_time;
	if (hdr->cmd_len > sizeof(rq->cmd_block)) {
		rq->cmd = static_cast<u8 *>(kzalloc(hdr->cmd_len, GFP_KERNEL));
		if (!rq->cmd) {
			// Points back at the built-in block, so that the request is not released with a null
			// command pointer.
			rq->cmd = rq->cmd_block;
			ret = -ENOMEM;
			goto out_put;
		}
	}
	// A command the filter refuses is reported as a fault here.
	if (copy_from_user(rq->cmd, user_ptr<const void>(hdr->cmdp), hdr->cmd_len) ||
	    blk_verify_command(rq->cmd, mode)) {
		ret = -EFAULT;
		goto out_free_cmd;
	}
	rq->cmd_len = hdr->cmd_len;
	// The caller gives milliseconds. Zero falls back to the queue's timeout, then to the default,
	// and whatever results is raised to the minimum: 1000 ms is 250 jiffies and becomes 1750.
	rq->timeout = msecs_to_jiffies(hdr->timeout);
	if (!rq->timeout)
		rq->timeout = q->sg_timeout;
	if (!rq->timeout)
		rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	if (rq->timeout < BLK_MIN_SG_TIMEOUT)
		rq->timeout = BLK_MIN_SG_TIMEOUT;

	if (hdr->iovec_count) {
		io_vector_iterator iter;
		ret = import_iovec(writing ? WRITE : READ, user_ptr<const iovec>(hdr->dxferp), hdr->iovec_count, 0, &iov,
				   &iter);
		if (ret < 0)
			goto out_free_cmd;
		// The vector may describe more memory than dxfer_len; the excess takes no part in the
		// transfer.
		iov_iter_truncate(&iter, hdr->dxfer_len);
		ret = blk_rq_map_user_iov(q, rq, nullptr, &iter, GFP_KERNEL);
		kfree(iov);
	} else if (hdr->dxfer_len) {
		ret = blk_rq_map_user(q, rq, nullptr, user_ptr<void>(hdr->dxferp), hdr->dxfer_len, GFP_KERNEL);
	}
	if (ret)
		goto out_free_cmd;

	// Remembered before the request runs, so that the unmap below gets the chain that was mapped,
	// whatever completion does to the request's own pointer.
	mapped = rq->first_bio;
	memset(sense, 0, sizeof(sense));
	// A buffer on this stack will do because blk_execute_rq waits for the request to complete.
	rq->sense = sense;
	rq->sense_len = 0;
	rq->retries = 0;
	start_time = jiffies;
	// The result is not used: a command that the device fails still returns 0 here, and the caller
	// must look at the header's status fields.
	blk_execute_rq(q, disk, rq, at_head);
	hdr->duration = jiffies_to_msecs(jiffies - start_time);

	header_fill_status(hdr, rq);
	if (rq->sense_len && hdr->sbp) {
		unsigned int len = hdr->mx_sb_len < rq->sense_len ? hdr->mx_sb_len : rq->sense_len;
		if (!copy_to_user(user_ptr<void>(hdr->sbp), rq->sense, len))
			hdr->sb_len_wr = static_cast<u8>(len);
		else
			ret = -EFAULT;
	}
	if (mapped) {
		// The unmap runs even after a failed sense copy, but its error is returned only if there
		// was none before.
		int unmap = blk_rq_unmap_user(mapped);
		if (!ret)
			ret = unmap;
	}
out_free_cmd:
	// A separately allocated command is freed and the built-in block restored before the request
	// goes back.
	if (rq->cmd != rq->cmd_block)
		kfree(rq->cmd);
	rq->cmd = rq->cmd_block;
out_put:
	blk_put_request(rq);
	return ret;
}

// The buffer at arg holds in_len, out_len at 4 and the command at 8, followed directly by the data
// to send: with a 10-byte command the data starts at 18. Results are written from 8 on, over the
// command. Returns a negative errno, 0, or the positive SCSI status.
int sg_scsi_ioctl(blkdev_queue *q, gendisk *disk, fmode_t mode, unsigned long arg)
{
	unsigned int in_len, out_len;
	u8 opcode;
	if (get_user(in_len, user_ptr<const unsigned int>(arg)) ||
	    get_user(out_len, user_ptr<const unsigned int>(arg + 4)))
		return -EFAULT;
	if (in_len > LEGACY_MAX_LEN || out_len > LEGACY_MAX_LEN)
		return -EINVAL;
	if (get_user(opcode, user_ptr<const u8>(arg + 8)))
		return -EFAULT;

	// One buffer serves both directions, so it takes the larger length. It is zeroed because
	// out_len bytes go back to the caller even if the device fills fewer.
	unsigned int bytes = in_len > out_len ? in_len : out_len;
	u8 *buffer = nullptr;
	if (bytes) {
		buffer = static_cast<u8 *>(kzalloc(bytes, q->bounce_gfp | GFP_USER));
		if (!buffer)
			return -ENOMEM;
	}
	blkdev_requests *rq = blk_get_request(q, in_len ? WRITE : READ, __GFP_WAIT);
	if (IS_ERR(rq)) {
		kfree(buffer);
		return static_cast<int>(PTR_ERR(rq));
	}
	blk_rq_set_block_pc(rq);

	int err;
	u8 sense[SCSI_SENSE_BUFFERSIZE];
	unsigned int cmdlen = scsi_command_size(opcode);
	rq->cmd_len = static_cast<u16>(cmdlen);
	unsigned long cmd_at = arg + 8;
	err = -EFAULT;
	if (copy_from_user(rq->cmd, user_ptr<const void>(cmd_at), cmdlen))
		goto error;
	if (in_len && copy_from_user(buffer, user_ptr<const void>(cmd_at + cmdlen), in_len))
		goto error;
	err = blk_verify_command(rq->cmd, mode);
	if (err)
		goto error;

	rq->retries = 5;
	switch (opcode) {
	case 0x1D:	// SEND DIAGNOSTIC
	case 0x04:	// FORMAT UNIT
		// In jiffies, 1800000 / 250 = 7200 s, or two hours; the 75000 below is five minutes and
		// keeps the five retries.
		rq->timeout = 1800000;
		rq->retries = 1;
		break;
	case 0xA5:	// MOVE MEDIUM
	case 0xB8:	// READ ELEMENT STATUS
		rq->timeout = 75000;
		break;
	case 0x37:	// READ DEFECT DATA
		rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
		rq->retries = 1;
		break;
	default:
		rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
		break;
	}
	if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, __GFP_WAIT)) {
		// Reported like a failure in the driver byte, so the caller sees the positive value
		// 0x04000000 and not an errno.
		err = DRIVER_ERROR << 24;
		goto error;
	}
	memset(sense, 0, sizeof(sense));
	rq->sense = sense;
	rq->sense_len = 0;
	blk_execute_rq(q, disk, rq, false);

	err = rq->errors & 0xFF;
	if (err) {
		if (rq->sense_len && rq->sense) {
			// This interface has no length field for sense data, so at most 16 bytes are written,
			// in place of the command.
			unsigned int len = rq->sense_len < OMAX_SB_LEN ? rq->sense_len : OMAX_SB_LEN;
			if (copy_to_user(user_ptr<void>(cmd_at), rq->sense, len))
				err = -EFAULT;
		}
	} else if (copy_to_user(user_ptr<void>(cmd_at), buffer, out_len)) {
		err = -EFAULT;
	}
error:
	kfree(buffer);
	blk_put_request(rq);
	return err;
}

unsigned int scsi_command_size(u8 opcode)
{
	// The opcode's top three bits select its group: 0x2A >> 5 is 1, so 10 bytes; 0x88 >> 5 is 4,
	// so 16.
	static const u8 sizes[8] = {6, 10, 10, 12, 16, 12, 10, 10};
	return sizes[(opcode >> 5) & 7];
}

namespace {

int packet_command(blkdev_queue *q, gendisk *disk, fmode_t mode, unsigned long arg)
{
	cd_packet_command cgc;
	if (copy_from_user(&cgc, user_ptr<const void>(arg), sizeof(cgc)))
		return -EFAULT;
	cgc.timeout = static_cast<u32>(clock_t_to_jiffies(cgc.timeout));
	scsi_io_header hdr = {};
	hdr.interface_id = SG_INTERFACE_ID;
	hdr.cmd_len = sizeof(cgc.cmd);
	hdr.dxfer_len = cgc.buflen;
	switch (cgc.data_direction) {
	case 0:
		// Passes only with a buflen of 0; with data, scsi_io_request answers -EINVAL.
		hdr.dxfer_direction = SG_DXFER_UNKNOWN;
		break;
	case 1:
		hdr.dxfer_direction = SG_DXFER_TO_DEV;
		break;
	case 2:
		hdr.dxfer_direction = SG_DXFER_FROM_DEV;
		break;
	case 3:
		hdr.dxfer_direction = SG_DXFER_NONE;
		break;
	default:
		return -EINVAL;
	}
	hdr.dxferp = cgc.buffer;
	hdr.sbp = cgc.sense;
	if (hdr.sbp)
		hdr.mx_sb_len = 64;
	hdr.timeout = jiffies_to_msecs(cgc.timeout);
	// The record's first 12 bytes are the command.
	hdr.cmdp = static_cast<u32>(arg);
	int err = scsi_io_request(q, disk, &hdr, mode);
	// Nothing is written back after a fault, which includes a command the filter refused. Other
	// errors go on and reach the caller in stat as well.
	if (err == -EFAULT)
		return err;
	if (hdr.status)
		err = -EIO;
	cgc.stat = err;
	// On return buflen holds the bytes not transferred, no longer the buffer's size.
	cgc.buflen = static_cast<u32>(hdr.resid);
	if (copy_to_user(user_ptr<void>(arg), &cgc, sizeof(cgc)))
		err = -EFAULT;
	return err;
}

}  // namespace

int scsi_cmd_ioctl(blkdev_queue *q, gendisk *disk, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	if (!q)
		return -ENXIO;
	switch (cmd) {
	case SG_GET_VERSION_NUM:
		return put_int(arg, sg_version_number);
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		return put_int(arg, 0);
	case SG_SET_TIMEOUT: {
		int ticks;
		if (get_user(ticks, user_ptr<const int>(arg)))
			return -EFAULT;
		q->sg_timeout = static_cast<unsigned int>(clock_t_to_jiffies(static_cast<unsigned long>(ticks)));
		return 0;
	}
	case SG_GET_TIMEOUT:
		// The timeout is the ioctl's return value, in clock ticks; arg is not touched.
		return static_cast<int>(jiffies_to_clock_t(q->sg_timeout));
	case SG_GET_RESERVED_SIZE: {
		// Clamped again on reading, since the stored size may exceed the queue's present limit.
		unsigned int max = max_sectors_bytes(q);
		return put_int(arg, static_cast<int>(q->sg_reserved_size < max ? q->sg_reserved_size : max));
	}
	case SG_SET_RESERVED_SIZE:
		return sg_set_reserved_size(q, arg);
	case SG_EMULATED_HOST:
		return put_int(arg, 1);
	case SG_IO: {
		scsi_io_header hdr;
		if (copy_from_user(&hdr, user_ptr<const void>(arg), sizeof(hdr)))
			return -EFAULT;
		int err = scsi_io_request(q, disk, &hdr, mode);
		// On other errors the header is still copied out, so the caller gets its fields along with
		// the error code.
		if (err == -EFAULT)
			return err;
		if (copy_to_user(user_ptr<void>(arg), &hdr, sizeof(hdr)))
			return -EFAULT;
		return err;
	}
	case CDROM_SEND_PACKET:
		return packet_command(q, disk, mode, arg);
	case SCSI_IOCTL_SEND_COMMAND:
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
		       get_current()->comm);
		if (!arg)
			return -EINVAL;
		return sg_scsi_ioctl(q, disk, mode, arg);
	case CDROMCLOSETRAY:
		return scsi_start_stop_unit(q, disk, 0x03);
	case CDROMEJECT:
		return scsi_start_stop_unit(q, disk, 0x02);
	default:
		return -ENOTTY;
	}
}

int scsi_verify_blk_ioctl(bdev_cache *bdev, unsigned int cmd)
{
	// A whole disk takes every command at this stage; the rest of the function concerns
	// partitions, where a raw command could reach sectors outside the partition.
	if (!bdev || bdev == bdev->bd_whole)
		return 0;
	switch (cmd) {
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SCSI_IOCTL_GET_PCI:
	case SCSI_IOCTL_PROBE_HOST:
	case SG_GET_VERSION_NUM:
	case SG_SET_TIMEOUT:
	case SG_GET_TIMEOUT:
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
	case SG_EMULATED_HOST:
		return 0;
	case CDROM_GET_CAPABILITY:
		// Probed by tools on every device; no message.
		return -ENOIOCTLCMD;
	default:
		break;
	}
	if (capable(CAP_SYS_RAWIO))
		return 0;
	// At most 10 messages in 1250 jiffies, or 5 s, so that a program repeating the call can't
	// flood the log.
	static DEFINE_RATELIMIT_STATE(partition_warnings, 1250, 10);
	if (__ratelimit(&partition_warnings))
		printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", get_current()->comm, cmd);
	return -ENOIOCTLCMD;
}

int scsi_cmd_blk_ioctl(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	int ret = scsi_verify_blk_ioctl(bdev, cmd);
	if (ret < 0)
		return ret;
	return scsi_cmd_ioctl(bdev->bd_gendisk->queue, bdev->bd_gendisk, mode, cmd, arg);
}

// Until this has run both sets are empty, and blk_verify_command refuses every caller without
// CAP_SYS_RAWIO.
int scsi_cmd_filter_init()
{
	for (u8 op : read_allowed)
		filter_set(scsi_cmd_filter.read_ok, op);
	for (u8 op : write_allowed)
		filter_set(scsi_cmd_filter.write_ok, op);
	return 0;
}

fs_initcall(scsi_cmd_filter_init);

}  // namespace quarn
