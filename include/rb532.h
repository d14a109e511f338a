// The RB532 and RB532A boards as the rest of the kernel sees them: the
// variant and clock the boot loader named, the interrupt numbering of the
// RC32434, the GPIO helpers that the interrupt chip and the drivers call,
// and the write-only latch on the device controller.
#pragma once

#include "io.h"
#include "types.h"

namespace quarn {

// The CPU clock in Hz as the boot loader's "HZ=" word gives it; on this
// board it is also the count register's rate and the UART's clock.
extern u32 idt_cpu_freq;

constexpr unsigned long MACH_MIKROTIK_RB532 = 0;
constexpr unsigned long MACH_MIKROTIK_RB532A = 1;
extern unsigned long mips_machtype;

// "Mikrotik RB532" or "Mikrotik RB532A".
const char *rb532_get_system_type();

// The SoC's PCI register block, mapped by the board set-up.
extern iomem_ptr pci_reg;

// Interrupt lines: 0-7 the processor's own (7 the count/compare timer);
// 8 + 32 * g + b source b of SoC group g, signalled on processor line g + 2;
// 136-149 GPIO pins 0-13 (group 4). Lines 0-167 are wired.
constexpr unsigned int MIPS_CPU_IRQ_BASE = 0;
constexpr unsigned int MIPS_CPU_TIMER_IRQ = 7;
constexpr unsigned int RB532_GROUP_IRQ_BASE = 8;
constexpr unsigned int RB532_IRQ_GROUPS = 5;
constexpr unsigned int RB532_GPIO_IRQ_BASE = 136;
constexpr unsigned int RB532_GPIO_IRQ_PINS = 14;
constexpr unsigned int RB532_NR_WIRED_IRQS = 168;

constexpr unsigned int rb532_group_irq(unsigned int group, unsigned int bit)
{
	return RB532_GROUP_IRQ_BASE + 32 * group + bit;
}

constexpr unsigned int RB532_KORINA_RX_IRQ = rb532_group_irq(1, 0);    // 40
constexpr unsigned int RB532_KORINA_TX_IRQ = rb532_group_irq(1, 1);    // 41
constexpr unsigned int RB532_UART_IRQ = rb532_group_irq(3, 0);         // 104
constexpr unsigned int RB532_KORINA_OVR_IRQ = rb532_group_irq(3, 9);   // 113
constexpr unsigned int RB532_KORINA_UND_IRQ = rb532_group_irq(3, 10);  // 114
constexpr unsigned int RB532_CF_IRQ = RB532_GPIO_IRQ_BASE + 13;        // 149

// Called by the general exception entry for an interrupt exception, with
// interrupts off, on the interrupted task's kernel stack: handles the one
// line that wins (the timer first, then the highest group, then its
// highest source). The entry code jumps to it by its plain name.
extern "C" void rb532_irq_dispatch();
// Runs one line's handlers between the hard-interrupt entry and exit.
void mips_do_irq(unsigned int line);
// The start routine's interrupt-controller step.
void mips_init_irq();

// GPIO pins with a role on the board.
constexpr unsigned int RB532_GPIO_NAND_READY = 8;
constexpr unsigned int RB532_GPIO_CF_READY = 13;

// The platform data of the CompactFlash slot ("pata-rb532-cf").
struct rb532_cf_data {
	unsigned int gpio_pin;	// the card's ready line
};

// One bit of the GPIO block each, set to value != 0 with interrupts off
// around the read-modify-write.
void rb532_gpio_set_ilevel(int value, unsigned int pin);
void rb532_gpio_set_istat(int value, unsigned int pin);
// Hands the pin to its SoC function (cleared again by the direction
// operations).
void rb532_gpio_set_func(unsigned int pin);

// The write-only latch U5 on chip select 3 (NAND control lines and other
// board signals): the last value written, and an update that sets or_mask
// and then clears clear_mask.
u8 get_latch_u5();
void set_latch_u5(u8 or_mask, u8 clear_mask);

// Latch bits the NAND flash uses.
constexpr u8 LATCH_U5_NAND_ALE = 0x02;  // address latch enable
constexpr u8 LATCH_U5_NAND_CLE = 0x04;  // command latch enable

}  // namespace quarn
