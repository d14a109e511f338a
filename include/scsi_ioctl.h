// SCSI command pass-through ioctls on a request queue and the filter of
// commands that a caller without CAP_SYS_RAWIO may send. A driver's ioctl
// operation hands them here with scsi_cmd_blk_ioctl.
#pragma once

#include "genhd.h"
#include "types.h"

namespace quarn {

struct blkdev_queue;

// ioctl numbers.
constexpr unsigned int SCSI_IOCTL_SEND_COMMAND = 1;
constexpr unsigned int SCSI_IOCTL_GET_IDLUN = 0x5382;
constexpr unsigned int SCSI_IOCTL_PROBE_HOST = 0x5385;
constexpr unsigned int SCSI_IOCTL_GET_BUS_NUMBER = 0x5386;
constexpr unsigned int SCSI_IOCTL_GET_PCI = 0x5387;
constexpr unsigned int SG_SET_TIMEOUT = 0x2201;
constexpr unsigned int SG_GET_TIMEOUT = 0x2202;
constexpr unsigned int SG_EMULATED_HOST = 0x2203;
constexpr unsigned int SG_GET_RESERVED_SIZE = 0x2272;
constexpr unsigned int SG_SET_RESERVED_SIZE = 0x2275;
constexpr unsigned int SG_GET_VERSION_NUM = 0x2282;
constexpr unsigned int SG_IO = 0x2285;
constexpr unsigned int CDROMEJECT = 0x5309;
constexpr unsigned int CDROMCLOSETRAY = 0x5319;
constexpr unsigned int CDROM_GET_CAPABILITY = 0x5331;
constexpr unsigned int CDROM_SEND_PACKET = 0x5393;

// The pass-through request header (user memory, 64 bytes).
struct scsi_io_header {
	s32 interface_id;	// 'S'
	s32 dxfer_direction;	// -1 none, -2 to the device, -3 from it, -4 both, -5 unknown
	u8 cmd_len;
	u8 mx_sb_len;
	u16 iovec_count;
	u32 dxfer_len;
	u32 dxferp;		// buffer or vector array
	u32 cmdp;
	u32 sbp;
	u32 timeout;		// milliseconds
	u32 flags;
	s32 pack_id;
	u32 usr_ptr;
	u8 status;
	u8 masked_status;
	u8 msg_status;
	u8 sb_len_wr;
	u16 host_status;
	u16 driver_status;
	s32 resid;
	u32 duration;
	u32 info;
};
static_assert(sizeof(scsi_io_header) == 64);

// The packet command of optical drives (44 bytes).
struct cd_packet_command {
	u8 cmd[12];
	u32 buffer;
	u32 buflen;
	s32 stat;
	u32 sense;
	u8 data_direction;	// 0 unknown, 1 write, 2 read, 3 none
	u8 pad[3];
	s32 quiet;
	u32 timeout;		// clock ticks
	u32 reserved;
};
static_assert(sizeof(cd_packet_command) == 44);

// 0 when the caller may send the command, else -EPERM.
int blk_verify_command(const u8 *cmd, fmode_t has_write_perm);
unsigned int scsi_command_size(u8 opcode);
int scsi_verify_blk_ioctl(bdev_cache *bdev, unsigned int cmd);
int scsi_cmd_ioctl(blkdev_queue *q, gendisk *disk, fmode_t mode, unsigned int cmd, unsigned long arg);
int scsi_cmd_blk_ioctl(bdev_cache *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
int scsi_io_request(blkdev_queue *q, gendisk *disk, scsi_io_header *hdr, fmode_t mode);
int sg_scsi_ioctl(blkdev_queue *q, gendisk *disk, fmode_t mode, unsigned long arg);
// Boot step (fs level): the filter.
int scsi_cmd_filter_init();

}  // namespace quarn
