// The GPIO library on the host, against a recording chip: the number space
// and its overlaps, requests, directions and values with active-low,
// open-drain and open-source lines, lines set a run at a time, chip
// removal, lookups by device and function, the number-based calls and
// managed lines.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "base.h"
#include "bitops.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "fakes.h"
#include "gpio.h"
#include "printk.h"
#include "slab.h"

namespace quarn {

// The sysfs side and module references are the board's.
int gpiochip_sysfs_add(gpiochip *) { return 0; }
void gpiochip_sysfs_remove(gpiochip *) {}
void gpiod_unexport(gpio_descriptor *) {}
int gpiod_export(gpio_descriptor *, bool) { return 0; }
// Taking a module reference succeeds every time, so no request here fails for that reason.
bool try_module_get(module *) { return true; }
void module_put(module *) {}
// Ignores the device and gives the name that the lookup table below is registered under. A zeroed
// device is therefore enough for lookups.
const char *dev_name(const device *) { return "testdev"; }
// Locking does nothing, as the tests run the library from a single thread.
void mutex_lock(mutex *) {}
void mutex_unlock(mutex *) {}

// Defines a device log function that writes its level and then the formatted message to the fake
// kernel log. The device name is left out, so the expected texts start right after the level.
#define FAKE_DEV_LEVEL(name, level)                                   \
	void name(const device *, const char *fmt, ...)               \
	{                                                             \
		va_list args;                                         \
		va_start(args, fmt);                                  \
		fakes::kernel_log() += level;                         \
		vprintk(fmt, args);                                   \
		va_end(args);                                         \
	}
FAKE_DEV_LEVEL(dev_err, "<3>")
FAKE_DEV_LEVEL(dev_crit, "<2>")

}  // namespace quarn

using namespace quarn;

namespace {

// Searches the whole log since it was last cleared, so a message from an earlier step of the same
// test also counts.
bool has(const std::string &text) { return fakes::kernel_log().find(text) != std::string::npos; }

// A chip of 32 lines that records what it is told.
struct TestChip {
	// Has to stay the first member: of() turns the gpiochip pointer the library passes back into
	// the TestChip around it by a plain cast.
	gpiochip chip = {};
	// One bit per line offset: levels holds the raw level, outputs is set while the line is
	// driven.
	u32 levels = 0, outputs = 0;
	std::vector<std::string> calls;

	static TestChip *of(gpiochip *c) { return reinterpret_cast<TestChip *>(c); }
	static int get(gpiochip *c, unsigned int o) { return static_cast<int>(of(c)->levels & (1u << o)); }
	static void set(gpiochip *c, unsigned int o, int v)
	{
		TestChip *t = of(c);
		t->levels = v ? t->levels | 1u << o : t->levels & ~(1u << o);
		t->calls.push_back("set " + std::to_string(o) + "=" + std::to_string(v));
	}
	// Logs the first word of the mask and of the values in decimal and leaves levels alone, so
	// tests using it check calls, not levels.
	static void set_many(gpiochip *c, unsigned long *mask, unsigned long *bits)
	{
		of(c)->calls.push_back("many " + std::to_string(mask[0]) + "/" + std::to_string(bits[0]));
	}
	// Leaves no entry in calls; only the cleared bit in outputs shows that the line became an
	// input.
	static int input(gpiochip *c, unsigned int o)
	{
		of(c)->outputs &= ~(1u << o);
		return 0;
	}
	// Goes through set for the level, so turning a line into an output also appears in calls as a
	// "set" entry.
	static int output(gpiochip *c, unsigned int o, int v)
	{
		of(c)->outputs |= 1u << o;
		set(c, o, v);
		return 0;
	}
	static void release(gpiochip *c, unsigned int o) { of(c)->calls.push_back("release " + std::to_string(o)); }

