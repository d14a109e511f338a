// The RC32434's Ethernet port: the MAC ("korina") with its register block
// at 0x18060000, the two channels of the SoC's DMA engine that serve it
// (receive at 0x18040000, transmit at 0x18040014, five words each) and the
// PHY on its MII management interface, at address 0.
//
// DMA descriptors are four little-endian words in RAM (physical
// addresses): control (byte count in bits 0-17; 25 and 26 end the chain
// after this descriptor; 27 and 28 raise "finished" and "done" when it is;
// 31 set by the engine when it is), buffer address, device status, link.
// Writing the descriptor pointer starts a channel there; the next
// descriptor pointer starts an idle channel at once and is otherwise held
// until the running chain ends, when the channel loads it (and clears
// it). A receive chain that ends with nothing held halts the channel
// (status bit 4); a transmit chain goes idle. Channel status bits are
// cleared where a write has 0; a set status bit not masked raises the
// channel's interrupt (receive 40, transmit 41). Writing 0x10 to control
// halts a running channel.
//
// Receiving: the MAC takes what its address recognition lets through
// (station addresses, broadcast, the multicast hash, all multicast,
// promiscuous) and writes it with its check sequence into the descriptors,
// counting their byte counts down; the last one's device status is the
// length with the check sequence << 16 | last (bit 1) | OK (bit 2) and the
// error bits (9 check sequence, 12 runt, 14 too long; 4 multicast). A
// frame that finds no running channel waits in a 2 KiB FIFO; past it, it
// is lost and the interface control's overflow bit (4) raises interrupt
// 113.
//
// Transmitting: a frame is the data of its descriptors from the one whose
// device status has bit 0 to the one with bit 1; it leaves at the line's
// speed, padded to 60 bytes, and its last descriptor gains status bit 6
// (or 9 underflow, 10 too long, 13 late collision: a half-duplex MAC that
// sends while the full-duplex line brings a frame in). An underflow sets
// the interface control's bit 5 and raises interrupt 114.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../device.h"
#include "intc.h"
#include "wire.h"

namespace sim {

class KorinaEthernet : public WirePort {
public:
	static constexpr u32 kMacBase = 0x18060000, kMacSize = 0x250;
	static constexpr u32 kRxDmaBase = 0x18040000, kTxDmaBase = 0x18040014, kDmaSize = 0x14;
	static constexpr int kRxIrq = 40, kTxIrq = 41, kOverflowIrq = 113, kUnderflowIrq = 114;
	static constexpr int kPhyAddress = 0;
	static constexpr size_t kRxFifoBytes = 2048;
	// The longest frame the MAC takes or sends, without check sequence
	// (a tagged 1500-byte packet).
	static constexpr size_t kMaxFrame = 1518;

	// MAC registers.
	static constexpr u32 kIntfc = 0x000, kFifoThreshold = 0x004, kArc = 0x008, kHashLow = 0x00C,
			     kHashHigh = 0x010, kMiiPrescaler = 0x028, kStation = 0x100, kMacCfg1 = 0x200,
			     kMacCfg2 = 0x204, kIpgBackToBack = 0x208, kIpgOther = 0x20C, kMiiCfg = 0x220,
			     kMiiCmd = 0x224, kMiiAddr = 0x228, kMiiWrite = 0x22C, kMiiRead = 0x230,
			     kMiiIndicator = 0x234;
	static constexpr u32 kIntfcEnable = 0x1, kIntfcReset = 0x4, kIntfcOverflow = 0x10, kIntfcUnderflow = 0x20;
	static constexpr u32 kArcPromiscuous = 0x1, kArcAllMulticast = 0x2, kArcHashed = 0x4, kArcBroadcast = 0x8;

