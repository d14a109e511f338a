/*
 * Moves Ethernet frames between guest memory and a Wire, through a MAC register block, a PHY and
 * two DMA channels that work on the owner's state. A frame from the wire enters at frame_in(),
 * which filters it, appends its checksum and either copies it out with dma_frame() or queues it
 * until drain_fifo() finds the receive channel running. Starting the transmit channel calls
 * tx_kick(), which gathers one descriptor's data and schedules tx_complete(); that hands a
 * complete frame to the wire, reports the descriptor and kicks the next. Status changes reach the
 * interrupt lines only through update_irqs().
 */
#include "korina.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Registers are words; narrower accesses see and change their bytes.
u32 narrow_read(u32 word, u32 offset, unsigned size)
{
	unsigned shift = 8 * (offset & 3);
	// Words return early because shifting by 32 is undefined. A 2-byte read at offset 6 shifts by
	// 16 and keeps the upper half.
	return size >= 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1);
}

u32 narrow_merge(u32 word, u32 offset, u32 value, unsigned size)
{
	if (size >= 4)
		return value;
	unsigned shift = 8 * (offset & 3);
	u32 mask = ((1u << (8 * size)) - 1) << shift;
	return (word & ~mask) | ((value << shift) & mask);
}

}  // namespace

// One channel of the DMA engine.
class KorinaEthernet::Channel : public Device {
public:
	Channel(KorinaEthernet &owner, bool rx) : owner_(owner), rx_(rx) {}

	const char *name() const override { return rx_ ? "korina-dma-rx" : "korina-dma-tx"; }

	u32 read(u32 offset, unsigned size) override
	{
		u32 word;
		switch (offset & ~3u) {
		case kDmaControl: word = control | (running ? kDmaRunning : 0); break;
		case kDmaStatus: word = status; break;
		case kDmaMask: word = mask; break;
		case kDmaDptr: word = dptr; break;
		case kDmaNdptr: word = ndptr; break;
		default: word = 0; break;
		}
		return narrow_read(word, offset, size);
	}

	void write(u32 offset, u32 value, unsigned size) override
	{
		switch (offset & ~3u) {
		case kDmaControl:
			value = narrow_merge(control, offset, value, size);
			// The running bit is never stored: read() adds it from `running`, so a driver writing
			// back what it read cannot start the channel.
			control = value & ~(kDmaHaltRequest | kDmaRunning);
			if (value & kDmaHaltRequest)
				halt();
			break;
		// Merging into all ones leaves the bytes outside a narrow write untouched: writing the
		// byte 0xFE at the register's first offset clears bit 0 alone.
		case kDmaStatus:
			// Bits clear where the write has 0.
			status &= narrow_merge(0xFFFFFFFF, offset, value, size);
			break;
		case kDmaMask: mask = narrow_merge(mask, offset, value, size); break;
		case kDmaDptr:
			value = narrow_merge(dptr, offset, value, size);
			// Must come before dptr moves: tx_complete() takes its descriptor from dptr, so an
			// event left pending would complete the new descriptor in place of the old.
			stop_work();
			dptr = value;
			running = value != 0;
			if (running)
				started();
			break;
		case kDmaNdptr:
			value = narrow_merge(ndptr, offset, value, size);
			// An idle channel starts on the address at once; a running one holds it until follow()
			// reaches the end of the current chain.
			if (!running && value) {
				dptr = value;
				ndptr = 0;
				running = true;
				started();
			} else {
				ndptr = value;
			}
			break;
		default: break;
		}
		owner_.update_irqs();
	}

	// The engine is done with the descriptor at addr: its device status
	// and control (marked finished) go back to memory, its interrupt bits
	// into the status, and the channel moves on.
	void finish(u32 addr, u32 desc_control, u32 device_status, u32 link);

	// The descriptor at dptr is finished: on along its link, or to the
	// held next pointer at the end of the chain.
	void follow(u32 desc_control, u32 link)
	{
		if (!(desc_control & (kDescChainEndTx | kDescChainEndRx)) && link) {
			dptr = link;
			return;
		}
		if (ndptr) {
			dptr = ndptr;
			ndptr = 0;
			return;
		}
		// Neither a link nor a held pointer is left. The receive channel also reports this as
		// halted; the transmit channel just stops.
		running = false;
		if (rx_)
			status |= kDmaHalted;
	}