	// Operations not assigned here stay null from the initialiser. The array test relies on that
	// for set_many, which it fills in for one chip only.
	explicit TestChip(int base, const char *label = "test", u16 ngpio = 32)
	{
		chip.label = label;
		chip.base = base;
		chip.ngpio = ngpio;
		chip.get = get;
		chip.set = set;
		chip.direction_input = input;
		chip.direction_output = output;
		chip.release = release;
	}
};
// Breaks the build if a member is ever put before chip, which would make the cast in of() wrong.
static_assert(offsetof(TestChip, chip) == 0);

struct Gpio : ::testing::Test {
	// Holds pointers so that growing the vector does not move a chip the library has registered by
	// address.
	std::vector<TestChip *> chips;
	void SetUp() override { fakes::clear_kernel_log(); }
	void TearDown() override
	{
		// A chip without lines has already been removed by its test. The others must be taken out
		// of the library before their memory is freed, or it would keep pointers to deleted chips.
		for (TestChip *t : chips) {
			if (t->chip.lines)
				gpiochip_remove(&t->chip);
			delete t;
		}
	}
	// Registers a new chip and keeps ownership of it in the fixture; tests must not delete the
	// result.
	TestChip *add(int base, const char *label = "test", u16 ngpio = 32)
	{
		auto *t = new TestChip(base, label, ngpio);
		chips.push_back(t);
		EXPECT_EQ(0, gpiochip_add(&t->chip));
		return t;
	}
};

TEST_F(Gpio, ChosenBasesComeFromTheTopDown)
{
	// A base of -1 asks the library to choose. Numbers run from 0 to 511, so the first 32 lines
	// get 480..511 and the next 448..479.
	TestChip *a = add(-1), *b = add(-1);
	EXPECT_EQ(480, a->chip.base);
	EXPECT_EQ(448, b->chip.base);
	EXPECT_EQ(&a->chip.lines[0], gpio_to_desc(480));
	EXPECT_EQ(&a->chip.lines[31], gpio_to_desc(511));
	EXPECT_EQ(&b->chip.lines[31], gpio_to_desc(479));
	EXPECT_EQ(nullptr, gpio_to_desc(512));
	EXPECT_EQ(479, desc_to_gpio(gpio_to_desc(479)));
}

TEST_F(Gpio, OverlapIsRefusedWithBothMessages)
{
	add(0);
	// A local chip will do because the add is refused: it is never registered and needs no
	// removal.
	auto over = TestChip(16, nullptr);
	EXPECT_EQ(-EBUSY, gpiochip_add(&over.chip));
	EXPECT_EQ(nullptr, over.chip.lines);
	// The two lines mark their level differently: "<3>" comes from the fake dev_err, while "\0013"
	// is the octal escape \001 followed by the digit 3, as printk levels are written. A null label
	// is printed as "generic".
	EXPECT_EQ(fakes::kernel_log(), "<3>GPIO integer space overlap, cannot add chip\n"
				       "\0013gpiochip_add: GPIOs 16..47 (generic) failed to register\n");
	add(200);
	// 210..217 lies wholly inside the 200..231 just added.
	auto late = TestChip(210, "late", 8);
	EXPECT_EQ(-EBUSY, gpiochip_add(&late.chip)) << "also when it would be entered last";
	EXPECT_TRUE(has("GPIOs 210..217 (late) failed"));
	// 600 lines cannot fit into 512 numbers, whatever is free.
	auto big = TestChip(-1, "big", 600);
	EXPECT_EQ(-ENOSPC, gpiochip_add(&big.chip));
	EXPECT_TRUE(has("gpiochip_find_base: cannot find free range\n"));
}

TEST_F(Gpio, RequestsAndRemoval)
{
	TestChip *t = add(0);
	gpio_descriptor *d = gpio_to_desc(5);
	EXPECT_EQ(0, gpiod_request(d, "first"));
	EXPECT_EQ(-EBUSY, gpiod_request(d, "second"));
	EXPECT_STREQ("first", gpiochip_is_requested(&t->chip, 5));
	EXPECT_EQ(nullptr, gpiochip_is_requested(&t->chip, 6));
	// Offset 40 is past the 32 lines and must give null instead of reading beyond the array.
	EXPECT_EQ(nullptr, gpiochip_is_requested(&t->chip, 40));
	EXPECT_EQ(-EINVAL, gpiod_request(nullptr, "x"));
	EXPECT_TRUE(has("gpiod_request: invalid GPIO\n"));
	// A request without a label is stored as "?", so that the label still shows the line as taken.
	EXPECT_EQ(0, gpiod_request(gpio_to_desc(6), nullptr));
	EXPECT_STREQ("?", gpio_to_desc(6)->label);
	gpiod_put(gpio_to_desc(6));
	EXPECT_EQ(std::vector<std::string>{"release 6"}, t->calls);
	EXPECT_EQ(nullptr, gpio_to_desc(6)->label);

	// Failure comes back as an error pointer, not as null, so it is read with PTR_ERR.
	gpio_descriptor *own = gpiochip_request_own_desc(&t->chip, 40, "hog");
	EXPECT_EQ(-EINVAL, PTR_ERR(own));
	EXPECT_TRUE(has("GPIO chip test: failed to get GPIO descriptor\n"));

	fakes::clear_kernel_log();
	// Saved before the removal, which sets chip.lines to null; ksize then tells by this address
	// whether the block is still allocated.
	const gpio_descriptor *lines = t->chip.lines;
	ASSERT_NE(0u, ksize(lines));
	gpiochip_remove(&t->chip);
	EXPECT_TRUE(has("<2>REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n"));
	// The descriptors go with the chip, also the one still requested: d
	// is not to be read any more.
	EXPECT_EQ(0u, ksize(lines)) << "the descriptors freed";
	EXPECT_EQ(nullptr, t->chip.lines);
	EXPECT_EQ(nullptr, gpio_to_desc(5));
}

TEST_F(Gpio, DirectionsAndLevels)
{
	TestChip *t = add(32);
	// Number 33 on a chip based at 32 is offset 1, so its bit in levels and outputs is 2.
	gpio_descriptor *d = gpio_to_desc(33);
	ASSERT_EQ(0, gpiod_request(d, "lvl"));
	set_bit(GPIOD_ACTIVE_LOW, &d->flags);
	EXPECT_EQ(0, gpiod_direction_output(d, 1));
	EXPECT_EQ(0u, t->levels & 2) << "active low: logical 1 is level 0";
	EXPECT_TRUE(test_bit(GPIOD_IS_OUTPUT, &d->flags));
	gpiod_set_value(d, 0);
	EXPECT_EQ(2u, t->levels & 2);
	EXPECT_EQ(0, gpiod_get_value(d));
	EXPECT_EQ(1, gpiod_get_raw_value(d));
	EXPECT_EQ(0, gpiod_direction_input(d));
	EXPECT_FALSE(test_bit(GPIOD_IS_OUTPUT, &d->flags));

	// Open drain: 1 floats the line, 0 drives it; open source the other way.
	clear_bit(GPIOD_ACTIVE_LOW, &d->flags);
	set_bit(GPIOD_OPEN_DRAIN, &d->flags);
	// Driving 0 makes the line an output first, so that the following 1 has an output to turn back
	// into an input.
	gpiod_direction_output(d, 0);
	gpiod_set_value(d, 1);
	EXPECT_FALSE(test_bit(GPIOD_IS_OUTPUT, &d->flags));
	EXPECT_EQ(0u, t->outputs & 2);
	gpiod_set_value(d, 0);
	EXPECT_TRUE(test_bit(GPIOD_IS_OUTPUT, &d->flags));
	// The call succeeds although the line ends up as an input: for open drain that is how a 1 is
	// put out.
	EXPECT_EQ(0, gpiod_direction_output(d, 1)) << "turned into an input";
	EXPECT_FALSE(test_bit(GPIOD_IS_OUTPUT, &d->flags));
	clear_bit(GPIOD_OPEN_DRAIN, &d->flags);
	set_bit(GPIOD_OPEN_SOURCE, &d->flags);
	gpiod_set_value(d, 1);
	EXPECT_TRUE(test_bit(GPIOD_IS_OUTPUT, &d->flags));
	gpiod_set_value(d, 0);
	EXPECT_FALSE(test_bit(GPIOD_IS_OUTPUT, &d->flags));
	clear_bit(GPIOD_OPEN_SOURCE, &d->flags);

	// Lines tied to an interrupt stay inputs.
	EXPECT_EQ(0, gpiochip_lock_as_irq(&t->chip, 1));
	// The lock above was accepted because the last open-source 0 had left the line an input. While
	// it holds, the line cannot become an output.
	EXPECT_EQ(-EIO, gpiod_direction_output(d, 1));
	EXPECT_TRUE(has("gpio-33 (lvl): _gpiod_direction_output_raw: tried to set a GPIO tied to an IRQ as output\n"))
		<< fakes::kernel_log();
	gpiochip_unlock_as_irq(&t->chip, 1);
	EXPECT_EQ(0, gpiod_direction_output(d, 1));
	// The reverse case: the line is now an output, so it cannot be tied to an interrupt.
	EXPECT_EQ(-EIO, gpiochip_lock_as_irq(&t->chip, 1));
	EXPECT_TRUE(has("GPIO chip test: gpiochip_lock_as_irq: tried to flag a GPIO set as output for IRQ\n"));
	// 32 is the first offset past the chip.
	EXPECT_EQ(-EINVAL, gpiochip_lock_as_irq(&t->chip, 32));

	// Missing operations, debounce, interrupts.
	t->chip.direction_output = nullptr;
	// The raw call is used so that no flag handling comes between the request and the missing
	// operation.
	EXPECT_EQ(-EIO, gpiod_direction_output_raw(d, 0));
	EXPECT_TRUE(has("gpio-33 (lvl): _gpiod_direction_output_raw: missing set() or direction_output() operations\n"));
	t->chip.get = nullptr;
	EXPECT_EQ(-EIO, gpiod_direction_input(d));
	EXPECT_TRUE(has("gpio-33 (lvl): gpiod_direction_input: missing get() or direction_input() operations\n"));
	EXPECT_EQ(0, gpiod_get_raw_value(d)) << "a chip without get reads 0";
	EXPECT_EQ(-ENOTSUPP, gpiod_set_debounce(d, 10));
	EXPECT_EQ(-ENXIO, gpiod_to_irq(d));
	EXPECT_EQ(-EINVAL, gpiod_direction_input(nullptr));
	EXPECT_TRUE(has("gpiod_direction_input: invalid GPIO\n"));
	EXPECT_EQ(0, gpiod_get_value(nullptr));
	gpiod_set_value(nullptr, 1);
}

TEST_F(Gpio, ArraysGoARunPerChip)
{
	// The chips cover 64..95 and 96..127, so neighbouring entries of the array below can belong to
	// different chips.
	TestChip *a = add(64), *b = add(96);
	// Only this chip can set several lines in one call; the other gets one set call per line.
	b->chip.set_many = TestChip::set_many;
	// The entries are offsets 2 and 1 on a, 1 and 3 on b, then 3 on a again. That makes three
	// runs, the last one separate from the first although the chip is the same.
	gpio_descriptor *descs[] = {gpio_to_desc(66), gpio_to_desc(65), gpio_to_desc(97), gpio_to_desc(99),
				    gpio_to_desc(67)};
	// The 5 has to count as a plain 1, which shows as "set 1=1".
	int values[] = {1, 5, 1, 0, 1};
	set_bit(GPIOD_ACTIVE_LOW, &descs[4]->flags);
	gpiod_set_array(5, descs, values);
	EXPECT_EQ((std::vector<std::string>{"set 1=1", "set 2=1", "set 3=0"}), a->calls)
		<< "ascending offsets, runs split by chip, active low applied";
	// The mask is 2 + 8 = 10 for offsets 1 and 3; of the values only offset 1 is high, which gives
	// 2.
	EXPECT_EQ(std::vector<std::string>{"many 10/2"}, b->calls);
	a->calls.clear();
	// The raw call skips the active-low flag of this line, so the 1 arrives as 1 where it was 0
	// before.
	gpiod_set_raw_array(1, &descs[4], &values[4]);
	EXPECT_EQ(std::vector<std::string>{"set 3=1"}, a->calls);
	gpiod_set_array(1, nullptr, values);
}

TEST_F(Gpio, LookupsByDeviceAndFunction)
{
	add(128, "bank");
	// Each entry gives the chip label, the offset on it, the function, the index within the
	// function and the flags. The entry with null names ends the table. Two "led" entries with
	// indexes 0 and 1 form the array used below.
	gpio_lookup_entry entries[] = {
		{"bank", 2, "reset", 0, GPIO_LOOKUP_ACTIVE_LOW},
		{"bank", 3, "led", 0, 0},
		{"bank", 4, "led", 1, 0},
		{"none", 0, "missing", 0, 0},
		{"bank", 40, "far", 0, 0},
		{nullptr, 0, nullptr, 0, 0},
	};
	gpio_lookup_table table = {{}, "testdev", entries};
	device dev = {};
	// An error pointer of -ENOENT means that no entry matches, which differs from an entry whose
	// chip or offset cannot be used.
	EXPECT_EQ(-ENOENT, PTR_ERR(__gpiod_get(&dev, "reset", 0))) << "no table";
	EXPECT_EQ(-ENOENT, gpiod_count(&dev, "led"));
	gpiod_add_lookup_table(&table);

	// Offset 2 on the chip based at 128 is number 130. The active-low flag comes from the table
	// entry, and the requested high is a logical level, so the raw level is 0.
	gpio_descriptor *reset = __gpiod_get(&dev, "reset", GPIOD_OUT_HIGH);
	ASSERT_FALSE(IS_ERR(reset));
	EXPECT_EQ(130, desc_to_gpio(reset));
	EXPECT_TRUE(gpiod_is_active_low(reset));
	EXPECT_EQ(0, gpiod_get_raw_value(reset)) << "logical high on an active-low line";
	EXPECT_STREQ("reset", reset->label);
	EXPECT_EQ(-EBUSY, PTR_ERR(__gpiod_get(&dev, "reset", 0)));
	gpiod_put(reset);

	// The optional form turns "not found" into null, so that callers can go on without the line
	// and still see other failures as error pointers.
	EXPECT_EQ(nullptr, __gpiod_get_optional(&dev, "absent", 0));
	EXPECT_EQ(-ENODEV, PTR_ERR(__gpiod_get(&dev, "missing", 0)));
	EXPECT_TRUE(has("cannot find GPIO chip none\n"));
	// The chip is found, but offset 40 is beyond its 32 lines.
	EXPECT_EQ(-EINVAL, PTR_ERR(__gpiod_get(&dev, "far", 0)));
	EXPECT_TRUE(has("requested GPIO 0 is out of range [0..32] for chip bank\n"));

	EXPECT_EQ(2, gpiod_count(&dev, "led"));
	gpio_descs *leds = gpiod_get_array(&dev, "led", GPIOD_IN);
	ASSERT_FALSE(IS_ERR(leds));
	EXPECT_EQ(2u, leds->ndescs);
	EXPECT_EQ(132, desc_to_gpio(leds->desc[1]));
	EXPECT_EQ(-EBUSY, PTR_ERR(gpiod_get_array(&dev, "led", 0))) << "taken: what was got is given back";
	gpiod_put_array(leds);
	// Succeeds only if the put freed both lines and the failed attempt before it left none of them
	// requested.
	leds = gpiod_get_array(&dev, "led", 0);
	EXPECT_FALSE(IS_ERR(leds));
	gpiod_put_array(leds);
	EXPECT_EQ(nullptr, gpiod_get_array_optional(&dev, "nothing", 0));
	// The table is a local variable and the library links it into its list, so it has to be taken
	// out before the test returns. TearDown removes chips only.
	gpiod_remove_lookup_table(&table);
	EXPECT_EQ(-EINVAL, PTR_ERR(fwnode_get_named_gpiod(nullptr, "x")));
}

TEST_F(Gpio, ByNumber)
{
	TestChip *t = add(160);
	// 100 is a valid number that no chip covers yet, so the caller is told to try again later; 600
	// is beyond the number space and is refused for good.
	EXPECT_EQ(-EPROBE_DEFER, gpio_request(100, "x")) << "no chip yet";
	EXPECT_EQ(-EINVAL, gpio_request(600, "x"));
	EXPECT_TRUE(has("gpiod_request: invalid GPIO\n"));

	ASSERT_EQ(0, gpio_request_one(161, GPIOF_INIT_HIGH | GPIOF_ACTIVE_LOW, "one"));
	EXPECT_EQ(2u, t->levels & 2) << "the level is raw";
	EXPECT_TRUE(gpiod_is_active_low(gpio_to_desc(161)));
	// The number-based read is raw as well: the active-low line at a high level gives 1, not 0.
	EXPECT_EQ(1, gpio_get_value(161));
	gpio_set_value(161, 0);
	EXPECT_EQ(0u, t->levels & 2);
	gpio_free(161);

	// The third entry fails: the second and the first go back, in that order.
	const gpio_request_entry entries[] = {
		{162, GPIOF_DIR_IN, "a"}, {163, 0, "b"}, {162, 0, "taken"}, {164, 0, "d"}};
	t->calls.clear();
	EXPECT_EQ(-EBUSY, gpio_request_array(entries, 4));
	EXPECT_EQ((std::vector<std::string>{"set 3=0", "release 3", "release 2"}), t->calls);
	EXPECT_EQ(nullptr, gpiochip_is_requested(&t->chip, 2));
	ASSERT_EQ(0, gpio_request_array(entries, 2));
	gpio_free_array(entries, 2);
}

TEST_F(Gpio, ManagedLinesGoWithTheDevice)
{
	TestChip *t = add(192);
	device dev = {};
	// Managed requests are stored on this list, so it has to be initialised before the first one.
	INIT_LIST_HEAD(&dev.devres_head);
	ASSERT_EQ(0, devm_gpio_request(&dev, 193, "managed"));
	ASSERT_EQ(0, devm_gpio_request_one(&dev, 194, GPIOF_DIR_IN, "managed"));
	EXPECT_EQ(-EBUSY, devm_gpio_request(&dev, 193, "again"));
	// Gives the line back early and drops its record, so the release of the device does not free
	// it a second time.
	devm_gpio_free(&dev, 194);
	EXPECT_EQ(nullptr, gpiochip_is_requested(&t->chip, 2));
	EXPECT_STREQ("managed", gpiochip_is_requested(&t->chip, 1));
	device_release_all_resources(&dev);
	EXPECT_EQ(nullptr, gpiochip_is_requested(&t->chip, 1)) << "released without gpio_free";
}

}  // namespace
