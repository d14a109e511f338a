// A 16550A UART with its registers 4 bytes apart: 16-byte FIFOs, line and
// modem status, the scratch register, loopback and the four interrupt
// sources. Time is instruction time: a character occupies the line for
// its bits (start, data, parity, stop) at the speed the divisor latch
// gives the input clock, so transmit-empty interrupts come at the same
// point of every run and the line is as fast as the speed programmed.
#pragma once

#include <deque>
#include <functional>

#include "../device.h"
#include "intc.h"

namespace sim {

class Uart16550 : public Device {
public:
	static constexpr u32 kBase = 0x18058000;
	static constexpr u32 kSize = 0x20;
	static constexpr int kRegShift = 2;
	static constexpr unsigned kFifoSize = 16;
	// The board's clocks: the UART runs from the CPU bus clock, and the
	// emulator counts two time units per cycle of it.
	static constexpr u32 kDefaultClock = 132000000;
	static constexpr u64 kDefaultUnitsPerSecond = 2ull * kDefaultClock;

	// Register numbers (offset >> kRegShift).
	enum Reg { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4,
		   LSR = 5, MSR = 6, SCR = 7 };

	enum : u8 {
		IER_RDI = 0x01, IER_THRI = 0x02, IER_RLSI = 0x04, IER_MSI = 0x08,
		IIR_NO_INT = 0x01, IIR_MSI = 0x00, IIR_THRI = 0x02, IIR_RDI = 0x04, IIR_RLSI = 0x06,
		IIR_TIMEOUT = 0x0C, IIR_FIFO = 0xC0,
		FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04,
		LCR_DLAB = 0x80,
		MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10,
		LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
		LSR_THRE = 0x20, LSR_TEMT = 0x40,
		MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08, MSR_CTS = 0x10,
		MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80,
	};

	using TxSink = std::function<void(u8)>;

	// divisor and lcr: what the boot loader leaves programmed; clock: the
	// UART's input clock in Hz; units_per_second: the emulator's time base.
	Uart16550(SimContext &ctx, IrqLine irq, TxSink sink, u16 divisor = 0, u8 lcr = 0,
		  u32 clock = kDefaultClock, u64 units_per_second = kDefaultUnitsPerSecond);

	const char *name() const override { return "uart"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// A byte arriving on the serial line. Ignored in loopback (the line is
	// disconnected then); a full receiver overruns and drops it.
	void receive(u8 byte);
	// True when a byte from the line would be taken without loss and
	// somebody wants it: the receive FIFO has room, loopback is off and
	// received-data interrupts are enabled.
	bool ready_for_input() const;
	bool rx_empty() const { return rx_.empty(); }
	// Units one character occupies the line at the programmed divisor and
	// framing (a divisor of 0 counts as 65536, the chip's largest).
	u64 byte_time() const;
	// The divisor latch and line control as programmed (state dumps).
	u16 divisor() const { return divisor_; }
	u8 line_control() const { return lcr_; }
	// Finish at once the bytes the transmitter still holds (shift register
	// first, then the FIFO), as if their line time had passed: a board
	// reset must not cut off the last line a program handed the UART.
	void drain_tx();
	// The transmitter holds bytes, or the driver waits for room to send
	// more (transmit-empty interrupts enabled).
	bool sending() const { return shifting_ || !tx_.empty() || (ier_ & IER_THRI); }

	// Register access by number, as the driver sees it (tests).
	u8 reg_read(int reg) { return static_cast<u8>(read(reg << kRegShift, 1)); }
	void reg_write(int reg, u8 value) { write(reg << kRegShift, value, 1); }

private:
	bool fifo_enabled() const { return fcr_ & FCR_ENABLE; }
	unsigned capacity() const { return fifo_enabled() ? kFifoSize : 1; }
	unsigned trigger() const;
	u8 lsr() const;
	u8 msr() const;
	u8 iir() const;
	u8 modem_inputs() const;
	void set_modem_inputs_from_mcr();
	void write_thr(u8 byte);
	void start_shift();
	void shift_done();
	void push_rx(u8 byte);
	void rx_activity();
	void update_irq();

	SimContext &ctx_;
	IrqLine irq_;
	TxSink sink_;
	u32 clock_;
	u64 units_per_second_;

	u8 ier_ = 0, fcr_ = 0, lcr_, mcr_ = 0, scr_ = 0;
	u16 divisor_;
	u8 lsr_errors_ = 0;       // OE/PE/FE/BI, cleared by reading LSR
	u8 msr_delta_ = 0;        // delta bits, cleared by reading MSR
	u8 msr_inputs_;           // CTS/DSR/RI/DCD as currently seen
	bool thre_pending_ = false;  // THRE interrupt, cleared by IIR read or THR write

	std::deque<u8> tx_;
	bool shifting_ = false;
	u8 shift_byte_ = 0;
	EventId shift_event_ = 0;  // valid while shifting_
	std::deque<u8> rx_;
	u64 rx_last_activity_ = 0;
	EventId timeout_event_ = 0;
	bool timeout_armed_ = false;
	bool irq_level_ = false;
};

}  // namespace sim