	// Leaves the interrupt lines to write(), its caller, which updates them last; error() is also
	// reached from the frame paths and so updates them itself.
	void halt()
	{
		stop_work();
		running = false;
		status |= kDmaHalted;
	}

	void error()
	{
		stop_work();
		running = false;
		status |= kDmaError | kDmaHalted;
		owner_.update_irqs();
	}

	// A set mask bit silences its status bit; only the low five bits can interrupt.
	bool irq() const { return status & ~mask & 0x1F; }

	u32 control = 0, status = 0, mask = 0, dptr = 0, ndptr = 0;
	bool running = false;

private:
	void started()
	{
		if (rx_)
			owner_.drain_fifo();
		else
			owner_.tx_kick();
	}
	void stop_work()
	{
		// Receive copies run to their end within one call, so there is no pending event to cancel.
		if (rx_)
			return;
		if (owner_.tx_busy_)
			owner_.ctx_.cancel(owner_.tx_event_);
		owner_.tx_busy_ = false;
		// This is the one place a stall is lifted, so a hung transmitter resumes only after a
		// halt, an error or a new dptr.
		owner_.tx_stalled_ = false;
		owner_.tx_frame_.clear();
	}

	KorinaEthernet &owner_;
	bool rx_;
};

// The MAC's register block.
class KorinaEthernet::Mac : public Device {
public:
	explicit Mac(KorinaEthernet &owner) : owner_(owner) {}
	const char *name() const override { return "korina"; }
	u32 read(u32 offset, unsigned size) override
	{
		return narrow_read(owner_.mac_read(offset & ~3u), offset, size);
	}
	void write(u32 offset, u32 value, unsigned size) override
	{
		u32 reg = offset & ~3u;
		// Merging with the stored word gives the sticky bits of untouched bytes back as 1, so a
		// narrow write elsewhere in kIntfc does not clear them.
		owner_.mac_write(reg, narrow_merge(owner_.regs_[reg / 4], offset, value, size));
	}

private:
	KorinaEthernet &owner_;
};

KorinaEthernet::KorinaEthernet(SimContext &ctx, InterruptController &intc, Wire &wire)
	: ctx_(ctx), wire_(wire), rx_irq_(IrqLine::from_number(&intc, kRxIrq)),
	  tx_irq_(IrqLine::from_number(&intc, kTxIrq)), ovr_irq_(IrqLine::from_number(&intc, kOverflowIrq)),
	  und_irq_(IrqLine::from_number(&intc, kUnderflowIrq)), mac_(std::make_unique<Mac>(*this)),
	  rx_(std::make_unique<Channel>(*this, true)), tx_(std::make_unique<Channel>(*this, false))
{
	// Also tells the wire its first bit rate, through update_line().
	phy_reset();
}

// Defined here because the unique_ptr members need Mac and Channel to be complete types when they
// are destroyed.
KorinaEthernet::~KorinaEthernet() = default;

Device *KorinaEthernet::mac() { return mac_.get(); }
Device *KorinaEthernet::rx_dma() { return rx_.get(); }
Device *KorinaEthernet::tx_dma() { return tx_.get(); }

// ---------------------------------------------------------------------
// Guest memory.

namespace {

// Subtracting instead of adding avoids wraparound. With 0x1000 bytes of RAM, address 0xFF0 passes
// with length 0x10 and fails with 0x11.
bool ram_range(SimContext &ctx, u32 addr, u64 len) { return addr < ctx.ram_size() && len <= ctx.ram_size() - addr; }

bool load32(SimContext &ctx, u32 addr, u32 *out)
{
	if (addr & 3 || !ram_range(ctx, addr, 4))
		return false;
	memcpy(out, ctx.ram() + addr, 4);
	return true;
}

// Does no range check: finish() writes only to a descriptor that load_desc() has just read at the
// same address.
void store32(SimContext &ctx, u32 addr, u32 value)
{
	memcpy(ctx.ram() + addr, &value, 4);
	ctx.ram_written(addr, 4);
}

// A descriptor as the engine reads it.
struct Desc {
	u32 control, buffer, status, link;
};

// Fails on a misaligned address or when any of the four words lies outside RAM; *d may then be
// partly filled, and callers stop the channel with error().
bool load_desc(SimContext &ctx, u32 addr, Desc *d)
{
	return load32(ctx, addr, &d->control) && load32(ctx, addr + 4, &d->buffer) &&
	       load32(ctx, addr + 8, &d->status) && load32(ctx, addr + 12, &d->link);
}

}  // namespace

