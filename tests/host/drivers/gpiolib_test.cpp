// The GPIO library's chip registration and number lookup, and the CPU
// subsystem's mask files, on the host.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "cpumask.h"
#include "device.h"
#include "errno.h"
#include "fakes.h"
#include "gpio.h"
#include "printk.h"

namespace quarn {

void cpu_dev_init();

cpumask cpu_possible_mask = {{1}};
cpumask cpu_present_mask = {{1}};
cpumask cpu_online_mask = {{1}};

namespace {
bus_type *registered_subsys;
const sysfs_attr_group **registered_groups;
int subsys_result;
}  // namespace

int subsys_system_register(bus_type *subsys, const sysfs_attr_group **groups)
{
	registered_subsys = subsys;
	registered_groups = groups;
	return subsys_result;
}

void dev_err(const device *, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

[[noreturn]] void panic(const char *fmt, ...)
{
	fakes::kernel_log() += fmt;
	throw std::string(fmt);
}

}  // namespace quarn

using namespace quarn;

namespace {

int line_level(gpiochip *, unsigned int offset) { return offset == 3 ? 0x8 : 0; }
int make_input(gpiochip *, unsigned int) { return 0; }

struct chip_fixture {
	gpiochip chip = {};
	explicit chip_fixture(int base, u16 ngpio = 32, const char *label = "test")
	{
		chip.label = label;
		chip.base = base;
		chip.ngpio = ngpio;
		chip.get = line_level;
		chip.direction_input = make_input;
	}
};

// The chips stay registered (the library has no removal yet), so they are
// static, and each test uses numbers of its own: the order of the tests
// does not matter.
TEST(GpioLibrary, ChosenBasesComeFromTheTopDown)
{
	static chip_fixture a(-1), b(-1);
	ASSERT_EQ(gpiochip_add(&a.chip), 0);
	ASSERT_EQ(gpiochip_add(&b.chip), 0);
	EXPECT_EQ(a.chip.base, 480);
	EXPECT_EQ(b.chip.base, 448);
	EXPECT_EQ(gpio_to_desc(480), &a.chip.lines[0]);
	EXPECT_EQ(gpio_to_desc(511), &a.chip.lines[31]);
	EXPECT_EQ(gpio_to_desc(479), &b.chip.lines[31]);
	EXPECT_EQ(gpio_to_desc(512), nullptr);
}

TEST(GpioLibrary, FixedBaseLinesAndValues)
{
	static chip_fixture a(0);
	static chip_fixture out_only(64, 8, "out");
	out_only.chip.direction_input = nullptr;
	ASSERT_EQ(gpiochip_add(&a.chip), 0);
	ASSERT_EQ(gpiochip_add(&out_only.chip), 0);
	gpio_descriptor *desc = gpio_to_desc(3);
	ASSERT_NE(desc, nullptr);
	EXPECT_EQ(desc->chip, &a.chip);
	EXPECT_EQ(desc->flags, 0u);
	EXPECT_EQ(gpiod_get_raw_value(desc), 1) << "any non-zero level is 1";
	EXPECT_EQ(gpiod_get_raw_value(gpio_to_desc(4)), 0);
	EXPECT_EQ(gpio_to_desc(64)->flags, 1ul << 1) << "lines of a chip without input are outputs";
	EXPECT_EQ(gpiod_get_raw_value(gpio_to_desc(64)), 0) << "a chip without get reads 0";
	EXPECT_EQ(gpiod_get_raw_value(nullptr), 0);
	EXPECT_EQ(gpio_to_desc(40), nullptr) << "a number between two chips";
}

TEST(GpioLibrary, OverlapIsRefusedWithBothMessages)
{
	static chip_fixture low(128), overlapping(144, 32, nullptr), last(200), overlapping_last(210, 8, "late");
	ASSERT_EQ(gpiochip_add(&low.chip), 0);
	fakes::clear_kernel_log();
	EXPECT_EQ(gpiochip_add(&overlapping.chip), -EBUSY);
	EXPECT_EQ(overlapping.chip.lines, nullptr);
	EXPECT_EQ(fakes::kernel_log(), "GPIO integer space overlap, cannot add chip\n"
				       "\0013gpiochip_add: GPIOs 144..175 (generic) failed to register\n");
	ASSERT_EQ(gpiochip_add(&last.chip), 0);
	fakes::clear_kernel_log();
	EXPECT_EQ(gpiochip_add(&overlapping_last.chip), -EBUSY) << "also when it would be entered last";
	EXPECT_NE(fakes::kernel_log().find("GPIOs 210..217 (late) failed"), std::string::npos);
	EXPECT_EQ(gpio_to_desc(150)->chip, &low.chip);
}

TEST(CpuSubsystem, RegistersTheMaskFiles)
{
	cpu_dev_init();
	ASSERT_NE(registered_subsys, nullptr);
	EXPECT_STREQ(registered_subsys->name, "cpu");
	EXPECT_STREQ(registered_subsys->dev_name, "cpu");
	ASSERT_NE(registered_subsys->match, nullptr);
	EXPECT_EQ(registered_subsys->match(nullptr, nullptr), 0);
	ASSERT_NE(registered_groups, nullptr);
	const char *names[] = {"online", "possible", "present", "kernel_max", "offline"};
	const char *texts[] = {"0\n", "0\n", "0\n", "0\n", "\n"};
	sysfs_attr **attrs = registered_groups[0]->attrs;
	for (int i = 0; i < 5; i++) {
		ASSERT_NE(attrs[i], nullptr);
		EXPECT_STREQ(attrs[i]->name, names[i]);
		EXPECT_EQ(attrs[i]->mode, 0444);
		auto *attr = reinterpret_cast<device_attr *>(attrs[i]);
		char buf[4096];
		long len = attr->show(nullptr, attr, buf);
		EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), texts[i]) << names[i];
	}
	EXPECT_EQ(attrs[5], nullptr);
	cpu_online_mask.bits[0] = 0;
	cpu_possible_mask.bits[0] = 0x17;
	char buf[4096];
	auto *possible = reinterpret_cast<device_attr *>(attrs[1]);
	auto *offline = reinterpret_cast<device_attr *>(attrs[4]);
	EXPECT_EQ(std::string(buf, static_cast<size_t>(possible->show(nullptr, possible, buf))), "0-2,4\n");
	EXPECT_EQ(std::string(buf, static_cast<size_t>(offline->show(nullptr, offline, buf))), "0-2,4\n");
	cpu_online_mask.bits[0] = cpu_possible_mask.bits[0] = 1;
	subsys_result = -ENOMEM;
	EXPECT_THROW(cpu_dev_init(), std::string);
	EXPECT_NE(fakes::kernel_log().find("Failed to register CPU subsystem"), std::string::npos);
	subsys_result = 0;
}

}  // namespace
