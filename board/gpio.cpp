// The SoC's GPIO bank as the chip "gpio0", the bit helpers the interrupt
// chip and drivers use, and the write-only latch U5.
#include "board.h"
#include "compiler.h"
#include "gpio.h"
#include "init.h"
#include "irqflags.h"
#include "rb532.h"
#include "rc32434.h"

namespace quarn {

rb532_gpio_chip rb532_gpio_bank = {
	.chip =
		{
			.label = "gpio0",
			.direction_input = rb532_gpio_make_input,
			.direction_output = rb532_gpio_make_output,
			.get = rb532_gpio_read_level,
			.set = rb532_gpio_write_level,
			.base = 0,
			.ngpio = 32,
		},
	// Set from the start: the interrupt chip may clear a pin's status
	// before the bank is registered.
	.regbase = RC32434_GPIO,
};

u8 latch_u5_state;
iomem_ptr device_controller_3_base;

namespace {

iomem_ptr gpio_reg(u32 reg) { return io_reg(io_fixed(rb532_gpio_bank.regbase), reg); }

// One bit of one register. Interrupts are off around the read-modify-write:
// the interrupt chip clears status bits from interrupt context.
void rb532_set_bit(int value, unsigned int pin, u32 reg)
{
	unsigned long flags;
	iomem_ptr addr = gpio_reg(reg);

	local_irq_save(flags);
	u32 bits = ioread32(addr) & ~(1u << pin);
	if (value)
		bits |= 1u << pin;
	iowrite32(bits, addr);
	local_irq_restore(flags);
}

}  // namespace

// The data register's bit for the pin: non-zero (the bit itself) when high.
int rb532_gpio_read_level(gpiochip *, unsigned int pin)
{
	return static_cast<int>(ioread32(gpio_reg(GPIO_DATA)) & (1u << pin));
}

void rb532_gpio_write_level(gpiochip *, unsigned int pin, int value)
{
	rb532_set_bit(value, pin, GPIO_DATA);
}

int rb532_gpio_make_input(gpiochip *, unsigned int pin)
{
	rb532_set_bit(0, pin, GPIO_FUNC);
	rb532_set_bit(0, pin, GPIO_CFG);
	return 0;
}

// The level is driven before the pin turns into an output, so it never
// shows the stale data bit.
int rb532_gpio_make_output(gpiochip *, unsigned int pin, int value)
{
	rb532_set_bit(0, pin, GPIO_FUNC);
	rb532_set_bit(value, pin, GPIO_DATA);
	rb532_set_bit(1, pin, GPIO_CFG);
	return 0;
}

void rb532_gpio_set_ilevel(int value, unsigned int pin) { rb532_set_bit(value, pin, GPIO_ILEVEL); }
void rb532_gpio_set_istat(int value, unsigned int pin) { rb532_set_bit(value, pin, GPIO_ISTAT); }
void rb532_gpio_set_func(unsigned int pin) { rb532_set_bit(1, pin, GPIO_FUNC); }

int rb532_gpio_register()
{
	rb532_gpio_bank.regbase = RC32434_GPIO;
	gpiochip_add(&rb532_gpio_bank.chip);
	return 0;
}
arch_initcall(rb532_gpio_register);

u8 get_latch_u5() { return latch_u5_state; }

// The latch cannot be read back: the copy is the truth, and it and the
// latch change together with interrupts off.
void set_latch_u5(u8 or_mask, u8 clear_mask)
{
	unsigned long flags;

	local_irq_save(flags);
	latch_u5_state = static_cast<u8>((latch_u5_state | or_mask) & ~clear_mask);
	if (device_controller_3_base)
		iowrite8(latch_u5_state, device_controller_3_base);
	local_irq_restore(flags);
}

}  // namespace quarn
