// SCSI pass-through on the host: the command filter by open mode and
// capability, command sizes by opcode group, what partitions accept, and
// the structured request's checks and time-outs on a fake disk.
#include "../fs/host_first.h"

#include <string>

#include "capability.h"
#include "fake_block_env.h"
#include "fakes.h"
#include "file.h"
#include "scsi_ioctl.h"

using namespace quarn;

namespace {

bool rawio;

}  // namespace

namespace quarn {
bool capable(int cap) { return cap == CAP_SYS_RAWIO && rawio; }
unsigned long clock_t_to_jiffies(unsigned long x) { return x * 5 / 2; }
long jiffies_to_clock_t(unsigned long j) { return static_cast<long>(j * 2 / 5); }
}  // namespace quarn

// Words through the common fake copy (and its fault range).
extern "C" int __get_user_4(quarn::u32 *value, quarn::uintptr_t addr)
{
	return quarn::copy_from_user(value, quarn::user_ptr<const void>(addr), 4) ? -14 : 0;
}
extern "C" int __put_user_4(quarn::u32 value, quarn::uintptr_t addr)
{
	return quarn::copy_to_user(quarn::user_ptr<void>(addr), &value, 4) ? -14 : 0;
}

namespace {

bool logged(const char *text) { return fakes::kernel_log().find(text) != std::string::npos; }

// The user memory of these calls lies in the program's data, as the
// static commands and records do: the user-address check refuses anything
// from 2 GiB up, where the sanitizers' heap (and so a fixture's member) is.
u8 user_data[4096];

class ScsiTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_block::reset();
		fakes::clear_kernel_log();
		rawio = false;
		scsi_cmd_filter_init();
		d = fake_block::make_disk(2048);
	}
	void TearDown() override { fake_block::destroy_disk(d); }
	long sg_io(scsi_io_header *h, fmode_t mode = FMODE_READ)
	{
		return scsi_cmd_ioctl(d->q, &d->disk, mode, SG_IO, reinterpret_cast<unsigned long>(h));
	}
	scsi_io_header header(const u8 *cdb, unsigned int len, int dir, unsigned int bytes)
	{
		scsi_io_header h = {};
		h.interface_id = 'S';
		h.cmd_len = static_cast<u8>(len);
		h.cmdp = static_cast<u32>(reinterpret_cast<uintptr_t>(cdb));
		h.dxfer_direction = dir;
		h.dxfer_len = bytes;
		h.dxferp = static_cast<u32>(reinterpret_cast<uintptr_t>(user_data));
		return h;
	}
	fake_block::fake_disk *d = nullptr;
};

TEST_F(ScsiTest, TheFilterByOpenModeAndCapability)
{
	struct {
		u8 opcode;
		bool read_only_ok, writable_ok;
	} cases[] = {{0x28, true, true}, {0x2A, false, true}, {0x55, false, true}, {0x12, true, true},
		     {0xA3, true, true}, {0xEA, false, true}, {0x0D, false, false}, {0xFF, false, false}};
	for (auto &c : cases) {
		u8 cmd[16] = {c.opcode};
		EXPECT_EQ(blk_verify_command(cmd, FMODE_READ), c.read_only_ok ? 0 : -EPERM) << int(c.opcode);
		EXPECT_EQ(blk_verify_command(cmd, FMODE_READ | FMODE_WRITE), c.writable_ok ? 0 : -EPERM) << int(c.opcode);
	}
	rawio = true;
	u8 unknown[16] = {0x0D};
	EXPECT_EQ(blk_verify_command(unknown, FMODE_READ), 0);
}

TEST_F(ScsiTest, CommandSizesByGroup)
{
	struct {
		u8 opcode;
		unsigned int size;
	} cases[] = {{0x12, 6}, {0x28, 10}, {0x55, 10}, {0x7F, 12}, {0x88, 16}, {0xA8, 12}, {0xC0, 10}, {0xE0, 10}};
	for (auto &c : cases)
		EXPECT_EQ(scsi_command_size(c.opcode), c.size) << int(c.opcode);
}

