// The CPU subsystem's mask files on the host.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "cpumask.h"
#include "device.h"
#include "errno.h"
#include "fakes.h"
#include "printk.h"

namespace quarn {

// The test calls this itself, as often as it needs; the outcome is seen through the fake
// registration below and through the panic it may raise.
void cpu_dev_init();

// Each mask begins with bit 0 alone, so CPU 0 is possible, present and online, and the offline
// file has nothing to list.
cpumask cpu_possible_mask = {{1}};
cpumask cpu_present_mask = {{1}};
cpumask cpu_online_mask = {{1}};

namespace {
bus_type *registered_subsys;
const sysfs_attr_group **registered_groups;
int subsys_result;
}  // namespace

// Keeps both arguments for the test to look at and answers with subsys_result, which the test sets
// to make registration fail.
int subsys_system_register(bus_type *subsys, const sysfs_attr_group **groups)
{
	registered_subsys = subsys;
	registered_groups = groups;
	return subsys_result;
}

// Throwing satisfies noreturn and still lets the test go on. The log gets the raw format, with no
// arguments filled in.
[[noreturn]] void panic(const char *fmt, ...)
{
	fakes::kernel_log() += fmt;
	throw std::string(fmt);
}

}  // namespace quarn

using namespace quarn;

namespace {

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
		// The cast relies on the sysfs_attr being the first member of device_attr.
		auto *attr = reinterpret_cast<device_attr *>(attrs[i]);
		char buf[4096];
		long len = attr->show(nullptr, attr, buf);
		EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), texts[i]) << names[i];
	}
	EXPECT_EQ(attrs[5], nullptr);
	cpu_online_mask.bits[0] = 0;
	// 0x17 is binary 10111: CPUs 0, 1, 2 and 4, printed as "0-2,4". With no CPU online, offline
	// lists the same set.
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
