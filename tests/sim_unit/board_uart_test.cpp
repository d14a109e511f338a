/*
 * Drives the UART model through its registers, as a serial driver would, and checks what it
 * answers, when bytes leave and when interrupts appear. Time stands still until ctx.advance()
 * moves it, so a burst of writes all happens at one instant and a deadline can be checked to the
 * single unit. Transmitted bytes reach a callback that collects them in a string, while receive()
 * plays the far end of the line. The fixture wires a lone UART to an interrupt controller; the
 * reset tests at the end build a whole Board, because there the reset register has to finish the
 * UART's work.
 */
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "board_fake_context.h"
#include "devices/intc.h"
#include "devices/uart16550.h"

namespace sim {
namespace {

using U = Uart16550;

struct UartFixture : ::testing::Test {
	FakeContext ctx;
	InterruptController intc{ctx};
	std::string sent;
	// Source 104 is what irq() looks for as bit 0 of group 3, so the two change together. The UART
	// is declared last because it is built with the controller above it and its callback appends
	// to sent.
	U uart{ctx, IrqLine::from_number(&intc, 104), [this](u8 b) { sent.push_back(char(b)); }};

	u8 rd(int r) { return uart.reg_read(r); }
	void wr(int r, u8 v) { uart.reg_write(r, v); }
	bool irq() const { return intc.pending(3) & 1; }
};

// The 8250 driver's type probe, step by step, with what a 16550A answers.
TEST_F(UartFixture, DriverProbeIdentifies16550A)
{
	// Existence: IER keeps its low four bits.
	u8 ier = rd(U::IER);
	wr(U::IER, 0);
	EXPECT_EQ(rd(U::IER) & 0x0f, 0);
	wr(U::IER, 0x0f);
	EXPECT_EQ(rd(U::IER) & 0x0f, 0x0f);
	wr(U::IER, ier);

	// Loopback: RTS and OUT2 come back as CTS and DCD.
	u8 mcr = rd(U::MCR), lcr = rd(U::LCR);
	// 0x1a is loopback (0x10) with OUT2 (0x08) and RTS (0x02); the expected 0x90 is DCD (0x80)
	// with CTS (0x10), so DSR and RI must stay low.
	wr(U::MCR, 0x1a);
	EXPECT_EQ(rd(U::MSR) & 0xf0, 0x90);
	wr(U::MCR, mcr);

	wr(U::LCR, 0xBF);
	wr(2, 0);  // "EFR" 0
	wr(U::LCR, 0);
	wr(U::FCR, 0x01);
	EXPECT_EQ(rd(U::IIR) >> 6, 3) << "FIFO bits: a 16550A";

	// No EFR at LCR 0x80 or 0xBF: register 2 reads IIR, not 0.
	wr(U::LCR, 0x80);
	// The FIFOs were enabled just above, so IIR has its top two bits set and cannot read 0 even
	// with an interrupt pending.
	EXPECT_NE(rd(2), 0);
	wr(U::LCR, 0xBF);
	EXPECT_NE(rd(2), 0);

	// Not an NS16550A: register 2's loopback bit does not follow MCR.
	wr(U::LCR, 0);
	u8 s1 = rd(U::MCR);
	wr(U::LCR, 0xE0);
	u8 s2 = rd(2);
	ASSERT_EQ(s1 & 0x10, s2 & 0x10);
	wr(U::LCR, 0);
	// Flips the loopback bit while s1 keeps the old value. IIR's bit 0x10 stays 0 whatever MCR
	// holds, so it still equals s1's clear bit; a chip that mirrored MCR here would now differ.
	wr(U::MCR, s1 ^ 0x10);
	wr(U::LCR, 0xE0);
	s2 = rd(2);
	wr(U::LCR, 0);
	wr(U::MCR, s1);
	EXPECT_EQ(s1 & 0x10, s2 & 0x10) << "would be taken for an NS16550A";

	// Not a TI16750: no 64-byte mode.
	wr(U::LCR, 0);
	wr(U::FCR, 0x21);
	// With FIFOs on, IIR >> 5 is 6, or 7 if the 64-byte bit 0x20 is also set. A TI16750 accepts
	// that bit only with DLAB set, giving 6 and then 7; a 16550A gives 6 both times.
	int a = rd(U::IIR) >> 5;
	wr(U::FCR, 0x01);
	wr(U::LCR, 0x80);
	wr(U::FCR, 0x21);
	int b = rd(U::IIR) >> 5;
	wr(U::FCR, 0x01);
	wr(U::LCR, 0);
	EXPECT_FALSE(a == 6 && b == 7) << "a=" << a << " b=" << b;

	// Not an XScale: IER bit 0x40 does not stick.
	ier = rd(U::IER);
	wr(U::IER, ier & ~0x40);
	ASSERT_EQ(rd(U::IER) & 0x40, 0);
	wr(U::IER, ier | 0x40);
	EXPECT_EQ(rd(U::IER) & 0x40, 0);
	wr(U::IER, ier);
	wr(U::LCR, lcr);
}

// The driver's FIFO measurement: in loopback at divisor 1, 256 bytes are
// written, 20 ms pass, and what arrived is counted. Not 64 (TI16750 / 16C750).
TEST_F(UartFixture, FifoMeasuresSixteenBytes)
{
	wr(U::LCR, 0);
	wr(U::FCR, 0x07);
	wr(U::MCR, 0x10);
	wr(U::LCR, 0x80);
	wr(U::DLL, 1);
	wr(U::DLM, 0);
	// DLAB has to be cleared again before the burst, or the writes to register 0 would land in the
	// divisor latch instead of THR.
	wr(U::LCR, 0x03);
	for (int i = 0; i < 256; i++)
		wr(U::THR, u8(i));
	ctx.advance(100 * uart.byte_time());
	int count = 0;
	// count is both the tally and the value expected next, so the bytes kept must be the first
	// ones written, 0 to 15, and the later ones the ones lost.
	while ((rd(U::LSR) & U::LSR_DR) && count < 256) {
		EXPECT_EQ(rd(U::RBR), count) << "bytes come back in order";
		count++;
	}
	EXPECT_EQ(count, 16);
	EXPECT_TRUE(sent.empty()) << "loopback keeps the bytes off the line";
}

TEST_F(UartFixture, DivisorLatchUnderDlab)
{
	// No byte is transmitted in this test, as register 0 is written only with DLAB set, so the
	// UART can do without a callback or an interrupt line.
	U u(ctx, IrqLine{}, nullptr, 72, 0x03);
	EXPECT_EQ(u.reg_read(U::LCR), 0x03) << "8N1 as the loader left it";
	u.reg_write(U::LCR, 0x83);
	EXPECT_EQ(u.reg_read(U::DLL), 72);
	EXPECT_EQ(u.reg_read(U::DLM), 0);
	u.reg_write(U::DLL, 0x34);
	u.reg_write(U::DLM, 0x12);
	u.reg_write(U::LCR, 0x03);
	// DLM holds 0x12 at this point and shares its address with IER; a model with one store for
	// both would return 0x12 here.
	EXPECT_EQ(u.reg_read(U::IER), 0) << "IER is separate from DLM";
	u.reg_write(U::LCR, 0x83);
	EXPECT_EQ(u.reg_read(U::DLL) | u.reg_read(U::DLM) << 8, 0x1234);
}

// The line is as fast as the divisor says: a character's bits at 16 clock
// cycles per divisor step, two time units per cycle of the board's clock.
struct SpeedCase {
	const char *protects;
	u16 divisor;
	u8 lcr;
	u64 expect_units;
};

class UartSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(UartSpeed, CharacterTime)
{
	const SpeedCase &c = GetParam();
	FakeContext ctx;
	std::string sent;
	U u(ctx, IrqLine{}, [&sent](u8 b) { sent.push_back(char(b)); }, c.divisor, c.lcr);
	EXPECT_EQ(u.byte_time(), c.expect_units) << c.protects;
	u.reg_write(U::THR, 'x');
	// Stopping one unit short and then adding it pins the moment of sending exactly: neither early
	// nor late passes.
	ctx.advance(c.expect_units - 1);
	EXPECT_EQ(sent, "") << c.protects;
	ctx.advance(1);
	EXPECT_EQ(sent, "x") << c.protects;
}

// Each expected time is frame bits x 16 x divisor x 2. For 8N1 at divisor 72 the frame is 1 start
// + 8 data + 1 stop = 10 bits, so 10 x 16 x 72 x 2 = 23040 units; 5N1 has 7 bits and takes 16128.
INSTANTIATE_TEST_SUITE_P(
	Table, UartSpeed,
	::testing::Values(
		SpeedCase{"115200 8N1: 10 bits of 72 x 16 cycles", 72, 0x03, 10 * 16 * 72 * 2},
		SpeedCase{"9600 8N1 (divisor 859)", 859, 0x03, 10 * 16 * 859 * 2},
		SpeedCase{"7E2: start, 7 data, parity, 2 stop bits", 72, 0x0e, 11 * 16 * 72 * 2},
		SpeedCase{"5N1", 72, 0x00, 7 * 16 * 72 * 2},
		SpeedCase{"divisor 0 is the slowest, 65536", 0, 0x03, 10ull * 16 * 65536 * 2}));

TEST_F(UartFixture, ScratchRegisterKeepsValues)
{
	for (u8 v : {0xa5, 0x5a, 0x00, 0xff}) {
		wr(U::SCR, v);
		EXPECT_EQ(rd(U::SCR), v);
	}
}

TEST_F(UartFixture, TransmitTakesFixedTimePerByte)
{
	wr(U::FCR, 0x01);
	EXPECT_EQ(rd(U::LSR) & 0x60, 0x60) << "idle: THRE and TEMT";
	wr(U::THR, 'a');
	EXPECT_EQ(rd(U::LSR) & 0x60, 0x20) << "byte in the shifter: THRE, not TEMT";
	wr(U::THR, 'b');
	EXPECT_EQ(rd(U::LSR) & 0x60, 0x00);
	ctx.advance(uart.byte_time() - 1);
	EXPECT_EQ(sent, "");
	ctx.advance(1);
	EXPECT_EQ(sent, "a");
	// The second byte enters the shifter the moment the first leaves it, so one more byte time is
	// enough, with no gap between characters.
	ctx.advance(uart.byte_time());
	EXPECT_EQ(sent, "ab");
	EXPECT_EQ(rd(U::LSR) & 0x60, 0x60);
}

// The start-up THRE test: enabling THRI with the transmitter empty raises
// the interrupt, reading IIR clears it, enabling it again raises it again.
TEST_F(UartFixture, ThreInterruptOnEnableAndReassert)
{
	intc.write(3 * 12 + 8, 0, 4);  // unmask group 3
	wr(U::IER, U::IER_THRI);
	EXPECT_TRUE(irq());
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_THRI);
	EXPECT_FALSE(irq()) << "IIR read acknowledges THRE";
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_NO_INT);
	wr(U::IER, 0);
	wr(U::IER, U::IER_THRI);
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_THRI) << "re-asserted";
	// The IIR read above acknowledged the last interrupt, so the THRI seen next is a new one,
	// raised by this write as the byte moves straight on to the shifter.
	wr(U::THR, 'x');
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_THRI) << "FIFO empties at once into the shifter";
	wr(U::THR, 'y');
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_NO_INT) << "a byte waits: no THRE";
	ctx.advance(uart.byte_time());
	// Checked before IIR is read, since that read acknowledges THRE and would drop the line.
	EXPECT_TRUE(ctx.cpu_irq[5]) << "group 3 raises IP5";
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_THRI) << "the holding FIFO emptied";
}

