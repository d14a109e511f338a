// What the files of the GPIO library share among themselves.
#pragma once

#include "bitops.h"
#include "gpio.h"
#include "spinlock.h"

namespace quarn {

// Guards the chip list and the requested bit (interrupts disabled).
extern spinlock_t gpio_table_lock;

inline unsigned int gpio_chip_hwgpio(const gpio_descriptor *desc)
{
	return static_cast<unsigned int>(desc - desc->chip->lines);
}

// The request of a line by the chip itself or a consumer (no module
// reference is taken here) and its release; 0 or a negative error.
int __gpiod_request(gpio_descriptor *desc, const char *label);
bool __gpiod_free(gpio_descriptor *desc);

// The sysfs side (gpiolib_sysfs.cpp).
int gpiochip_sysfs_add(gpiochip *chip);
void gpiochip_sysfs_remove(gpiochip *chip);

}  // namespace quarn
