// A VIA Rhine 10/100 Ethernet function on the PCI bus (vendor 0x1106,
// device 0x3106). The board has two, functions 0 and 1 of one device, so
// they share its INTA line.
//
// Registers: BAR0 (I/O) and BAR1 (memory) decode the same window of 256
// bytes (128 on a Rhine I, revision below 0x20); memory reads answer only
// once memory mapping is switched on through the I/O window (0x7B bit
// 0x80, on a Rhine I 0x78 bit 0x20), and an EEPROM reload (0x20 into
// 0x74) switches it off again and restores the station address.
//
// The chip resets with 0x09 bit 0x80 (clear again after a few reads of
// 0x09, at once with 0x40 into 0x81). Command 0x08: 0x02 start, 0x04
// stop, 0x08 receiver on, 0x10 transmitter on. Once stopped (or reset) it
// touches no descriptor; a descriptor or buffer at 0xBADF00D0 (the
// address a driver leaves in its released rings) is an emulator error.
//
// Transmit, on demand (0x09 bit 0x20): from the descriptor at 0x1C while
// the chip owns it, one frame at the line's speed: the word-1 length of
// the buffer (padded to 60), with the tag of word 0 inserted when word 1
// has bit 17, then status 0 (ownership cleared) and interrupt 0x0002. An
// underflow from the wire's faults ends the frame with status 0x8800
// (error summary, FIFO underflow), leaves it to the host, stops the
// transmitter (0x08 bit 0x10) and raises 0x0010; a stall stops the
// transmitter silently until a reset.
//
// Receive: a frame the filters take goes, with its check sequence, into
// the owned descriptor at 0x18 (ownership read again for every frame),
// over several when one buffer is too short (first 0x100, last 0x200),
// with status (length + 4) << 16 | 0x0300 and interrupt 0x0001. No owned
// descriptor: the missed tally (0x7C) counts it and 0x0020 is raised (a
// frame a host's wire had no room for counts in the tally alone); a
// bad check sequence counts in the CRC tally (0x7E). Filters: station
// address, broadcast (0x06 bit 0x08), the multicast hash at 0x10-0x17
// (bit 0x04) and, on the management adapter (revision 0x90 and above),
// the 32-entry address CAM; promiscuous with bit 0x10. The management
// adapter with 0x07 bit 0x01 strips a received 802.1Q tag (word 1 bit 16,
// the tag control word big-endian behind the frame at ((length + 4 + 3)
// & ~3) + 2), and with 0x6F bit 0x80 drops tagged frames whose id is not
// in the VLAN CAM.
//
// Interrupts: status 0x0C (16 bits, cleared by writing 1s) masked by
// 0x0E, and on chips with the status race (revisions 0x40-0x7F) a second
// byte at 0x84. Link changes raise 0x4000; a tally past 0x8000 raises
// 0x0080. The PHY answers at MII address 1 once the chip's link polling
// has stopped (0x71 bit 0x80 set a read after MII command 0).
//
// Wake-up: the wake enable at 0xA0 (set) / 0xA4 (clear); in D3hot a
// magic packet with wake enable 0x20 sets power-event status 0x20 (0xA8,
// cleared through 0xAC) and signals PME.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../device.h"
#include "pci_bus.h"
#include "wire.h"

namespace sim {

class RhineNic : public PciHeaderFunction, public WirePort {
public:
	static constexpr u16 kVendor = 0x1106, kDevice = 0x3106;
	static constexpr u8 kDefaultRevision = 0x86;
	static constexpr int kPhyAddress = 1;
	static constexpr u32 kPoison = 0xBADF00D0;
	// Reads of 0x74 before an EEPROM reload clears (a reset is over by the
	// next read of any register).
	static constexpr unsigned kReloadReads = 4;