void KorinaEthernet::Channel::finish(u32 addr, u32 desc_control, u32 device_status, u32 link)
{
	SimContext &ctx = owner_.ctx_;
	store32(ctx, addr + 8, device_status);
	desc_control |= kDescFinished;
	store32(ctx, addr, desc_control);
	if (desc_control & kDescIod)
		status |= kDmaDone;
	if (desc_control & kDescIof)
		status |= kDmaFinished;
	// Interrupt lines are not touched here; dma_frame() and tx_complete() update them once the
	// descriptor or frame is dealt with.
	follow(desc_control, link);
}

// ---------------------------------------------------------------------
// Registers.

u32 KorinaEthernet::mac_read(u32 offset)
{
	switch (offset) {
	case kIntfc: return regs_[kIntfc / 4] & ~kIntfcReset;  // a reset ends at once
	case kMiiRead: {
		// The address register has the PHY number in bits 8 to 12 and the register in bits 0 to 4:
		// 0x0102 means register 2 of PHY 1. Any other PHY reads as all ones.
		u32 addr = regs_[kMiiAddr / 4];
		return ((addr >> 8) & 31) == kPhyAddress ? phy_read(addr & 31) : 0xFFFF;
	}
	case kMiiIndicator: return 0;  // never busy
	default: return offset < kMacSize ? regs_[offset / 4] : 0;
	}
}

void KorinaEthernet::mac_write(u32 offset, u32 value)
{
	if (offset >= kMacSize)
		return;
	switch (offset) {
	case kIntfc: {
		u32 old = regs_[kIntfc / 4];
		constexpr u32 sticky = kIntfcOverflow | kIntfcUnderflow;
		// A sticky bit survives only if it was set and is written as 1; writing 0 clears it, and
		// writing 1 cannot set it.
		regs_[kIntfc / 4] = (value & ~(sticky | kIntfcReset)) | (old & value & sticky);
		if (!(value & kIntfcEnable)) {
			// Disabled, the interface resets: what waited is gone.
			fifo_.clear();
			fifo_bytes_ = 0;
		}
		break;
	}
	case kMiiWrite: {
		regs_[offset / 4] = value;
		// The PHY access happens at once, so the driver has to set kMiiAddr before it writes the
		// data.
		u32 addr = regs_[kMiiAddr / 4];
		if (((addr >> 8) & 31) == kPhyAddress)
			phy_write(addr & 31, static_cast<u16>(value));
		break;
	}
	case kMiiRead: break;
	default: regs_[offset / 4] = value; break;
	}
	// Receiving depends on bits in two registers that may be written in either order, so the
	// off-to-on change is looked for after each write and the wire is told once per change.
	bool on = receiving();
	if (on && !receiver_was_on_)
		wire_.receiver_enabled();
	receiver_was_on_ = on;
	update_irqs();
}

bool KorinaEthernet::receiving() const
{
	return (regs_[kIntfc / 4] & kIntfcEnable) && (regs_[kMacCfg1 / 4] & 1);
}

void KorinaEthernet::update_irqs()
{
	rx_irq_.set(rx_->irq());
	tx_irq_.set(tx_->irq());
	ovr_irq_.set(regs_[kIntfc / 4] & kIntfcOverflow);
	und_irq_.set(regs_[kIntfc / 4] & kIntfcUnderflow);
}

// ---------------------------------------------------------------------
// The PHY.

void KorinaEthernet::phy_reset()
{
	// link_ and its latch are left alone: a PHY reset does not change whether the link is up.
	memset(phy_, 0, sizeof(phy_));
	phy_[0] = kPhyControl;
	phy_[1] = kPhyStatus;
	phy_[2] = 0x0243;  // an identifier of our own
	phy_[3] = 0x0C54;
	phy_[4] = kPhyAdvertise;
	update_line();
}

u16 KorinaEthernet::phy_read(unsigned reg)
{
	switch (reg) {
	case 1: {
		// The constant's link and negotiation-complete bits are dropped, then set again from the
		// current state.
		u16 v = kPhyStatus & ~(0x0004 | 0x0020);
		// The link bit latches low: it reads 0 once after a drop.
		if (link_ && !link_latched_low_)
			v |= 0x0004;
		if (link_ && (phy_[0] & 0x1000))
			v |= 0x0020;  // autonegotiation complete
		// Reading has a side effect: after a drop and recovery the first read shows the link down
		// and the second shows it up.
		link_latched_low_ = false;
		return v;
	}
	case 5: return link_ && (phy_[0] & 0x1000) ? kPhyPartner : 0;
	case 6: return link_ ? 0x0001 : 0;  // the partner negotiates
	default: return phy_[reg & 31];
	}
}