struct RxCase {
	const char *protects;
	u8 fcr;
	int bytes;
	u64 wait_bytes;  // character times, less wait_less units
	// Must be 0 when wait_bytes is 0: the wait is an unsigned subtraction and would wrap to an
	// enormous advance. With 4 and 1 the wait is 4 byte times less one unit, just before the
	// time-out.
	u64 wait_less;
	u8 expect_iir;
};

// Takes WithParamInterface rather than TestWithParam because UartFixture already derives from
// ::testing::Test, and a second Test base would be ambiguous.
class UartRx : public UartFixture, public ::testing::WithParamInterface<RxCase> {};

TEST_P(UartRx, ReceiveInterrupts)
{
	const RxCase &c = GetParam();
	wr(U::FCR, c.fcr);
	wr(U::IER, U::IER_RDI);
	for (int i = 0; i < c.bytes; i++)
		uart.receive(u8('0' + i));
	ctx.advance(c.wait_bytes * uart.byte_time() - c.wait_less);
	EXPECT_EQ(rd(U::IIR) & 0x0f, c.expect_iir) << c.protects;
}

// The top two bits of fcr choose the trigger level and bit 0 enables the FIFO: 0x81 means a
// trigger of 8, 0x01 a trigger of 1, 0x00 no FIFO at all.
INSTANTIATE_TEST_SUITE_P(
	Table, UartRx,
	::testing::Values(
		RxCase{"no FIFO: one byte is enough", 0x00, 1, 0, 0, U::IIR_RDI},
		RxCase{"trigger 8: seven bytes wait", 0x81, 7, 0, 0, U::IIR_NO_INT},
		RxCase{"trigger 8: eight bytes interrupt", 0x81, 8, 0, 0, U::IIR_RDI},
		RxCase{"below trigger: character time-out after 4 byte times", 0x81, 1, 4, 0,
		       U::IIR_TIMEOUT},
		RxCase{"below trigger: no time-out before it", 0x81, 1, 4, 1, U::IIR_NO_INT},
		RxCase{"trigger 1", 0x01, 1, 0, 0, U::IIR_RDI}));

