/*
 * Models an Ethernet controller as a byte array of registers, a small PHY, a transmitter paced by
 * scheduled events and a receiver driven by the wire. Guest accesses enter through bar_read and
 * bar_write and are mostly split into bytes for read8 and write8, where the side effects happen.
 * Both directions follow descriptor chains in guest RAM: a pointer register names the current
 * descriptor, dma fetches it, and its ownership bit decides whether it may be used. Interrupt
 * causes go through raise, and update_intx derives the pin from status and mask. A commanded
 * software reset stays pending, with running() false, until a later access finishes it.
 */
#include "rhine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>


namespace sim {

namespace {
constexpr u16 kPhyControl = 0x1000, kPhyStatus = 0x782D, kPhyAdvertise = 0x01E1, kPhyPartner = 0x45E1;

}  // namespace

// The multicast hash bit of an address (0-63): the top six bits of the
// Ethernet CRC of its bytes (the bit-reversed low byte of the reflected
// CRC register, without the final complement, shifted right by two).
unsigned RhineNic::hash_bit(const u8 *addr)
{
	u32 crc = 0xFFFFFFFF;
	for (int i = 0; i < 6; i++) {
		crc ^= addr[i];
		for (int k = 0; k < 8; k++)
			crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
	}
	// Bit 0 of the register becomes the top bit: a low byte of 0x01 reverses to 0x80 and selects
	// hash bit 32.
	u8 low = static_cast<u8>(crc), rev = 0;
	for (int k = 0; k < 8; k++)
		rev = static_cast<u8>(rev | ((low >> k & 1) << (7 - k)));
	return rev >> 2;
}

namespace {
PciHeaderFunction::Ids rhine_ids(u8 revision)
{
	PciHeaderFunction::Ids ids;
	ids.vendor = RhineNic::kVendor;
	ids.device = RhineNic::kDevice;
	ids.class_code = 0x020000;
	ids.revision = revision;
	ids.subsys_vendor = RhineNic::kVendor;
	ids.subsys_device = 0x0106;
	ids.pin = 1;
	return ids;
}
}  // namespace

RhineNic::RhineNic(SimContext &ctx, Wire &wire, const Preset &preset)
	: PciHeaderFunction(rhine_ids(preset.revision)), ctx_(ctx), wire_(wire), preset_(preset)
{
	Bar io;
	io.space = PciSpace::Io;
	io.size = window();
	set_bar(0, io);
	Bar mem;
	mem.space = PciSpace::Mem;
	mem.size = window();
	set_bar(1, mem);
	PowerManagement pm;
	pm.version = 2;
	pm.pme = 0x18;	// PME from D3hot and D3cold
	set_power_management(pm);
	// A virtual call from the base constructor cannot reach this class, so the power-on state is
	// set here, once preset_ is in place.
	device_reset();
}

RhineNic::~RhineNic()
{
	// The event captures this, so it must not outlive the object; tx_busy_ tells whether tx_event_
	// is still pending.
	if (tx_busy_)
		ctx_.cancel(tx_event_);
}

// ---------------------------------------------------------------------
// Registers.

bool RhineNic::mmio_enabled() const
{
	// Only BAR 1 depends on this bit; BAR 0 reaches the registers regardless, which is how a guest
	// can turn the mapping on.
	return rhine_one() ? regs_[kConfigA] & 0x20 : regs_[kConfigD] & 0x80;
}

bool RhineNic::running() const
{
	return (regs_[kCommand] & kCmdStart) && !(regs_[kCommand] & kCmdStop) && !reset_pending_;
}

u32 RhineNic::reg32(u32 offset) const
{
	u32 v;
	memcpy(&v, regs_ + offset, 4);
	return v;
}

void RhineNic::set_reg32(u32 offset, u32 value) { memcpy(regs_ + offset, &value, 4); }

u32 RhineNic::bar_read(int n, u32 offset, unsigned size)
{
	// These two early returns come before the reset check, so a read outside the window or through
	// a closed BAR 1 does not complete a pending reset.
	if (offset >= window())
		return 0xFFFFFFFF;
	if (n == 1 && !mmio_enabled())
		return 0;
	// The chip's software reset is over by the next read that reaches it,
	// the flush a driver does after posting the command.
	if (reset_pending_)
		finish_reset();
	u32 v = 0;
	for (unsigned i = 0; i < size && offset + i < 256; i++) {
		u8 b = read8(offset + i);
		// The preset can make one byte differ between the BARs: 0x21 in BAR 0 then reads 0x20 in
		// BAR 1. A negative offset matches nothing.
		if (n == 1 && static_cast<int>(offset + i) == preset_.window_mismatch)
			b ^= 0x01;
		v |= static_cast<u32>(b) << (8 * i);
	}
	return v;
}

void RhineNic::bar_write(int n, u32 offset, u32 value, unsigned size)
{
	if (offset >= window() || (n == 1 && !mmio_enabled()))
		return;
	// A 16-bit write of the status register acknowledges its bits at once
	// (a 32-bit one writes the mask behind it too).
	if (size >= 2 && offset == kIntStatus) {
		u16 ack = static_cast<u16>(value);
		u16 status = static_cast<u16>(regs_[offset] | regs_[offset + 1] << 8);
		status &= ~ack;
		regs_[offset] = static_cast<u8>(status);
		regs_[offset + 1] = static_cast<u8>(status >> 8);
		if (size == 4 && offset == kIntStatus)
			for (unsigned i = 2; i < 4; i++)
				write8(offset + i, static_cast<u8>(value >> (8 * i)));
		update_intx();
		return;
	}
	for (unsigned i = 0; i < size && offset + i < 256; i++)
		write8(offset + i, static_cast<u8>(value >> (8 * i)));
}

u8 RhineNic::read8(u32 offset)
{
	switch (offset) {
	case kCommand1:
		return regs_[kCommand1];
	case kEeprom:
		// Polling itself drives the reload: with two reads left, the first returns 0x20, and the
		// second loads the registers and returns 0.
		if (reload_reads_ && --reload_reads_ == 0)
			eeprom_reload();
		return reload_reads_ ? 0x20 : 0;
	case kMiiAddr:
		// The first read after polling was stopped reports the poller idle (0x80); until then
		// mii_command refuses accesses.
		if (poll_stopping_) {
			poll_stopping_ = false;
			regs_[kMiiAddr] |= 0x80;
		}
		return regs_[kMiiAddr];
	case kCamMask: case kCamMask + 1: case kCamMask + 2: case kCamMask + 3: {
		u32 mask = vlan_selected_ ? vlan_cam_mask_ : cam_mask_;
		return static_cast<u8>(mask >> (8 * (offset - kCamMask)));
	}
	case kWakeClear: return wake_enable_;
	case kWakeSet: return wake_enable_;
	case kGroupSet: case kGroupClear: return wake_group_;
	case kPowerSet: case kPowerClear: return power_config_;
	default: return regs_[offset];
	}
}

void RhineNic::write8(u32 offset, u8 value)
{
	switch (offset) {
	case kCommand: {
		u8 was = regs_[kCommand];
		// Stop overrides every other bit in the same write, so the receive and transmit enables
		// drop with it.
		if (value & kCmdStop) {
			regs_[kCommand] = kCmdStop;
		} else {
			regs_[kCommand] = value & ~kCmdStop;
		}
		// Only a receive bit going from 0 to 1 while running tells the wire; rewriting the same
		// command does not repeat it.
		if (!(was & kCmdRxOn) && (regs_[kCommand] & kCmdRxOn) && running())
			wire_.receiver_enabled();
		return;
	}
	case kCommand1:
		regs_[kCommand1] = value & ~kCmd1TxDemand;
		// Reset wins over a transmit demand in the same write. The stored reset bit reads back
		// clear, because bar_read finishes the reset before read8 runs.
		if (value & kCmd1Reset) {
			reset_pending_ = true;
			return;
		}
		if (value & kCmd1TxDemand)
			tx_kick();
		return;
	case kIntStatus: case kIntStatus + 1:
		regs_[offset] &= ~value;
		update_intx();
		return;
	case kIntStatus2:
		regs_[offset] &= ~value;
		update_intx();
		return;
	case kIntMask: case kIntMask + 1:
		regs_[offset] = value;
		update_intx();
		return;
	case kMiiCmd:
		mii_command(value);
		return;
	case kEeprom:
		if (value & 0x20)
			reload_reads_ = kReloadReads;
		return;
	case kMissed:
		// Writing clears both tallies.
		regs_[kMissed] = regs_[kMissed + 1] = regs_[kCrcErrors] = regs_[kCrcErrors + 1] = 0;
		return;
	case kMisc:
		if ((value & 0x40) && reset_pending_)
			finish_reset();
		return;
	case kCamMask: case kCamMask + 1: case kCamMask + 2: case kCamMask + 3: {
		if (!(regs_[kCamControl] & 0x01))
			return;
		u32 &mask = vlan_selected_ ? vlan_cam_mask_ : cam_mask_;
		unsigned shift = 8 * (offset - kCamMask);
		mask = (mask & ~(0xFFu << shift)) | static_cast<u32>(value) << shift;
		return;
	}
	case kCamControl:
		// Storing uses the table chosen by an earlier write and leaves that choice alone: 0x03
		// selects the VLAN table, then 0x05 stores the entry at kCamIndex into it.
		if (value & 0x04) {
			unsigned i = regs_[kCamIndex] & 31;
			if (vlan_selected_)
				vlan_cam_[i] = static_cast<u16>((regs_[kVlanData] | regs_[kVlanData + 1] << 8) & 0x0FFF);
			else
				memcpy(cam_[i], regs_ + kCamData, 6);
		} else if (value & 0x01) {
			vlan_selected_ = value & 0x02;
		}
		regs_[kCamControl] = value & ~0x04;
		return;
	case kWakeSet: wake_enable_ |= value; return;
	case kWakeClear: wake_enable_ &= ~value; return;
	case kGroupSet: wake_group_ |= value; return;
	case kGroupClear: wake_group_ &= ~value; return;
	case kPowerSet: power_config_ |= value; return;
	case kPowerClear: power_config_ &= ~value; return;
	case kPowerStatusClear: regs_[kPowerStatus] &= ~value; return;
	case kPowerStatusClear + 1: regs_[kPowerStatus + 1] &= ~value; return;
	case kPowerStatus: case kPowerStatus + 1: return;  // read-only
	default: regs_[offset] = value; return;
	}
}

void RhineNic::finish_reset()
{
	reset_pending_ = false;
	regs_[kCommand1] &= ~kCmd1Reset;
	chip_reset();
}

void RhineNic::chip_reset()
{
	// The station address, the configuration registers, the tallies and
	// the sticky and wake registers survive a software reset.
	regs_[kRxConfig] = 0;
	regs_[kTxConfig] = 0;
	regs_[kCommand] = kCmdStop;
	regs_[kTxWake] = 0;
	// Covers the status and the mask behind it, so no interrupt source stays enabled across the
	// reset.
	for (u32 r = kIntStatus; r < kIntStatus + 4; r++)
		regs_[r] = 0;
	for (u32 r = kHash; r < kTxDesc + 4; r++)
		regs_[r] = 0;
	regs_[kIntStatus2] = 0;
	regs_[kBusConfig1] = 0;
	regs_[kMiiCmd] = 0x80;	 // the chip polls the link
	regs_[kMiiAddr] = 0x21;	 // register 1, poller idle
	regs_[kMiiPhy] = kPhyAddress;
	poll_stopping_ = false;
	cam_mask_ = vlan_cam_mask_ = 0;
	vlan_selected_ = false;
	// A leftover event would run tx_next beside the one a later demand schedules, giving two
	// transmit chains.
	if (tx_busy_)
		ctx_.cancel(tx_event_);
	tx_busy_ = false;
	// Reset is the way out of an injected stall; transmit demands alone are ignored while it
	// lasts.
	tx_stalled_ = false;
	update_intx();
}

void RhineNic::eeprom_reload()
{
	memcpy(regs_ + kStation, preset_.station, 6);
	// This also leaves bit 0x20 clear, so BAR 1 closes whichever register holds its enable bit,
	// and the guest must reopen it through BAR 0.
	regs_[kConfigA] = 0x03;	 // the EEPROM leaves wake-up to itself
	regs_[kConfigA + 1] = 0;
	regs_[kConfigA + 2] = 0;
	regs_[kConfigD] = 0;	 // memory mapping off
}

void RhineNic::device_reset()
{
	// The power-event status is sticky: a wake-up from D3hot (which resets
	// the function on its way to D0) leaves it for the driver to read.
	u8 woke = regs_[kPowerStatus], woke2 = regs_[kPowerStatus + 1];
	// Order matters: the saved status and the EEPROM values go in after the clear, and chip_reset
	// then leaves both alone.
	memset(regs_, 0, sizeof(regs_));
	regs_[kPowerStatus] = static_cast<u8>(preset_.wake_status | woke);
	regs_[kPowerStatus + 1] = woke2;
	eeprom_reload();
	wake_enable_ = wake_group_ = power_config_ = 0;
	reset_pending_ = false;
	reload_reads_ = 0;
	phy_reset();
	chip_reset();
}

void RhineNic::raise(u32 bits)
{
	regs_[kIntStatus] |= static_cast<u8>(bits);
	regs_[kIntStatus + 1] |= static_cast<u8>(bits >> 8);
	if (status_race())
		regs_[kIntStatus2] |= static_cast<u8>(bits >> 16);
	update_intx();
}

void RhineNic::update_intx()
{
	u16 status = static_cast<u16>(regs_[kIntStatus] | regs_[kIntStatus + 1] << 8);
	u16 mask = static_cast<u16>(regs_[kIntMask] | regs_[kIntMask + 1] << 8);
	// The second status byte has no mask bits of its own; any non-zero mask lets it drive the pin.
	bool level = (status & mask) || (mask && status_race() && regs_[kIntStatus2]);
	set_intx(level);
}

void RhineNic::tally(u32 offset)
{
	u16 v = static_cast<u16>(regs_[offset] | regs_[offset + 1] << 8);
	// The count sticks at 0xFFFF instead of wrapping. From 0x8000 on, each further event raises
	// the statistics interrupt again.
	if (v != 0xFFFF)
		v++;
	regs_[offset] = static_cast<u8>(v);
	regs_[offset + 1] = static_cast<u8>(v >> 8);
	if (v & 0x8000)
		raise(kIntStatsMax);
}

// ---------------------------------------------------------------------
// MII management and the PHY.

void RhineNic::mii_command(u8 cmd)
{
	// After a reset the poller owns the bus, so a PHY access takes a fixed order: write 0 here,
	// read kMiiAddr until 0x80 shows, set the register number, then write 0x40 to read or 0x20 to
	// write.
	if (!(cmd & 0x80) && (regs_[kMiiCmd] & 0x80)) {
		// Polling stops after the cycle under way.
		regs_[kMiiAddr] &= ~0x20;
		poll_stopping_ = true;
	}
	if (cmd & 0x80) {
		poll_stopping_ = false;
		regs_[kMiiAddr] = static_cast<u8>((regs_[kMiiAddr] & 0x1F) | 0x20);
	}
	// Only the polling bit is kept: accesses complete within this call, so their request bits read
	// back clear at once.
	regs_[kMiiCmd] = cmd & 0x80;
	if (!(cmd & 0x60))
		return;
	unsigned phy = regs_[kMiiPhy] & 31, reg = regs_[kMiiAddr] & 31;
	// An access while the poller still owns the management bus fails.
	bool ok = !(regs_[kMiiAddr] & 0x20) && !poll_stopping_;
	// A refused read, or one from another PHY address, gives 0xFFFF as an empty management bus
	// would; a refused write is dropped.
	if (cmd & 0x40) {
		u16 v = ok && phy == kPhyAddress ? phy_read(reg) : 0xFFFF;
		regs_[kMiiData] = static_cast<u8>(v);
		regs_[kMiiData + 1] = static_cast<u8>(v >> 8);
	} else if (ok && phy == kPhyAddress) {
		phy_write(reg, static_cast<u16>(regs_[kMiiData] | regs_[kMiiData + 1] << 8));
	}
}

void RhineNic::phy_reset()
{
	memset(phy_, 0, sizeof(phy_));
	phy_[0] = kPhyControl;
	phy_[1] = kPhyStatus;
	phy_[2] = 0x0101;  // an identifier of our own
	phy_[3] = 0x8F20;
	phy_[4] = kPhyAdvertise;
}

u16 RhineNic::phy_read(unsigned reg)
{
	switch (reg) {
	// Without link, the link and negotiation-complete bits drop out: 0x782D reads as 0x7809.
	case 1: return link_ ? kPhyStatus : kPhyStatus & ~(0x0004 | 0x0020);
	case 5: return link_ && (phy_[0] & 0x1000) ? kPhyPartner : 0;
	case 6: return link_ ? 0x0001 : 0;
	default: return phy_[reg];
	}
}

void RhineNic::phy_write(unsigned reg, u16 value)
{
	if (reg == 0 && (value & 0x8000))
		phy_reset();
	else if (reg == 0)
		phy_[0] = value & ~0x0200;
	else if (reg == 4)
		phy_[4] = value;
	// With negotiation on, the rate follows the abilities both sides share: the default 0x01E1
	// against 0x45E1 leaves 0x0180 under the mask, so 100 Mbit/s; advertising 0x0061 leaves 0, so
	// 10. With it off, bit 0x2000 decides.
	bool hundred = phy_[0] & 0x1000 ? (phy_[4] & kPhyPartner & 0x0380) != 0 : (phy_[0] & 0x2000) != 0;
	wire_.set_bit_rate(hundred ? 100000000 : 10000000);
}

void RhineNic::link_changed(bool up)
{
	if (up == link_)
		return;
	link_ = up;
	raise(kIntLinkChange);
	// The same bit positions serve as wake enable and recorded cause: 0x40 for link up, 0x80 for
	// link down.
	if (power_state() == 3 && (wake_enable_ & (up ? 0x40 : 0x80))) {
		regs_[kPowerStatus] |= up ? 0x40 : 0x80;
		signal_pme();
	}
}

bool RhineNic::station_address(u8 out[6]) const
{
	memcpy(out, regs_ + kStation, 6);
	return true;
}

// ---------------------------------------------------------------------
// DMA.

bool RhineNic::dma(u32 addr, void *buf, u32 len, bool write)
{
	// An overlap test against the 16 bytes at kPoison: a transfer that ends exactly there passes,
	// one that reaches a byte further stops the run. It precedes the bus-master check, so it
	// applies with mastering off too.
	if (addr < kPoison + 16 && addr + len > kPoison) {
		char text[96];
		snprintf(text, sizeof(text), "%s: DMA at 0x%08x: a released descriptor or buffer", name(), addr);
		ctx_.log(text);
		ctx_.stop(ExitReason::Error);
		return false;
	}
	if (!(command() & pci_cfg::kCmdMaster))
		return false;
	return write ? dma_write(addr, buf, len) : dma_read(addr, buf, len);
}

// ---------------------------------------------------------------------
// Transmit.

void RhineNic::tx_kick()
{
	// While a frame is on the wire a demand needs no action, since the event that ends it looks at
	// the next descriptor anyway.
	if (!tx_busy_ && !tx_stalled_)
		tx_next();
}

void RhineNic::tx_next()
{
	// The event has fired or was never set. Each early return below leaves the transmitter idle,
	// so a new demand is needed to resume.
	tx_busy_ = false;
	if (!running() || !(regs_[kCommand] & kCmdTxOn) || tx_stalled_)
		return;
	u32 desc = reg32(kTxDesc), d[4];
	if (!desc || !dma(desc, d, sizeof(d), false) || !(d[0] & kOwned))
		return;
	if (wire_.transmit_fault(WireFaultKind::Stall)) {
		tx_stalled_ = true;
		return;
	}
	if (wire_.transmit_fault(WireFaultKind::Underflow)) {
		u32 status = kTxErrorSummary | kTxUnderflow;
		// The descriptor pointer stays here and the transmit enable drops, so the guest must set
		// kCmdTxOn again before another demand has effect.
		dma(desc, &status, 4, true);
		regs_[kCommand] &= ~kCmdTxOn;
		raise(kIntTxUnderrun);
		return;
	}
	// One descriptor carries one whole frame; its length is the low 11 bits, capped at kMaxFrame.
	u32 len = std::min<u32>(d[1] & 0x7FF, kMaxFrame);
	std::vector<u8> frame(len);
	if (len && !dma(d[2], frame.data(), len, false))
		return;
	if ((d[1] & kTxInsertTag) && len >= 12) {
		// The VLAN id sits in bits 16-27 and the priority in bits 28-30: 0x30640000 gives id 0x064
		// and priority 3, so a tag of 0x6064.
		u16 tci = static_cast<u16>(((d[0] >> 16) & 0x0FFF) | ((d[0] >> 28) & 7) << 13);
		u8 tag[4] = {0x81, 0x00, static_cast<u8>(tci >> 8), static_cast<u8>(tci)};
		frame.insert(frame.begin() + 12, tag, tag + 4);
	}
	// Padding follows the tag insertion, so the tag counts towards the 60-byte minimum (64 with
	// the FCS).
	if (frame.size() < 60)
		frame.resize(60, 0);
	wire_.frame_out(frame.data(), frame.size());
	stats_.sent++;
	u32 status = 0;
	dma(desc, &status, 4, true);
	set_reg32(kTxDesc, d[3]);
	raise(kIntTxDone);
	tx_busy_ = true;
	// Completion is signalled at once, but the next descriptor waits for this frame's wire time,
	// at least one unit.
	tx_event_ = ctx_.schedule(ctx_.now() + std::max<u64>(1, wire_.frame_units(frame.size())), [this] { tx_next(); });
}

// ---------------------------------------------------------------------
// Receive.

bool RhineNic::accepts(const u8 *frame, size_t len) const
{
	if (regs_[kRxConfig] & kRxPromiscuous)
		return true;
	const u8 *dest = frame;
	// The VLAN filter looks at tagged frames only and comes before the address checks, so even a
	// frame for this station is dropped if its id is not enabled.
	if (management() && (regs_[kBusConfig1] & 0x80) && len >= 16 && frame[12] == 0x81 && frame[13] == 0x00) {
		u16 id = static_cast<u16>((frame[14] << 8 | frame[15]) & 0x0FFF);
		bool found = false;
		for (unsigned i = 0; i < 32; i++)
			if ((vlan_cam_mask_ >> i & 1) && vlan_cam_[i] == id)
				found = true;
		if (!found)
			return false;
	}
	if (!(dest[0] & 1))
		return memcmp(dest, regs_ + kStation, 6) == 0;
	static const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	// Broadcast also has the multicast bit set, so it must be settled before the multicast rules.
	if (memcmp(dest, kBroadcast, 6) == 0)
		return regs_[kRxConfig] & kRxBroadcast;
	if (!(regs_[kRxConfig] & kRxMulticast))
		return false;
	unsigned h = hash_bit(dest);
	// Hash bit 37 is bit 5 of the fifth hash byte. Several addresses share a bit, so this can
	// admit groups nobody asked for.
	if (regs_[kHash + h / 8] >> (h % 8) & 1)
		return true;
	if (management())
		for (unsigned i = 0; i < 32; i++)
			if ((cam_mask_ >> i & 1) && memcmp(cam_[i], dest, 6) == 0)
				return true;
	return false;
}

void RhineNic::frame_missed()
{
	if (power_state() == 3)
		return;
	if (!running() || !(regs_[kCommand] & kCmdRxOn)) {
		stats_.disabled++;
		return;
	}
	// Unlike an unowned descriptor in frame_in, this raises no kIntRxEmpty.
	tally(kMissed);
	stats_.missed++;
}

void RhineNic::frame_in(const u8 *data, size_t len, bool fcs_ok)
{
	if (power_state() == 3) {
		// Asleep: only a magic packet (six 0xFF, then the address 16 times) wakes.
		if (!(wake_enable_ & 0x20))
			return;
		// The pattern takes 102 bytes and may start at any offset; neither the address filter nor
		// the FCS is consulted.
		for (size_t i = 0; i + 6 + 96 <= len; i++) {
			bool magic = true;
			for (size_t k = 0; k < 6 && magic; k++)
				magic = data[i + k] == 0xFF;
			for (size_t k = 0; k < 96 && magic; k++)
				magic = data[i + 6 + k] == regs_[kStation + k % 6];
			if (magic) {
				regs_[kPowerStatus] |= 0x20;
				signal_pme();
				return;
			}
		}
		return;
	}
	if (!running() || !(regs_[kCommand] & kCmdRxOn)) {
		stats_.disabled++;
		return;
	}
	// The length test must come first, as accepts reads the header bytes unchecked.
	if (len < 14 || len > Wire::kMaxFrame || !accepts(data, len)) {
		stats_.filtered++;
		return;
	}
	if (!fcs_ok) {
		tally(kCrcErrors);
		return;
	}
	std::vector<u8> bytes(data, data + len);
	u16 tci = 0;
	bool stripped = false;
	if (management() && (regs_[kTxConfig] & 0x01) && len >= 18 && data[12] == 0x81 && data[13] == 0x00) {
		tci = static_cast<u16>(data[14] << 8 | data[15]);
		bytes.erase(bytes.begin() + 12, bytes.begin() + 16);
		stripped = true;
	}
	u32 frame_len = static_cast<u32>(bytes.size()) + 4;
	// The FCS is computed afresh because removing the tag changes the bytes it covers.
	u32 fcs = ethernet_fcs(bytes.data(), bytes.size());
	for (int i = 0; i < 4; i++)
		bytes.push_back(static_cast<u8>(fcs >> (8 * i)));
	if (stripped) {
		// The tag follows the frame, aligned to a dword: for a frame_len of 65 the data grows to
		// 72 bytes with the tag in bytes 70 and 71, high byte first. The reported length stays 65.
		bytes.resize(((frame_len + 3) & ~3u) + 4, 0);
		bytes[((frame_len + 3) & ~3u) + 2] = static_cast<u8>(tci >> 8);
		bytes[((frame_len + 3) & ~3u) + 3] = static_cast<u8>(tci);
	}
	// Into the owned descriptors at the pointer, ownership read for each.
	size_t done = 0;
	bool first = true;
	while (done < bytes.size()) {
		u32 desc = reg32(kRxDesc), d[4];
		if (!desc || !dma(desc, d, sizeof(d), false))
			return;
		if (!(d[0] & kOwned)) {
			tally(kMissed);
			stats_.missed++;
			raise(kIntRxEmpty);
			return;
		}
		u32 room = d[1] & 0x7FF;
		// A frame may span descriptors: 1518 bytes into 1000-byte buffers fill 1000 with kRxFirst,
		// then 518 with kRxLast, and both report the full length.
		u32 n = static_cast<u32>(std::min<size_t>(room, bytes.size() - done));
		if (n && !dma(d[2], bytes.data() + done, n, true))
			return;
		done += n;
		bool last = done >= bytes.size();
		u32 status = frame_len << 16 | (first ? kRxFirst : 0) | (last ? kRxLast : 0);
		u32 w1 = (d[1] & ~kRxTagStripped) | (stripped && last ? kRxTagStripped : 0);
		// Word 1 goes out before the status, since the status write is what hands the descriptor
		// to the guest.
		dma(desc + 4, &w1, 4, true);
		dma(desc, &status, 4, true);
		set_reg32(kRxDesc, d[3]);
		first = false;
	}
	stats_.received++;
	raise(kIntRxDone);
}

std::string RhineNic::stats_line() const
{
	char text[160];
	// Frames dropped with the receiver off and CRC errors are not part of this line.
	snprintf(text, sizeof(text), "%s frames in=%llu out=%llu missed=%llu filtered=%llu", wire_.port().c_str(),
		 static_cast<unsigned long long>(stats_.received), static_cast<unsigned long long>(stats_.sent),
		 static_cast<unsigned long long>(stats_.missed), static_cast<unsigned long long>(stats_.filtered));
	return text;
}

}  // namespace sim
