#include "uart16550.h"

namespace sim {

namespace {
// What the far end of the line shows while loopback is off: a terminal
// that is present and ready (DCD, DSR and CTS on, no ring).
constexpr u8 kLineInputs = Uart16550::MSR_DCD | Uart16550::MSR_DSR | Uart16550::MSR_CTS;
constexpr u8 kRxTriggers[4] = {1, 4, 8, 14};
}  // namespace

Uart16550::Uart16550(SimContext &ctx, IrqLine irq, TxSink sink, u16 divisor, u8 lcr, u32 clock,
		     u64 units_per_second)
	: ctx_(ctx), irq_(irq), sink_(std::move(sink)), clock_(clock ? clock : kDefaultClock),
	  units_per_second_(units_per_second), lcr_(lcr), divisor_(divisor), msr_inputs_(kLineInputs)
{
}

u64 Uart16550::byte_time() const
{
	// Start bit, 5 to 8 data bits, the parity bit, one or two stop bits
	// (one and a half with 5 bits, counted as two).
	u64 bits = 1 + 5 + (lcr_ & 0x03) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
	u64 divisor = divisor_ ? divisor_ : 65536;
	// Each bit is 16 input-clock cycles per divisor step.
	u64 t = (bits * 16 * divisor * units_per_second_ + clock_ / 2) / clock_;
	return t ? t : 1;
}

unsigned Uart16550::trigger() const { return kRxTriggers[fcr_ >> 6]; }

u8 Uart16550::lsr() const
{
	u8 v = lsr_errors_;
	if (!rx_.empty())
		v |= LSR_DR;
	if (tx_.empty()) {
		v |= LSR_THRE;
		if (!shifting_)
			v |= LSR_TEMT;
	}
	return v;
}

u8 Uart16550::msr() const { return msr_inputs_ | msr_delta_; }

// The highest-priority pending interrupt, as IIR reports it.
u8 Uart16550::iir() const
{
	u8 fifo = fifo_enabled() ? IIR_FIFO : 0;
	if ((ier_ & IER_RLSI) && lsr_errors_)
		return fifo | IIR_RLSI;
	if ((ier_ & IER_RDI) && !rx_.empty()) {
		if (!fifo_enabled() || rx_.size() >= trigger())
			return fifo | IIR_RDI;
		if (ctx_.now() >= rx_last_activity_ + 4 * byte_time())
			return fifo | IIR_TIMEOUT;
	}
	if ((ier_ & IER_THRI) && thre_pending_)
		return fifo | IIR_THRI;
	if ((ier_ & IER_MSI) && msr_delta_)
		return fifo | IIR_MSI;
	return fifo | IIR_NO_INT;
}

u8 Uart16550::modem_inputs() const
{
	if (!(mcr_ & MCR_LOOP))
		return kLineInputs;
	// Loopback ties the outputs back to the inputs: RTS to CTS, DTR to DSR,
	// OUT1 to RI and OUT2 to DCD.
	u8 v = 0;
	if (mcr_ & MCR_RTS)
		v |= MSR_CTS;
	if (mcr_ & MCR_DTR)
		v |= MSR_DSR;
	if (mcr_ & MCR_OUT1)
		v |= MSR_RI;
	if (mcr_ & MCR_OUT2)
		v |= MSR_DCD;
	return v;
}

void Uart16550::set_modem_inputs_from_mcr()
{
	u8 now = modem_inputs(), old = msr_inputs_;
	u8 changed = now ^ old;
	if (changed & MSR_CTS)
		msr_delta_ |= MSR_DCTS;
	if (changed & MSR_DSR)
		msr_delta_ |= MSR_DDSR;
	if ((old & MSR_RI) && !(now & MSR_RI))
		msr_delta_ |= MSR_TERI;
	if (changed & MSR_DCD)
		msr_delta_ |= MSR_DDCD;
	msr_inputs_ = now;
}

u32 Uart16550::read(u32 offset, unsigned size)
{
	(void)size;
	int reg = static_cast<int>(offset >> kRegShift);
	if (offset & ((1u << kRegShift) - 1))
		return 0;
	u8 v = 0;
	switch (reg) {
	case RBR:
		if (lcr_ & LCR_DLAB) {
			v = divisor_ & 0xff;
		} else if (!rx_.empty()) {
			v = rx_.front();
			rx_.pop_front();
			rx_activity();
		}
		break;
	case IER:
		v = (lcr_ & LCR_DLAB) ? divisor_ >> 8 : ier_;
		break;
	case IIR:
		v = iir();
		// Reading IIR acknowledges a transmit-empty interrupt it reports.
		if ((v & 0x0f) == IIR_THRI)
			thre_pending_ = false;
		break;
	case LCR: v = lcr_; break;
	case MCR: v = mcr_; break;
	case LSR:
		v = lsr();
		lsr_errors_ = 0;
		break;
	case MSR:
		v = msr();
		msr_delta_ = 0;
		break;
	case SCR: v = scr_; break;
	}
	update_irq();
	return v;
}

void Uart16550::write(u32 offset, u32 value, unsigned size)
{
	(void)size;
	int reg = static_cast<int>(offset >> kRegShift);
	if (offset & ((1u << kRegShift) - 1))
		return;
	u8 v = static_cast<u8>(value);
	switch (reg) {
	case THR:
		if (lcr_ & LCR_DLAB)
			divisor_ = (divisor_ & 0xff00) | v;
		else
			write_thr(v);
		break;
	case IER:
		if (lcr_ & LCR_DLAB) {
			divisor_ = static_cast<u16>((divisor_ & 0x00ff) | v << 8);
		} else {
			u8 old = ier_;
			// Only the four interrupt enables exist; the upper bits read 0.
			ier_ = v & 0x0f;
			// Enabling the transmit interrupt with the holding register
			// empty raises it at once.
			if ((ier_ & IER_THRI) && !(old & IER_THRI) && tx_.empty())
				thre_pending_ = true;
		}
		break;
	case FCR: {
		// A 16550A has no enhanced registers: this is FCR whatever LCR
		// holds. Changing the enable bit empties both FIFOs.
		bool toggled = (v ^ fcr_) & FCR_ENABLE;
		if (toggled || (v & FCR_CLEAR_RX))
			rx_.clear();
		if (toggled || (v & FCR_CLEAR_TX)) {
			tx_.clear();
			thre_pending_ = true;
		}
		fcr_ = v & (FCR_ENABLE | 0xC0);
		rx_activity();
		break;
	}
	case LCR: lcr_ = v; break;
	case MCR:
		mcr_ = v & 0x1f;
		set_modem_inputs_from_mcr();
		break;
	case SCR: scr_ = v; break;
	default: break;  // LSR and MSR are read-only
	}
	update_irq();
}

void Uart16550::write_thr(u8 byte)
{
	thre_pending_ = false;
	if (tx_.size() >= capacity())
		return;  // a full transmitter drops the byte, as the chip does
	tx_.push_back(byte);
	if (!shifting_)
		start_shift();
}

void Uart16550::start_shift()
{
	shift_byte_ = tx_.front();
	tx_.pop_front();
	shifting_ = true;
	if (tx_.empty())
		thre_pending_ = true;
	shift_event_ = ctx_.schedule(ctx_.now() + byte_time(), [this] { shift_done(); });
}

void Uart16550::drain_tx()
{
	while (shifting_) {
		ctx_.cancel(shift_event_);
		shift_done();
	}
}

void Uart16550::shift_done()
{
	shifting_ = false;
	if (mcr_ & MCR_LOOP)
		push_rx(shift_byte_);
	else if (sink_)
		sink_(shift_byte_);
	if (!tx_.empty())
		start_shift();
	update_irq();
}

void Uart16550::push_rx(u8 byte)
{
	if (rx_.size() >= capacity())
		lsr_errors_ |= LSR_OE;
	else
		rx_.push_back(byte);
	rx_activity();
}

void Uart16550::receive(u8 byte)
{
	if (mcr_ & MCR_LOOP)
		return;
	push_rx(byte);
	update_irq();
}

bool Uart16550::ready_for_input() const
{
	return rx_.size() < capacity() && !(mcr_ & MCR_LOOP) && (ier_ & IER_RDI);
}

// The character time-out counts from the last change of the receive FIFO;
// an event re-evaluates the line when it would expire.
void Uart16550::rx_activity()
{
	rx_last_activity_ = ctx_.now();
	if (timeout_armed_) {
		ctx_.cancel(timeout_event_);
		timeout_armed_ = false;
	}
	if (!rx_.empty() && fifo_enabled()) {
		timeout_armed_ = true;
		timeout_event_ = ctx_.schedule(rx_last_activity_ + 4 * byte_time(), [this] {
			timeout_armed_ = false;
			update_irq();
		});
	}
}

void Uart16550::update_irq()
{
	bool level = (iir() & IIR_NO_INT) == 0;
	if (level != irq_level_) {
		irq_level_ = level;
		irq_.set(level);
	}
}

}  // namespace sim