void KorinaEthernet::phy_write(unsigned reg, u16 value)
{
	switch (reg) {
	case 0:
		if (value & 0x8000) {
			phy_reset();
			return;
		}
		phy_[0] = value & ~0x0200;  // a restart of autonegotiation ends at once
		break;
	case 1: case 2: case 3: case 5: case 6: return;  // read-only
	default: phy_[reg & 31] = value; break;
	}
	// Registers 0 and 4 decide speed(), so the wire's bit rate is set again.
	update_line();
}

unsigned KorinaEthernet::speed() const
{
	if (phy_[0] & 0x1000) {
		// Bits 5 to 9 are the modes both ends offer, and 0x0380 picks the 100 Mbit/s ones.
		// Advertising 0x0061 leaves at most 0x0060 in common, which gives 10; so does having no
		// mode in common.
		u16 common = phy_[4] & kPhyPartner & 0x03E0;
		return common & 0x0380 ? 100 : 10;
	}
	return phy_[0] & 0x2000 ? 100 : 10;
}

bool KorinaEthernet::full_duplex() const
{
	if (phy_[0] & 0x1000) {
		u16 common = phy_[4] & kPhyPartner & 0x03E0;
		// The best common mode: 100 full, 100BASE-T4, 100 half, 10 full.
		if (common & 0x0100)
			return true;
		// Must precede the 10 full test: with 0x00C0 in common, 100 half wins over 10 full and the
		// answer is false.
		if (common & 0x0280)
			return false;
		return common & 0x0040;
	}
	return phy_[0] & 0x0100;
}

void KorinaEthernet::update_line() { wire_.set_bit_rate(static_cast<u64>(speed()) * 1000000); }

void KorinaEthernet::link_changed(bool up)
{
	// Only a real drop arms the latch; being told again that the link is down does not.
	if (link_ && !up)
		link_latched_low_ = true;
	link_ = up;
}

// ---------------------------------------------------------------------
// Receiving.

unsigned KorinaEthernet::hash_bit(const u8 *addr)
{
	u32 crc = 0xFFFFFFFFu;
	for (int i = 0; i < 6; i++) {
		crc ^= addr[i];
		for (int k = 0; k < 8; k++)
			crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
	}
	// The top six bits of the CRC, without the usual final inversion, give a number from 0 to 63.
	return crc >> 26;
}

bool KorinaEthernet::station_address(u8 out[6]) const
{
	// The high register holds the first two bytes and the low register the other four:
	// 00:11:22:33:44:55 is high 0x0011 and low 0x22334455.
	u32 low = regs_[kStation / 4], high = regs_[kStation / 4 + 1];
	const u8 addr[6] = {static_cast<u8>(high >> 8), static_cast<u8>(high), static_cast<u8>(low >> 24),
			    static_cast<u8>(low >> 16), static_cast<u8>(low >> 8), static_cast<u8>(low)};
	memcpy(out, addr, 6);
	return true;
}

bool KorinaEthernet::accepts(const u8 *dest) const
{
	u32 arc = regs_[kArc / 4];
	if (arc & kArcPromiscuous)
		return true;
	static const u8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
	// Comes before the multicast test because the broadcast address has the group bit too, and
	// must follow its own enable bit.
	if (!memcmp(dest, broadcast, 6))
		return arc & kArcBroadcast;
	if (dest[0] & 1) {
		if (arc & kArcAllMulticast)
			return true;
		if (!(arc & kArcHashed))
			return false;
		// The 64 bits: 16-bit words 0-3, word 0 in the low register's
		// low half, a word's bit 15 - (h & 15) for hash h.
		unsigned h = hash_bit(dest);
		// Hash 20 gives word 1 and bit 11, so bit 27 of the low register; hash 37 gives word 2 and
		// bit 10, so bit 10 of the high one.
		unsigned word = h >> 4, bit = 15 - (h & 15);
		u32 reg = regs_[(word < 2 ? kHashLow : kHashHigh) / 4];
		return reg >> ((word & 1) * 16 + bit) & 1;
	}
	for (unsigned n = 0; n < 4; n++) {
		u32 low = regs_[(kStation + 8 * n) / 4], high = regs_[(kStation + 8 * n + 4) / 4];
		const u8 addr[6] = {static_cast<u8>(high >> 8), static_cast<u8>(high), static_cast<u8>(low >> 24),
				    static_cast<u8>(low >> 16), static_cast<u8>(low >> 8), static_cast<u8>(low)};
		if (!memcmp(dest, addr, 6))
			return true;
	}
	return false;
}