	// Registers.
	static constexpr u32 kStation = 0x00, kRxConfig = 0x06, kTxConfig = 0x07, kCommand = 0x08,
			     kCommand1 = 0x09, kTxWake = 0x0A, kIntStatus = 0x0C, kIntMask = 0x0E, kHash = 0x10,
			     kCamData = 0x10, kVlanData = 0x16, kRxDesc = 0x18, kTxDesc = 0x1C, kMiiPhy = 0x6C,
			     kBusConfig = 0x6E, kBusConfig1 = 0x6F, kMiiCmd = 0x70, kMiiAddr = 0x71, kMiiData = 0x72,
			     kEeprom = 0x74, kConfigA = 0x78, kConfigD = 0x7B, kMissed = 0x7C, kCrcErrors = 0x7E,
			     kMisc = 0x81, kSticky = 0x83, kIntStatus2 = 0x84, kCamMask = 0x88, kCamControl = 0x92,
			     kCamIndex = 0x93, kWakeSet = 0xA0, kPowerSet = 0xA1, kGroupSet = 0xA3, kWakeClear = 0xA4,
			     kPowerClear = 0xA5, kGroupClear = 0xA7, kPowerStatus = 0xA8, kPowerStatusClear = 0xAC;
	static constexpr u8 kCmdStart = 0x02, kCmdStop = 0x04, kCmdRxOn = 0x08, kCmdTxOn = 0x10;
	static constexpr u8 kCmd1Reset = 0x80, kCmd1TxDemand = 0x20, kCmd1FullDuplex = 0x04;
	static constexpr u8 kRxMulticast = 0x04, kRxBroadcast = 0x08, kRxPromiscuous = 0x10;
	static constexpr u16 kIntRxDone = 0x0001, kIntTxDone = 0x0002, kIntTxUnderrun = 0x0010,
			     kIntRxEmpty = 0x0020, kIntStatsMax = 0x0080, kIntLinkChange = 0x4000;
	static constexpr u32 kOwned = 1u << 31;
	static constexpr u32 kRxWhole = 0x0300, kRxFirst = 0x0100, kRxLast = 0x0200, kRxTagStripped = 1u << 16;
	static constexpr u32 kTxErrorSummary = 0x8000, kTxUnderflow = 0x0800, kTxInsertTag = 1u << 17;
	static constexpr size_t kMaxFrame = 1518;

	// How the function starts: its revision (the quirk rows), the address
	// its EEPROM holds, the power-event status it woke with, and a register
	// whose memory-mapped read differs from its I/O read (-1: none).
	struct Preset {
		u8 revision = kDefaultRevision;
		u8 station[6] = {0x00, 0x40, 0x63, 0x00, 0x00, 0x01};
		u8 wake_status = 0;
		int window_mismatch = -1;
	};

	RhineNic(SimContext &ctx, Wire &wire, const Preset &preset);
	~RhineNic() override;
	RhineNic(const RhineNic &) = delete;
	RhineNic &operator=(const RhineNic &) = delete;

	// WirePort.
	void frame_in(const u8 *data, size_t len, bool fcs_ok) override;
	void link_changed(bool up) override;
	void frame_missed() override;
	bool station_address(u8 out[6]) const override;

	bool rhine_one() const { return preset_.revision < 0x20; }
	bool status_race() const { return preset_.revision >= 0x40 && preset_.revision < 0x80; }
	bool management() const { return preset_.revision >= 0x90; }
	u32 window() const { return rhine_one() ? 128 : 256; }
	// The multicast hash bit of an address (0-63).
	static unsigned hash_bit(const u8 *addr);
	u8 reg8(u32 offset) const { return regs_[offset & 0xFF]; }
	u16 phy_register(unsigned reg) const { return phy_[reg & 31]; }

	struct Stats {
		u64 received = 0, sent = 0, filtered = 0, missed = 0, disabled = 0;
	};
	const Stats &stats() const { return stats_; }
	// "<port> frames in=R out=S missed=M filtered=F"
	std::string stats_line() const;

protected:
	u32 bar_read(int n, u32 offset, unsigned size) override;
	void bar_write(int n, u32 offset, u32 value, unsigned size) override;
	void device_reset() override;

private:
	u8 read8(u32 offset);
	void write8(u32 offset, u8 value);
	u32 reg32(u32 offset) const;
	void set_reg32(u32 offset, u32 value);
	void raise(u32 bits);
	void update_intx();
	void chip_reset();
	void finish_reset();  // the software reset of command 1 completes
	void eeprom_reload();
	bool mmio_enabled() const;
	bool running() const;
	bool mii_ready();
	void mii_command(u8 cmd);
	u16 phy_read(unsigned reg);
	void phy_write(unsigned reg, u16 value);
	void phy_reset();
	bool accepts(const u8 *frame, size_t len) const;
	void tally(u32 offset);
	// Bus-master access; false (and the run stopped) on a poisoned address.
	bool dma(u32 addr, void *buf, u32 len, bool write);
	void tx_kick();
	void tx_next();

	SimContext &ctx_;
	Wire &wire_;
	Preset preset_;
	u8 regs_[256] = {};
	u16 phy_[32] = {};
	bool link_ = false;
	bool reset_pending_ = false;  // command 1's reset bit, until the next read
	unsigned reload_reads_ = 0;
	bool poll_stopping_ = false;  // MII command 0 written, not yet seen stopped
	// The two CAMs: 32 entries each and a mask; the one selected when the
	// control register was last written without the write bit.
	u8 cam_[32][6] = {};
	u16 vlan_cam_[32] = {};
	u32 cam_mask_ = 0, vlan_cam_mask_ = 0;
	bool vlan_selected_ = false;
	u8 wake_enable_ = 0, wake_group_ = 0, power_config_ = 0;
	bool tx_busy_ = false, tx_stalled_ = false;
	EventId tx_event_ = 0;
	Stats stats_;
};

}  // namespace sim