TEST_F(UartFixture, OverrunReportedAsLineStatus)
{
	wr(U::FCR, 0x01);
	wr(U::IER, U::IER_RLSI);
	// One more than the 16 the FIFO holds, with nothing read in between, so the last byte
	// overruns.
	for (int i = 0; i < 17; i++)
		uart.receive('a');
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_RLSI);
	// Both bits are taken from a single read, because reading LSR clears the overrun. The waiting
	// data raises no interrupt of its own, since only IER_RLSI is enabled.
	EXPECT_EQ(rd(U::LSR) & (U::LSR_OE | U::LSR_DR), U::LSR_OE | U::LSR_DR);
	EXPECT_EQ(rd(U::LSR) & U::LSR_OE, 0) << "reading LSR clears overrun";
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_NO_INT);
}

TEST_F(UartFixture, ModemStatusDeltasInLoopback)
{
	wr(U::IER, U::IER_MSI);
	wr(U::MCR, U::MCR_LOOP);
	// Read once and kept: the read clears the deltas, so a second one for the next check would
	// find them gone.
	u8 msr = rd(U::MSR);
	EXPECT_EQ(msr & 0xf0, 0) << "loopback with outputs off";
	EXPECT_EQ(msr & 0x0f, U::MSR_DCTS | U::MSR_DDSR | U::MSR_DDCD)
		<< "the line's CTS, DSR and DCD dropped";
	wr(U::MCR, U::MCR_LOOP | U::MCR_OUT1);
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_NO_INT) << "a rising RI is no event";
	wr(U::MCR, U::MCR_LOOP);
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_MSI);
	EXPECT_EQ(rd(U::MSR) & 0x0f, U::MSR_TERI) << "RI's trailing edge";
	EXPECT_EQ(rd(U::IIR) & 0x0f, U::IIR_NO_INT) << "MSR read clears the deltas";
}