void KorinaEthernet::frame_in(const u8 *data, size_t len, bool fcs_ok)
{
	u64 now = ctx_.now();
	// The time on the line is kept even for frames dropped below, as tx_complete() checks it for
	// collisions. The start is clamped so that it cannot fall below 0.
	rx_line_to_ = now;
	rx_line_from_ = now - std::min(now, wire_.frame_units(len));
	if (!receiving() || !link_) {
		stats_.disabled++;
		return;
	}
	// The length test goes first because accepts() reads six bytes.
	if (len < 6 || !accepts(data)) {
		stats_.filtered++;
		return;
	}
	Waiting w;
	w.bytes.assign(data, data + len);
	// A nonzero XOR makes sure that a frame marked bad carries a wrong checksum.
	u32 fcs = ethernet_fcs(data, len) ^ (fcs_ok ? 0 : 0x5A5A5A5A);
	for (int i = 0; i < 4; i++)
		w.bytes.push_back(static_cast<u8>(fcs >> (8 * i)));
	size_t total = w.bytes.size();
	// The length counts the four checksum bytes: 60 bytes of data give 64, or 0x00400000 before
	// the flags. That is also the shortest frame not marked as a runt.
	w.status = static_cast<u32>(total) << 16 | kRxLast;
	bool good = fcs_ok;
	if ((data[0] & 1) && !(data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF && data[3] == 0xFF &&
			       data[4] == 0xFF && data[5] == 0xFF))
		w.status |= kRxMulticast;
	if (!fcs_ok)
		w.status |= kRxCrc;
	if (total < 64) {
		w.status |= kRxRunt;
		good = false;
	}
	if (len > kMaxFrame) {
		w.status |= kRxTooLong;
		good = false;
	}
	if (good)
		w.status |= kRxOk;

	// With frames still waiting, a direct copy would overtake them, so the FIFO has to be empty.
	// Damaged frames are delivered too, just without kRxOk.
	if (fifo_.empty() && rx_->running) {
		dma_frame(w.bytes, w.status);
		return;
	}
	if (fifo_bytes_ + total <= kRxFifoBytes) {
		fifo_bytes_ += total;
		fifo_.push_back(std::move(w));
		return;
	}
	stats_.missed++;
	regs_[kIntfc / 4] |= kIntfcOverflow;
	update_irqs();
}

// Counts the loss as frame_in() would, but raises no overflow and leaves the line times alone.
void KorinaEthernet::frame_missed()
{
	if (!receiving() || !link_)
		stats_.disabled++;
	else
		stats_.missed++;
}

void KorinaEthernet::drain_fifo()
{
	// dma_frame() can stop the channel, so `running` is tested for each frame; the rest wait for
	// the next start.
	while (!fifo_.empty() && rx_->running) {
		Waiting w = std::move(fifo_.front());
		fifo_.pop_front();
		fifo_bytes_ -= w.bytes.size();
		dma_frame(w.bytes, w.status);
	}
}

void KorinaEthernet::dma_frame(const std::vector<u8> &bytes, u32 status)
{
	size_t off = 0;
	// A chain that loops on empty descriptors is a fault of the driver's
	// making; the engine gives up on the frame with an error.
	for (unsigned descs = 0; descs < 256; descs++) {
		// finish() may have used up the chain on the previous pass. The rest of the frame is then
		// lost, not resumed on a later chain.
		if (!rx_->running) {
			stats_.missed++;  // the chain ended inside the frame
			update_irqs();
			return;
		}
		u32 addr = rx_->dptr;
		Desc d;
		if (!load_desc(ctx_, addr, &d)) {
			rx_->error();
			return;
		}
		u32 count = d.control & kDescCount;
		size_t n = std::min<size_t>(count, bytes.size() - off);
		if (n) {
			if (!ram_range(ctx_, d.buffer, n)) {
				rx_->error();
				return;
			}
			memcpy(ctx_.ram() + d.buffer, bytes.data() + off, n);
			ctx_.ram_written(d.buffer, static_cast<u32>(n));
		}
		off += n;
		bool last = off == bytes.size();
		// The count left behind is the unused room, and only the last descriptor gets the frame's
		// status. A 1518-byte frame over 1000-byte buffers leaves count 0 and status 0, then count
		// 482 and the real status.
		rx_->finish(addr, (d.control & ~kDescCount) | (count - static_cast<u32>(n)), last ? status : 0, d.link);
		if (last) {
			stats_.received++;
			update_irqs();
			return;
		}
	}
	// A frame that does not fit in 256 descriptors ends here as well.
	rx_->error();
}

