// Interrupt dispatch of the RB532: the processor's eight lines, of which
// IP7 is the count/compare timer and IP2-IP6 carry the RC32434's five
// interrupt groups, all driven through the one chip "RB532".
#include "board.h"
#include "bitops.h"
#include "compiler.h"
#include "cp0.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "irq.h"
#include "printk.h"
#include "rb532.h"
#include "rc32434.h"
#include "seq_file.h"

namespace quarn {

rb532_irq_group rb532_irq_groups[RB532_IRQ_GROUPS] = {
	{0x0000EFFF, RC32434_INTC + 0 * INTC_GROUP_STRIDE},
	{0x00001FFF, RC32434_INTC + 1 * INTC_GROUP_STRIDE},
	{0x00000007, RC32434_INTC + 2 * INTC_GROUP_STRIDE},
	{0x0003FFFF, RC32434_INTC + 3 * INTC_GROUP_STRIDE},
	{0xFFFFFFFF, RC32434_INTC + 4 * INTC_GROUP_STRIDE},
};

// Erroneous interrupts, the "ERR" line of /proc/interrupts. Nothing on
// this board counts one.
int irq_error_count;

namespace {

// Cause bits 10-14: the groups' processor lines IP2-IP6.
constexpr unsigned int CAUSEB_GROUP0 = CAUSEB_IP0 + 2;
constexpr u32 CAUSEF_GROUPS = 0x1Fu << CAUSEB_GROUP0;

iomem_ptr group_reg(unsigned int group, u32 reg)
{
	return io_reg(io_fixed(rb532_irq_groups[group].base), reg);
}

// A group line's CPU line bit in Status and Cause.
u32 group_ip_bit(unsigned int group) { return 1u << (CAUSEB_GROUP0 + group); }

// A group line's group and source bit.
struct group_source {
	unsigned int group, bit;
};

// A line's place after the processor lines: negative for those, else the
// group line's group times 32 plus its source bit. One subtraction serves
// both the test for a processor line and the group line's decode.
int group_offset(unsigned int line) { return static_cast<int>(line - RB532_GROUP_IRQ_BASE); }

group_source group_source_of(int offset)
{
	return {static_cast<unsigned int>(offset) / 32, static_cast<unsigned int>(offset) % 32};
}

bool is_gpio_line(unsigned int line)
{
	return line >= RB532_GPIO_IRQ_BASE && line < RB532_GPIO_IRQ_BASE + RB532_GPIO_IRQ_PINS;
}

}  // namespace

// Called with interrupts off and the line's descriptor held, like every
// chip operation below.
void rb532_group_irq_unmask(irq_data *d)
{
	unsigned int line = d->line;
	int offset = group_offset(line);
	if (offset < 0) {
		cp0_status_set(1u << (STATUSB_IP0 + line));
		return;
	}
	group_source src = group_source_of(offset);
	// The group's CPU line is on already unless every source of the group
	// was masked: Status is written only to change it.
	u32 ip = group_ip_bit(src.group);
	if (unlikely(!(cp0_read_status() & ip)))
		cp0_status_set(ip);
	iomem_ptr mask = group_reg(src.group, INTC_MASK);
	iowrite32(ioread32(mask) & ~(1u << src.bit), mask);
}

namespace {

// A line's masking; with ack, a group line's CPU line cause bit is cleared
// too (IP2-IP6 follow the hardware; clearing them has no lasting effect).
inline void line_mask(unsigned int line, bool ack)
{
	int offset = group_offset(line);
	if (offset < 0) {
		cp0_status_clear(1u << (STATUSB_IP0 + line));
		return;
	}
	group_source src = group_source_of(offset);
	iomem_ptr mask_reg = group_reg(src.group, INTC_MASK);
	u32 mask = ioread32(mask_reg) | 1u << src.bit;
	iowrite32(mask, mask_reg);

	if (is_gpio_line(line))
		rb532_gpio_set_istat(0, line - RB532_GPIO_IRQ_BASE);

	// With every source of the group masked its CPU line is of no use.
	if (mask == rb532_irq_groups[src.group].valid_mask)
		cp0_status_clear(group_ip_bit(src.group));
	if (ack)
		cp0_cause_clear(group_ip_bit(src.group));
}

}  // namespace

// Also the ack: a level source stays pending until its device lowers it,
// so masking is all the acknowledgement it needs.
void rb532_group_irq_mask(irq_data *d) { line_mask(d->line, false); }

void rb532_group_irq_mask_ack(irq_data *d) { line_mask(d->line, true); }

// Only the GPIO pins choose their level; every other line is level-high.
int rb532_group_irq_set_type(irq_data *d, unsigned int type)
{
	if (!is_gpio_line(d->line))
		return type == TRIGGER_LEVEL_HIGH ? 0 : -EINVAL;

	unsigned int pin = d->line - RB532_GPIO_IRQ_BASE;
	switch (type) {
	case TRIGGER_LEVEL_HIGH: rb532_gpio_set_ilevel(1, pin); return 0;
	case TRIGGER_LEVEL_LOW: rb532_gpio_set_ilevel(0, pin); return 0;
	default: return -EINVAL;
	}
}

irq_chip rb532_group_irq_chip = {
	.name = "RB532",
	.ack = rb532_group_irq_mask,
	.mask = rb532_group_irq_mask,
	.mask_ack = rb532_group_irq_mask_ack,
	.unmask = rb532_group_irq_unmask,
	.set_type = rb532_group_irq_set_type,
};

void mips_do_irq(unsigned int line)
{
	irq_enter_hardirq_context();
	generic_handle_irq(line);
	irq_exit_hardirq_context();
}

// One line per exception: the others are still pending when interrupts
// come back on, and raise the exception again.
void rb532_irq_dispatch()
{
	u32 pending = cp0_read_cause() & cp0_read_status();
	unsigned int line;

	if (pending & CAUSEF_IP7) {
		line = MIPS_CPU_TIMER_IRQ;
	} else {
		u32 groups = (pending & CAUSEF_GROUPS) >> CAUSEB_GROUP0;
		if (!groups)
			return;
		unsigned int group = static_cast<unsigned int>(fls(groups)) - 1;

		u32 sources = ioread32(group_reg(group, INTC_PEND)) & ~ioread32(group_reg(group, INTC_MASK));
		if (!sources)
			return;
		unsigned int bit = static_cast<unsigned int>(fls(sources)) - 1;
		line = rb532_group_irq(group, bit);
	}
	// A wired line (group 4 at most, bit 31 at most): it has a
	// descriptor, which the core then need not check for. One call for
	// the timer and the groups: the core's flow is in place in it.
	__builtin_assume(line < RB532_NR_WIRED_IRQS);
	mips_do_irq(line);
}

__boot_text static void rb532_arch_init_irq()
{
	pr_info("Initializing IRQ's: %d out of %d\n", RB532_NR_WIRED_IRQS, NR_IRQS);
	for (unsigned int line = 0; line < RB532_NR_WIRED_IRQS; line++)
		irq_set_chip_and_handler_name(line, &rb532_group_irq_chip, handle_level_irq, nullptr);
}

__boot_text void mips_init_irq()
{
	for (unsigned int line = 0; line < NR_IRQS; line++)
		irq_modify_status(line, 0, IRQ_NOPROBE);
	rb532_arch_init_irq();
}

void mips_report_unexpected_irq(unsigned int line) { printk("unexpected IRQ # %d\n", line); }

int mips_show_error_irq_count(seq_file *file, int width)
{
	seq_printf(file, "%*s: %10u\n", width, "ERR",
		   static_cast<unsigned int>(__atomic_load_n(&irq_error_count, __ATOMIC_RELAXED)));
	return 0;
}

}  // namespace quarn