TEST_F(UartFixture, InputWaitsForListener)
{
	EXPECT_FALSE(uart.ready_for_input()) << "no receive interrupts yet";
	wr(U::IER, U::IER_RDI);
	EXPECT_TRUE(uart.ready_for_input());
	wr(U::FCR, 0x01);
	// Leaves one of the FIFO's places free, so the checks on either side of the next byte catch a
	// limit that is off by one.
	for (unsigned i = 0; i < U::kFifoSize - 1; i++)
		uart.receive('z');
	EXPECT_TRUE(uart.ready_for_input()) << "room for one more";
	uart.receive('z');
	EXPECT_FALSE(uart.ready_for_input()) << "receive FIFO full";
	EXPECT_EQ(rd(U::RBR), 'z');
	EXPECT_TRUE(uart.ready_for_input()) << "a byte read makes room";
	wr(U::MCR, U::MCR_LOOP);
	EXPECT_FALSE(uart.ready_for_input()) << "loopback disconnects the line";
}

// A soft reset written while the UART still holds bytes: what the program
// handed the transmitter reaches the line, in order, before the run ends.
struct ResetCase {
	const char *protects;
	const char *text;  // written to THR in one burst, as the driver does
	u8 mcr;
	u32 reset_value;
	const char *expect_sent;
	bool expect_stopped;
};

class UartReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(UartReset, ResetFinishesTransmission)
{
	const ResetCase &c = GetParam();
	FakeContext ctx;
	std::string sent;
	BoardConfig bc;
	bc.serial_tx = [&sent](u8 b) { sent.push_back(char(b)); };
	Board board(ctx, bc);
	Device *soc = ctx.maps[0].dev;
	// Turns a register number into an offset within the SoC's mapping, where the UART's registers
	// lie 1 << kRegShift bytes apart.
	auto uart = [](int reg) { return Uart16550::kBase - SocBus::kBase + (reg << U::kRegShift); };
	soc->write(uart(U::FCR), 0x01, 1);
	soc->write(uart(U::MCR), c.mcr, 1);
	for (const char *p = c.text; *p; p++)
		soc->write(uart(U::THR), u8(*p), 1);
	soc->write(ResetRegister::kBase - SocBus::kBase, c.reset_value, 4);
	// No time has passed since the burst, so whatever is in sent was pushed out within the reset
	// write itself.
	EXPECT_EQ(sent, c.expect_sent) << c.protects;
	EXPECT_EQ(ctx.stopped, c.expect_stopped) << c.protects;
	if (c.expect_stopped)
		EXPECT_EQ(soc->read(uart(U::LSR), 1) & 0x60, 0x60u) << "transmitter empty after the reset";
	// Long enough for any transmit event left from before the reset to fire and show up as a
	// repeated byte. Without a reset the bytes now go out normally, so sent is compared again only
	// for the stopping cases.
	ctx.advance(100 * board.uart().byte_time());
	if (c.expect_stopped)
		EXPECT_EQ(sent, c.expect_sent) << "no byte is sent twice: " << c.protects;
}

// The 17-character text is the most the transmitter can hold at once: one byte in the shifter and
// 16 in the FIFO.
INSTANTIATE_TEST_SUITE_P(
	Table, UartReset,
	::testing::Values(
		ResetCase{"idle transmitter: nothing to send", "", 0, 0x80000001, "", true},
		ResetCase{"the byte in the shift register", "x", 0, 0x80000001, "x", true},
		ResetCase{"shift register and a full FIFO, in order", "0123456789abcdef\n", 0,
			  0x80000001, "0123456789abcdef\n", true},
		ResetCase{"loopback keeps the bytes off the line", "abc", U::MCR_LOOP, 0x80000001, "",
			  true},
		ResetCase{"another value is no reset and sends nothing early", "abc", 0, 0x1, "",
			  false}));

}  // namespace
}  // namespace sim