// ---------------------------------------------------------------------
// Transmitting.

void KorinaEthernet::tx_kick()
{
	// One descriptor is in flight at a time; tx_complete() calls back here for the next.
	if (!tx_->running || tx_busy_ || tx_stalled_)
		return;
	Desc d;
	if (!load_desc(ctx_, tx_->dptr, &d)) {
		tx_->error();
		return;
	}
	if (wire_.transmit_fault(WireFaultKind::Stall)) {
		// The channel hangs on this descriptor until it is halted.
		tx_stalled_ = true;
		return;
	}
	u32 len = d.control & kDescCount;
	if (len && !ram_range(ctx_, d.buffer, len)) {
		tx_->error();
		return;
	}
	u64 now = ctx_.now();
	if (d.status & kTxFirst) {
		tx_frame_.clear();
		tx_started_ = now;
	}
	// What a frame gathers is bounded: past the MAC's limit it is only
	// counted, never sent.
	size_t room = 65536 - std::min<size_t>(tx_frame_.size(), 65536);
	tx_frame_.insert(tx_frame_.end(), ctx_.ram() + d.buffer, ctx_.ram() + d.buffer + std::min<size_t>(len, room));
	// A descriptor inside a frame takes one time unit; the last one carries the line time of the
	// whole frame, counted as at least 60 bytes. Being at least 1, the delay keeps completion out
	// of the register write that started it.
	u64 units = 1;
	if (d.status & kTxLast)
		units = std::max<u64>(1, wire_.frame_units(std::max<size_t>(tx_frame_.size(), 60)));
	tx_busy_ = true;
	tx_event_ = ctx_.schedule(now + units, [this] { tx_complete(); });
}

void KorinaEthernet::tx_complete()
{
	// Cleared first, or the tx_kick() at the end would return without starting the next
	// descriptor.
	tx_busy_ = false;
	u32 addr = tx_->dptr;
	Desc d;
	// Read again because the guest may have changed the descriptor since tx_kick(); the data was
	// already copied then.
	if (!load_desc(ctx_, addr, &d)) {
		tx_->error();
		return;
	}
	if (d.status & kTxLast) {
		u64 now = ctx_.now();
		// A collision needs this MAC bit clear on a full-duplex line and an overlap with the
		// latest incoming frame. Sending from 1000 to 1500 overlaps a frame on the line from 1400
		// to 1450.
		bool collided = !(regs_[kMacCfg2 / 4] & 1) && full_duplex() && rx_line_to_ > tx_started_ &&
				rx_line_from_ < now;
		if (tx_frame_.size() > kMaxFrame) {
			d.status |= kTxOversize;
		} else if (wire_.transmit_fault(WireFaultKind::Underflow)) {
			d.status |= kTxUnderflow;
			regs_[kIntfc / 4] |= kIntfcUnderflow;
		} else if (collided) {
			d.status |= kTxLateCollision;
		} else {
			// Short frames are padded with zeros to 60 bytes, and the wire gets them without a
			// checksum.
			if (tx_frame_.size() < 60)
				tx_frame_.resize(60, 0);
			if (regs_[kIntfc / 4] & kIntfcEnable) {
				stats_.sent++;
				wire_.frame_out(tx_frame_.data(), tx_frame_.size());
			}
			d.status |= kTxOk;
		}
		tx_frame_.clear();
	}
	// Moves dptr on, so it has to run before tx_kick() loads the next descriptor.
	tx_->finish(addr, d.control, d.status, d.link);
	update_irqs();
	tx_kick();
}

std::string KorinaEthernet::stats_line() const
{
	char text[160];
	// Frames counted as disabled do not appear in this line.
	snprintf(text, sizeof(text), "korina frames in=%llu out=%llu missed=%llu filtered=%llu",
		 static_cast<unsigned long long>(stats_.received), static_cast<unsigned long long>(stats_.sent),
		 static_cast<unsigned long long>(stats_.missed), static_cast<unsigned long long>(stats_.filtered));
	return text;
}

}  // namespace sim
