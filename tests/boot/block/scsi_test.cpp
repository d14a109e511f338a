// SCSI pass-through on the RAM disk in its SCSI mode, from the kernel
// (which holds every capability): the time-outs a request gets, eject and
// close-tray, and the packet command.
#include "block_test.h"

#include "errno.h"
#include "file.h"
#include "scsi_ioctl.h"

namespace blocktest {

namespace {

u8 buffer[512];

long sg_io(const u8 *cdb, unsigned int cdb_len, int dir, unsigned int len, unsigned int timeout_ms)
{
	ramtest::ramtest_disk *rd = ramtest::disk();
	scsi_io_header h = {};
	h.interface_id = 'S';
	h.dxfer_direction = dir;
	h.cmd_len = static_cast<u8>(cdb_len);
	h.dxfer_len = len;
	h.dxferp = static_cast<u32>(reinterpret_cast<uintptr_t>(buffer));
	h.cmdp = static_cast<u32>(reinterpret_cast<uintptr_t>(cdb));
	h.timeout = timeout_ms;
	return scsi_cmd_blk_ioctl(rd->whole, FMODE_READ | FMODE_WRITE, SG_IO, reinterpret_cast<unsigned long>(&h));
}

}  // namespace

void test_scsi()
{
	ramtest::ramtest_disk *rd = ramtest::disk();
	static const u8 tur[6] = {0x00};
	expect(sg_io(tur, 6, -1, 0, 1), 0, "scsi: TEST UNIT READY");
	expect(rd->last_timeout, 1750, "scsi: a 1 ms time-out becomes 1750 ticks");
	expect(sg_io(tur, 6, -1, 0, 0), 0, "scsi: the default time-out");
	expect(rd->last_timeout, 15000, "scsi: 60 s by default");
	expect(sg_io(tur, 6, -1, 0, 20000), 0, "scsi: a 20 s time-out");
	expect(rd->last_timeout, 5000, "scsi: 20 s in ticks");

	unsigned long before = rd->nr_commands;
	expect(scsi_cmd_blk_ioctl(rd->whole, FMODE_READ, CDROMEJECT, 0), 0, "scsi: eject");
	check(rd->last_opcode == 0x1B && rd->nr_commands == before + 1, "scsi: eject is START STOP UNIT", 1, 0);
	expect(scsi_cmd_blk_ioctl(rd->whole, FMODE_READ, CDROMCLOSETRAY, 0), 0, "scsi: close the tray");

	// A packet command without data; its time-out is in clock ticks.
	cd_packet_command cgc = {};
	cgc.data_direction = 3;
	cgc.timeout = 2000;
	before = rd->nr_commands;
	expect(scsi_cmd_blk_ioctl(rd->whole, FMODE_READ, CDROM_SEND_PACKET, reinterpret_cast<unsigned long>(&cgc)), 0,
	       "scsi: a packet command");
	check(cgc.stat == 0 && rd->nr_commands == before + 1 && rd->last_opcode == 0, "scsi: the packet's answer", 1,
	      cgc.stat);
	expect(rd->last_timeout, 5000, "scsi: the packet's 20 s in ticks");
	// A command the device does not know: CHECK CONDITION, so EIO.
	cgc.cmd[0] = 0x4D;
	expect(scsi_cmd_blk_ioctl(rd->whole, FMODE_READ, CDROM_SEND_PACKET, reinterpret_cast<unsigned long>(&cgc)), -EIO,
	       "scsi: a failed packet command");
	expect(cgc.stat, -EIO, "scsi: its status");
	cgc.data_direction = 7;
	expect(scsi_cmd_blk_ioctl(rd->whole, FMODE_READ, CDROM_SEND_PACKET, reinterpret_cast<unsigned long>(&cgc)),
	       -EINVAL, "scsi: a packet with a bad direction");
}

}  // namespace blocktest