TEST_F(ScsiTest, PartitionsTakeOnlyTheQueries)
{
	bdev_cache part = d->bdev;
	part.bd_whole = &d->bdev;
	EXPECT_EQ(scsi_verify_blk_ioctl(&d->bdev, SG_IO), 0);
	EXPECT_EQ(scsi_verify_blk_ioctl(nullptr, SG_IO), 0);
	for (unsigned int cmd : {SG_GET_VERSION_NUM, SG_SET_TIMEOUT, SG_GET_TIMEOUT, SG_EMULATED_HOST,
				 SCSI_IOCTL_GET_IDLUN, SG_GET_RESERVED_SIZE})
		EXPECT_EQ(scsi_verify_blk_ioctl(&part, cmd), 0) << cmd;
	EXPECT_EQ(scsi_verify_blk_ioctl(&part, CDROM_GET_CAPABILITY), -ENOIOCTLCMD);
	EXPECT_FALSE(logged("to a partition"));
	EXPECT_EQ(scsi_verify_blk_ioctl(&part, SG_IO), -ENOIOCTLCMD);
	EXPECT_TRUE(logged(": sending ioctl 2285 to a partition!\n"));
	rawio = true;
	EXPECT_EQ(scsi_verify_blk_ioctl(&part, SG_IO), 0);
}

TEST_F(ScsiTest, HeaderChecksAndTimeouts)
{
	static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	static const u8 write10[10] = {0x2A};
	scsi_io_header h = header(inquiry, 6, -3, 36);
	h.interface_id = 0x51;
	EXPECT_EQ(sg_io(&h), -EINVAL);
	h = header(inquiry, 6, -1, 1);
	EXPECT_EQ(sg_io(&h), -EINVAL);
	h = header(inquiry, 6, -5, 0);
	EXPECT_EQ(sg_io(&h), 0) << "no data: any direction";
	h = header(inquiry, 6, -3, 256 * 512);
	EXPECT_EQ(sg_io(&h), -EIO) << "beyond the queue's largest request";
	// Refused by the filter: a fault, and the header is not written back.
	h = header(write10, 10, -2, 512);
	h.status = 0x7E;
	EXPECT_EQ(sg_io(&h), -EFAULT);
	EXPECT_EQ(h.status, 0x7E);
	EXPECT_EQ(sg_io(&h, FMODE_READ | FMODE_WRITE), 0);
	EXPECT_EQ(h.status, 0);

	static int version;
	EXPECT_EQ(scsi_cmd_ioctl(d->q, &d->disk, FMODE_READ, SG_GET_VERSION_NUM, reinterpret_cast<unsigned long>(&version)),
		  0);
	EXPECT_EQ(version, 30527);
	EXPECT_EQ(scsi_cmd_ioctl(nullptr, &d->disk, FMODE_READ, SG_GET_VERSION_NUM, 0), -ENXIO);
	EXPECT_EQ(scsi_cmd_ioctl(d->q, &d->disk, FMODE_READ, 0x1234, 0), -ENOTTY);

	// The legacy interface reports a refusal as EPERM.
	static u8 legacy[8 + 10 + 512];
	reinterpret_cast<u32 *>(legacy)[0] = 512;
	legacy[8] = 0x2A;
	EXPECT_EQ(scsi_cmd_ioctl(d->q, &d->disk, FMODE_READ, SCSI_IOCTL_SEND_COMMAND,
				 reinterpret_cast<unsigned long>(legacy)),
		  -EPERM);
	EXPECT_TRUE(logged("is using a deprecated SCSI ioctl, please convert it to SG_IO\n"));
	EXPECT_EQ(scsi_cmd_ioctl(d->q, &d->disk, FMODE_READ, SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL);
}

}  // namespace