	// DMA channel registers and bits.
	static constexpr u32 kDmaControl = 0x00, kDmaStatus = 0x04, kDmaMask = 0x08, kDmaDptr = 0x0C,
			     kDmaNdptr = 0x10;
	static constexpr u32 kDmaRunning = 0x1, kDmaHaltRequest = 0x10;
	static constexpr u32 kDmaFinished = 0x1, kDmaDone = 0x2, kDmaError = 0x8, kDmaHalted = 0x10;
	static constexpr u32 kDescCount = 0x3FFFF, kDescChainEndTx = 1u << 25, kDescChainEndRx = 1u << 26,
			     kDescIof = 1u << 27, kDescIod = 1u << 28, kDescFinished = 1u << 31;
	static constexpr u32 kRxLast = 0x2, kRxOk = 0x4, kRxMulticast = 0x10, kRxCrc = 0x200, kRxRunt = 0x1000,
			     kRxTooLong = 0x4000;
	static constexpr u32 kTxFirst = 0x1, kTxLast = 0x2, kTxOk = 0x40, kTxUnderflow = 0x200, kTxOversize = 0x400,
			     kTxLateCollision = 0x2000;

	// The PHY's registers at reset; the link partner's abilities.
	static constexpr u16 kPhyControl = 0x1000, kPhyStatus = 0x782D, kPhyAdvertise = 0x01E1,
			     kPhyPartner = 0x45E1;

	KorinaEthernet(SimContext &ctx, InterruptController &intc, Wire &wire);
	~KorinaEthernet() override;
	KorinaEthernet(const KorinaEthernet &) = delete;
	KorinaEthernet &operator=(const KorinaEthernet &) = delete;

	// The three register blocks, for the SoC bus.
	Device *mac();
	Device *rx_dma();
	Device *tx_dma();

	// WirePort.
	void frame_in(const u8 *data, size_t len, bool fcs_ok) override;
	void link_changed(bool up) override;
	void frame_missed() override;
	bool station_address(u8 out[6]) const override;

	// The multicast hash bit of an address (0-63): the top six bits of the
	// reflected CRC-32 of its bytes, without the final complement.
	static unsigned hash_bit(const u8 *addr);

	u16 phy_register(unsigned reg) const { return phy_[reg & 31]; }
	// Speed in Mb/s and duplex as the PHY has resolved them.
	unsigned speed() const;
	bool full_duplex() const;

	struct Stats {
		u64 received = 0;     // frames written to descriptors
		u64 sent = 0;         // frames put on the wire
		u64 filtered = 0;     // frames the address recognition refused
		u64 missed = 0;       // frames lost with the FIFO full (overflows), or that
		                      // a host's wire had no room for (frame_missed)
		u64 disabled = 0;     // frames while the receiver was off
	};
	const Stats &stats() const { return stats_; }
	// "korina frames in=R out=S missed=M filtered=F"
	std::string stats_line() const;

	class Channel;

private:
	class Mac;
	friend class Mac;
	friend class Channel;

	u32 mac_read(u32 offset);
	void mac_write(u32 offset, u32 value);
	u16 phy_read(unsigned reg);
	void phy_write(unsigned reg, u16 value);
	void phy_reset();
	void update_line();
	bool accepts(const u8 *dest) const;
	// Moves waiting frames into descriptors while the receive channel runs.
	void drain_fifo();
	// Writes one frame (with its check sequence) into the receive chain.
	void dma_frame(const std::vector<u8> &bytes, u32 status);
	void update_irqs();
	bool receiving() const;

	// The transmit side: start the channel's next descriptor, finish it.
	void tx_kick();
	void tx_complete();

	SimContext &ctx_;
	Wire &wire_;
	IrqLine rx_irq_, tx_irq_, ovr_irq_, und_irq_;
	std::unique_ptr<Mac> mac_;
	std::unique_ptr<Channel> rx_, tx_;

	u32 regs_[kMacSize / 4] = {};
	u16 phy_[32] = {};
	bool link_ = false;
	bool link_latched_low_ = false;
	bool receiver_was_on_ = false;

	struct Waiting {
		std::vector<u8> bytes;  // with the check sequence
		u32 status;             // the last descriptor's device status, length included
	};
	std::deque<Waiting> fifo_;
	size_t fifo_bytes_ = 0;
	// The last frame in on the line, for collisions of a half-duplex MAC.
	u64 rx_line_from_ = 0, rx_line_to_ = 0;

	// Transmit: the frame being gathered, the descriptor in flight.
	std::vector<u8> tx_frame_;
	bool tx_busy_ = false;
	bool tx_stalled_ = false;
	u64 tx_started_ = 0;
	EventId tx_event_ = 0;

	Stats stats_;
};

}  // namespace sim
