// CFI probing on a fake map: a chip model behind map_read and map_write
// that answers the query, the auto-select ids and resets, with any device
// width and interleave, mirrored or not; a stand-in command-set symbol;
// and physmap's probe on a platform device without and with a bank.
#include "mtd_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "cfi.h"
#include "err.h"
#include "flash_map.h"
#include "ioport.h"
#include "module.h"
#include "physmap.h"
#include "platform_device.h"
#include "printk.h"

namespace {

using namespace quarn;

// ---- The chip model --------------------------------------------------------------------

struct fake_chip {
	// The defaults describe one x16 device of 1 MiB, so a test changes only the fields that its
	// geometry needs.
	int device_width = 2;	// bytes
	int interleave = 1;
	u32 device_bytes = 1 << 20;  // one device
	bool mirrored = false;	     // the map repeats the chip
	u16 primary = P_ID_AMD_STD;
	u16 alternate = P_ID_NONE;
	u16 manufacturer = 0x0001;
	u16 chip = 0x2249;
	// One mode for each chip on the map, all starting as ARRAY. position() is used as the index
	// unchecked, so an unmirrored map may cover at most four spans.
	enum { ARRAY, QUERY, AUTOSELECT } mode[4] = {};
	int writes = 0;

	// Bytes of map that one group of interleaved devices covers: two 1 MiB devices side by side
	// span 0x200000.
	u32 span() const { return device_bytes * static_cast<u32>(interleave); }
	// With mirrored set, every offset shares mode[0], so a mode change made at 0x0 is also seen at
	// 0x100000. Without it, 0x100000 on the default chip is position 1 and has a mode of its own.
	int position(unsigned long ofs) const { return mirrored ? 0 : static_cast<int>(ofs / span()); }
	// Turns a map offset into the address that each device sees. Offset 0xAA on a single x16
	// device is 0xAA / 2 = 0x55, and two x8 devices give the same result because the divisor is
	// again 2.
	u32 device_address(unsigned long ofs) const
	{
		return static_cast<u32>(ofs % span()) / static_cast<u32>(device_width * interleave);
	}
	// Builds the table afresh from the current fields, so a test may change them at any time
	// before a probe. Addresses that are not filled in read as 0.
	u8 query_byte(u32 q) const
	{
		u8 table[0x31] = {};
		table[0x10] = 'Q';
		table[0x11] = 'R';
		table[0x12] = 'Y';
		table[0x13] = static_cast<u8>(primary);
		table[0x14] = static_cast<u8>(primary >> 8);
		// Low byte of the primary extended table's address. It must agree with the 0x40 range
		// answered below; the high byte at 0x16 stays 0.
		table[0x15] = 0x40;
		table[0x17] = static_cast<u8>(alternate);
		table[0x18] = static_cast<u8>(alternate >> 8);
		// The size is given as a power of two: 1 MiB gives 20 and 2 MiB gives 21. A device_bytes
		// that is not a power of two would be misreported.
		table[0x27] = static_cast<u8>(__builtin_ctz(device_bytes));
		table[0x2C] = 1;
		// The table holds the number of blocks less one: 0x100000 / 0x10000 - 1 = 15 for the
		// default device.
		u32 blocks = device_bytes / 0x10000 - 1;
		table[0x2D] = static_cast<u8>(blocks);
		table[0x2E] = static_cast<u8>(blocks >> 8);
		table[0x2F] = 0x00;  // 64 KiB / 256 = 0x100
		table[0x30] = 0x01;
		if (q >= 0x40 && q < 0x45)
			return static_cast<u8>("PRI13"[q - 0x40]);  // the primary extended table
		return q < sizeof(table) ? table[q] : 0;
	}
	// What one device drives on its lane.
	u32 lane(unsigned long ofs) const
	{
		// The answer depends on the mode of the chip under ofs, which earlier map_write calls have
		// set.
		u32 a = device_address(ofs);
		switch (mode[position(ofs)]) {
		case QUERY:
			return query_byte(a);
		case AUTOSELECT:
			// In auto-select mode address 0 gives the manufacturer and address 1 the chip; other
			// addresses read 0.
			return a == 0 ? manufacturer : a == 1 ? chip : 0;
		default:
			// Read-array mode looks like erased flash, all ones across the lane: 0xFFFF for an x16
			// device. Width 4 is taken apart because shifting a 32-bit value by 32 is undefined.
			return device_width >= 4 ? ~0u : (1u << (8 * device_width)) - 1;
		}
	}
};

// The state that map_read and map_write share. SetUp replaces it, so no mode or geometry carries
// over from one test to the next.
fake_chip chip;

}  // namespace

namespace quarn {

// Repeats one device's answer in every interleaved lane, then cuts the word to the bus. A 'Q'
// (0x51) from two x8 devices reads as 0x5151.
u32 map_read(flash_map *map, unsigned long ofs)
{
	u32 word = 0, lane = chip.lane(ofs);
	for (int i = 0; i < chip.interleave; i++)
		word |= lane << (8 * chip.device_width * i);
	// A 4-byte bus needs no mask, and building one would shift by 32.
	return map->bus_width >= 4 ? word : word & ((1u << (8 * map->bus_width)) - 1);
}

// Decodes only the low byte, so 0x9898 written to two x8 lanes counts as 0x98 and the whole
// interleaved group changes mode together. Values not named here, such as those of an unlock
// sequence, leave the mode as it was.
void map_write(flash_map *, u32 value, unsigned long ofs)
{
	chip.writes++;
	u8 cmd = static_cast<u8>(value);
	auto &mode = chip.mode[chip.position(ofs)];
	// The query command works only at device address 0x55, so a probe that assumes the wrong width
	// or interleave and lands elsewhere does not enter query mode.
	if (cmd == 0x98 && chip.device_address(ofs) == 0x55)
		mode = fake_chip::QUERY;
	else if (cmd == 0xF0 || cmd == 0xFF)
		mode = fake_chip::ARRAY;
	else if (cmd == 0x90)
		mode = fake_chip::AUTOSELECT;
}

// Waits: every erase of the RAM chips ends before mtd_erase returns, so
// nothing here ever sleeps.
void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
long prepare_to_wait_event(waitqueue_head *, waitqueue_entry *, long) { return 0; }
void finish_wait(waitqueue_head *, waitqueue_entry *) {}
int autoremove_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }

// A command-set driver module, when a test provides one.
mtd_device *(*cmdset_0002)(flash_map *map, int primary);
// Every name asked for, in order, including those that were not found.
std::vector<std::string> symbol_lookups;

// Finds a symbol only when a test has set cmdset_0002; otherwise null stands for a command-set
// module that is not loaded.
void *__symbol_get(const char *name)
{
	symbol_lookups.push_back(name);
	if (!strcmp(name, "cfi_cmdset_0002") && cmdset_0002)
		return reinterpret_cast<void *>(cmdset_0002);
	return nullptr;
}
void __symbol_put(const char *) {}

// The platform pieces physmap uses.
resource iomem_resource;
// The Physmap tests call probe and remove through this pointer, as there is no bus here to match a
// device with its driver.
platform_driver_desc *registered_driver;
int __platform_driver_register(platform_driver_desc *drv, module *)
{
	registered_driver = drv;
	return 0;
}
resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num)
{
	// num counts only resources of the wanted type: it is decremented after the flags match, so
	// num 0 gives the first match wherever it lies in the array.
	for (u32 i = 0; i < dev->num_resources; i++)
		if ((dev->resources[i].flags & type) && num-- == 0)
			return &dev->resources[i];
	return nullptr;
}
// Never refuses a claim. The one static record is rewritten by each call, so only the latest claim
// can be read from it.
resource *__devm_request_region(device *, resource *, u32 start, u32, const char *name)
{
	static resource claimed;
	claimed.start = start;
	claimed.name = name;
	return &claimed;
}
const char *dev_name(const device *) { return "physmap-flash.0"; }
// Returned for any mapping, whatever its size. map_read and map_write answer from the chip model
// and never touch it.
u8 window[16];
void *devm_ioremap(device *, u32, unsigned long) { return window; }
void *devm_kmalloc(device *, size_t size, gfp_t gfp) { return kmalloc(size, gfp); }
// Sends the text through printk so that log_has can find it, with a "physmap: " prefix that the
// expected messages must include. Text beyond 255 characters is cut.
void dev_err(const device *, const char *fmt, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	printk(KERN_ERR "physmap: %s", text);
}
void dev_notice(const device *, const char *fmt, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	printk(KERN_NOTICE "physmap: %s", text);
}

}  // namespace quarn

namespace mtdtest {
namespace {

// The stand-in command set's teardown: the set is the device's.
void fake_cmdset_destroy(mtd_device *mtd)
{
	auto *map = static_cast<flash_map *>(mtd->driver_private);
	auto *cfi = static_cast<cfi_chip_set *>(map->chip_driver_private);
	// The query table is reached through the set, so it has to be freed first.
	kfree(cfi->query);
	kfree(cfi);
	// After this set_of() gives null, so a test must read what it needs from the set before
	// destroy().
	map->chip_driver_private = nullptr;
}
mtd_chip_driver_entry fake_cmdset_driver = {nullptr, fake_cmdset_destroy, nullptr, "cfi_cmdset_0002", {}};

// The made device: a record the stand-in command set fills from the set.
mtd_device *fake_cmdset(flash_map *map, int)
{
	// The probe has stored the finished set in the map by the time it calls the command set.
	auto *cfi = static_cast<cfi_chip_set *>(map->chip_driver_private);
	map->chip_driver = &fake_cmdset_driver;
	auto *mtd = static_cast<mtd_device *>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
	// The test that fails each allocation in turn depends on this null being passed back to the
	// probe.
	if (!mtd)
		return nullptr;
	mtd->type = MTD_NORFLASH;
	mtd->flags = MTD_WRITABLE;
	// Widened before the shift so that large sizes keep their upper bits. Two chips with a span of
	// 2^20 give 0x200000.
	mtd->size = static_cast<u64>(cfi->chip_count) << cfi->log2_chip_span;
	// Interleaved devices erase together, so two of them make a 0x20000 block out of two 0x10000
	// ones.
	mtd->erasesize = 0x10000 * static_cast<u32>(cfi->interleave_count);
	mtd->writesize = 1;
	mtd->name = map->name;
	mtd->driver_private = map;
	mtd->read = counting_read;
	mtd->erase = counting_erase;
	return mtd;
}

// Each test starts with a default chip and no command set. A test that expects a device sets
// cmdset_0002 before it probes.
class Cfi : public MtdTest {
protected:
	void SetUp() override
	{
		MtdTest::SetUp();
		chip = fake_chip();
		cmdset_0002 = nullptr;
		symbol_lookups.clear();
		// Once per program, as at start-up: entered twice, the driver's
		// list entry would point at itself, and the next lookup of a name
		// it does not hold would never end.
		static bool registered = false;
		if (!registered) {
			cfi_probe_register();
			registered = true;
		}
	}

	// Fields not set here are zero. The made device keeps a pointer to the map in driver_private,
	// so the caller's copy must outlive the device.
	flash_map map_of(int bus_width, unsigned long size)
	{
		flash_map map = {};
		map.name = "fake";
		map.bus_width = bus_width;
		map.size = size;
		return map;
	}

	cfi_chip_set *set_of(flash_map *map) { return static_cast<cfi_chip_set *>(map->chip_driver_private); }

	void destroy(mtd_device *mtd, flash_map *) { map_destroy(mtd); }
};

TEST_F(Cfi, NoCommandSetProviderGivesExactlyTwoMessages)
{
	flash_map map = map_of(2, 1 << 20);
	fakes::clear_kernel_log();
	EXPECT_EQ(do_map_probe("cfi_probe", &map), nullptr);
	std::string log = fakes::kernel_log();
	// 17 is the length of the searched text with its newline, so what remains is only what was
	// logged after the chip was found.
	std::string after = log.substr(log.find("Chip ID 0x002249\n") + 17);
	// The literal is split after \x01 because a hex escape takes in every hex digit that follows,
	// and would swallow the level digit 5.
	EXPECT_EQ(after, "\x01" "5Support for command set 0002 not present\n"
			 "\x01" "4gen_probe: No supported Vendor Command Set found\n");
	EXPECT_EQ(map.chip_driver_private, nullptr) << "the set freed";
	EXPECT_EQ(symbol_lookups, (std::vector<std::string>{"cfi_cmdset_0002", "cfi_cmdset_0002"}))
		<< "looked up, the module asked for, looked up again; the alternate 0000 is none";
}

TEST_F(Cfi, AnX16ChipOnA16BitBusIsFoundAtInterleave1Width2)
{
	cmdset_0002 = fake_cmdset;
	flash_map map = map_of(2, 1 << 20);
	mtd_device *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr);
	cfi_chip_set *cfi = set_of(&map);
	EXPECT_EQ(cfi->interleave_count, 1);
	EXPECT_EQ(cfi->device_width, 2);
	EXPECT_EQ(cfi->chip_count, 1);
	EXPECT_EQ(cfi->log2_chip_span, 20);
	// The raw exponent from the query table. It equals log2_chip_span only because the interleave
	// is 1; with two devices the span is one higher.
	EXPECT_EQ(cfi->query->device_size, 20);
	EXPECT_EQ(cfi->query->erase_region_count, 1);
	EXPECT_EQ(cfi->manufacturer_id, 0x0001);
	EXPECT_EQ(cfi->chip_id, 0x2249);
	EXPECT_EQ(cfi->unlock_address_1, 0x555);
	EXPECT_EQ(cfi->sector_erase_command, 0x30u);
	EXPECT_TRUE(log_has("fake: Found 1 x16 devices at 0x0 in 16-bit bank. Manufacturer ID 0x000001 Chip ID 0x002249\n"));
	EXPECT_EQ(chip.mode[0], fake_chip::ARRAY) << "left in read-array mode";
	destroy(mtd, &map);
}

TEST_F(Cfi, TwoX8ChipsInterleavedOnA16BitBus)
{
	cmdset_0002 = fake_cmdset;
	chip.device_width = 1;
	chip.interleave = 2;
	// Two 1 MiB devices side by side fill exactly this map, so there is room for one group only.
	flash_map map = map_of(2, 2 << 20);
	mtd_device *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr);
	EXPECT_EQ(set_of(&map)->interleave_count, 2);
	EXPECT_EQ(set_of(&map)->device_width, 1);
	EXPECT_EQ(set_of(&map)->log2_chip_span, 21) << "two devices side by side";
	EXPECT_EQ(set_of(&map)->sector_erase_command, 0x3030u) << "in both lanes";
	destroy(mtd, &map);
}

// A command byte in every device lane that lies on the 32-bit bus word,
// also for the geometries wider than the bus that the probe tries.
TEST_F(Cfi, CommandWordsFillTheLanesOnTheBusWord)
{
	// The word has one command byte per lane: two x16 lanes give 0x0098 at bit 0 and again at bit
	// 16. A big-endian map swaps the bytes of the whole word, which turns 0x00980098 into
	// 0x98009800.
	struct {
		int interleave, width, byte_order;
		u32 word;
	} const cases[] = {
		{1, 1, 0, 0x98},
		{2, 1, 0, 0x9898},
		{2, 2, 0, 0x00980098},
		{1, 4, 0, 0x98},
		{2, 4, 0, 0x98},  // the second x32 chip is off the bus
		{2, 2, MAP_BIG_ENDIAN, 0x98009800},
		{2, 4, MAP_BIG_ENDIAN, 0x98000000},
	};
	for (const auto &c : cases) {
		flash_map map = map_of(4, 1 << 20);
		map.byte_order = c.byte_order;
		// Only the geometry is filled in, since cfi_build_cmd is called directly and no probe
		// runs.
		cfi_chip_set cfi = {};
		cfi.interleave_count = c.interleave;
		cfi.device_width = c.width;
		EXPECT_EQ(cfi_build_cmd(0x98, &map, &cfi), c.word)
			<< c.interleave << " x" << 8 * c.width << (c.byte_order ? ", big-endian" : "");
	}
}

TEST_F(Cfi, AChipMirroredTwiceCountsOnce)
{
	cmdset_0002 = fake_cmdset;
	chip.mirrored = true;
	flash_map map = map_of(2, 2 << 20);
	mtd_device *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr);
	EXPECT_EQ(set_of(&map)->chip_count, 1);
	EXPECT_TRUE(log_has("fake: Found an alias at 0x100000 for the chip at 0x0\n"));
	destroy(mtd, &map);

	// A fresh chip also clears mirrored, so 0x100000 now has its own mode and answers as a second
	// chip.
	chip = fake_chip();
	flash_map two = map_of(2, 2 << 20);
	mtd = do_map_probe("cfi_probe", &two);
	ASSERT_NE(mtd, nullptr);
	EXPECT_EQ(set_of(&two)->chip_count, 2) << "two real chips count twice";
	EXPECT_EQ(set_of(&two)->chips[1].start, 0x100000u);
	EXPECT_EQ(mtd->size, 2u << 20);
	destroy(mtd, &two);
}

TEST_F(Cfi, ASmallMapAndAChipTooLargeForIt)
{
	cmdset_0002 = fake_cmdset;
	chip.device_bytes = 2 << 20;
	flash_map map = map_of(2, 1 << 20);
	mtd_device *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr);
	EXPECT_TRUE(log_has("NOR chip too large to fit in mapping. Attempting to cope...\n"));
	EXPECT_TRUE(log_has("Reducing visibility of 2048KiB chip to 1024KiB\n"));
	// fake_cmdset works the size out from the set, so this shows that the probe lowered the span
	// in the set itself and did not merely log it.
	EXPECT_EQ(mtd->size, 1u << 20);
	destroy(mtd, &map);
}

TEST_F(Cfi, UnknownProbeNamesAndEmptyMaps)
{
	flash_map map = map_of(2, 1 << 20);
	fake_mtd::module_requests.clear();
	EXPECT_EQ(do_map_probe("jedec_probe", &map), nullptr);
	// No driver has this name, so its module is asked for once; the fake request fails and the
	// lookup ends in null.
	EXPECT_EQ(fake_mtd::module_requests, (std::vector<std::string>{"jedec_probe"}));
	chip.primary = 0;
	chip.interleave = 1;
	// A map of 0x80 bytes ends at offset 0x7f, which is the limit the message prints.
	flash_map tiny = map_of(2, 0x80);
	EXPECT_EQ(do_map_probe("cfi_probe", &tiny), nullptr) << "a probe past the end of the map";
	EXPECT_TRUE(log_has("Probe at base[0x55](0x00000055) past the end of the map(0x0000007f)\n"));
}

// ---- The helpers command-set drivers are given ---------------------------------------------

int fixups_called;
// Each fixup sets its own bit, so one comparison shows exactly which of them ran.
void fixup_one(mtd_device *) { fixups_called |= 1; }
void fixup_two(mtd_device *) { fixups_called |= 2; }
void fixup_four(mtd_device *) { fixups_called |= 4; }

TEST_F(Cfi, ExtendedTableFixupsAndVariableBlocks)
{
	cmdset_0002 = fake_cmdset;
	flash_map map = map_of(2, 1 << 20);
	mtd_device *mtd = do_map_probe("cfi_probe", &map);
	ASSERT_NE(mtd, nullptr);

	// Five bytes from device address 0x40 on, where query_byte answers "PRI13". The caller owns
	// the returned buffer and frees it.
	auto *table = static_cast<u8 *>(cfi_read_pri(&map, 0x40, 5, "Amd/Fujitsu"));
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(table), 5), "PRI13");
	EXPECT_TRUE(log_has("Amd/Fujitsu Extended Query Table at 0x0040\n"));
	EXPECT_EQ(chip.mode[0], fake_chip::ARRAY) << "back in read-array mode";
	kfree(table);
	EXPECT_EQ(cfi_read_pri(&map, 0, 5, "none"), nullptr) << "address 0: no table";

	// The first entry matches the maker 0x0001 with any chip, the third any maker with chip
	// 0x2249; 0x0020 matches nothing here. The entry with a null function ends the list.
	static const cfi_fixup_entry fixups[] = {
		{0x0001, CFI_ID_ANY, fixup_one},
		{0x0020, CFI_ID_ANY, fixup_two},
		{CFI_ID_ANY, 0x2249, fixup_four},
		{0, 0, nullptr},
	};
	fixups_called = 0;
	cfi_fixup(mtd, fixups);
	EXPECT_EQ(fixups_called, 1 | 4) << "the manufacturer's and the chip's, not another maker's";

	// Eight 8 KiB blocks, then 64 KiB ones.
	mtd_erase_region regions[2] = {{0, 0x2000, 8, nullptr}, {0x10000, 0x10000, 15, nullptr}};
	// The two regions cover the whole chip: 8 * 0x2000 = 0x10000, then 15 * 0x10000 up to
	// 0x100000.
	mtd->numeraseregions = 2;
	mtd->erase_regions = regions;
	// Static, so that the lambda below can use it without a capture and still convert to a plain
	// function pointer.
	static std::vector<std::pair<unsigned long, int>> visited;
	visited.clear();
	auto record = [](flash_map *, flash_chip_slot *, unsigned long adr, int len, void *) {
		visited.push_back({adr, len});
		return 0;
	};
	// The range ends at 0xC000 + 0x14000 = 0x20000. It takes the last two 8 KiB blocks and one 64
	// KiB block, so the step changes at 0x10000 in the middle of the walk.
	EXPECT_EQ(cfi_varsize_frob(mtd, record, 0xC000, 0x14000, nullptr), 0);
	EXPECT_EQ(visited, (std::vector<std::pair<unsigned long, int>>{{0xC000, 0x2000}, {0xE000, 0x2000},
								       {0x10000, 0x10000}}));
	EXPECT_EQ(cfi_varsize_frob(mtd, record, 0x1000, 0x2000, nullptr), -EINVAL) << "a start inside a block";
	// The end, 0x18000, falls halfway through the 64 KiB block that starts at 0x10000.
	EXPECT_EQ(cfi_varsize_frob(mtd, record, 0x10000, 0x8000, nullptr), -EINVAL) << "an end inside a block";
	// The regions live on this test's stack, so they are detached before the device is torn down.
	mtd->numeraseregions = 0;
	mtd->erase_regions = nullptr;
	destroy(mtd, &map);
}

// ---- physmap ----------------------------------------------------------------------------------

class Physmap : public Cfi {
protected:
	void SetUp() override
	{
		Cfi::SetUp();
		// Registering for every test is harmless here, as the fake registration only stores the
		// pointer.
		physmap_register();
		pdev = {};
		pdev.name = "physmap-flash";
		pdev.id = 0;
	}
	platform_device pdev;
	// The end is inclusive, so the bank is 0x100000 bytes, the size of the default chip.
	resource bank = {0x1FC00000, 0x1FCFFFFF, "flash", IORESOURCE_MEM, nullptr, nullptr, nullptr};
};

TEST_F(Physmap, NoPlatformDataIsRefused) { EXPECT_EQ(registered_driver->probe(&pdev), -ENODEV); }

TEST_F(Physmap, NoCommandSetFailsTheProbe)
{
	physmap_platform_data pdata = {};
	pdata.bus_width = 2;
	pdev.dev.platform_data = &pdata;
	pdev.resources = &bank;
	pdev.num_resources = 1;
	fake_mtd::module_requests.clear();
	EXPECT_EQ(registered_driver->probe(&pdev), -ENXIO);
	EXPECT_TRUE(log_has("physmap: physmap platform flash device: 00100000 at 1fc00000\n"));
	EXPECT_TRUE(log_has("physmap: map_probe failed\n"));
	// cfi_probe is registered and so is not requested itself; it finds the chip and asks for the
	// command set. The other three names have no driver, so each is requested as a module.
	EXPECT_EQ(fake_mtd::module_requests,
		  (std::vector<std::string>{"cfi_cmdset_0002", "jedec_probe", "qinfo_probe", "map_rom"}))
		<< "the default probes in turn";
}

// A registration that fails undoes the probe and reports its error.
TEST_F(Physmap, AFailedRegistrationIsReturnedAndUndone)
{
	cmdset_0002 = fake_cmdset;
	physmap_platform_data pdata = {};
	pdata.bus_width = 2;
	int exits = 0;
	// op_exit is a plain function pointer, so its lambda cannot capture the local counter and
	// reaches it through this static.
	static int *exit_count;
	exit_count = &exits;
	pdata.op_exit = [](platform_device *) { (*exit_count)++; };
	pdev.dev.platform_data = &pdata;
	pdev.resources = &bank;
	pdev.num_resources = 1;
	// device_register clears this when it uses it, so the second probe below registers normally.
	fake_mtd::fail_next_register = -ENOMEM;
	EXPECT_EQ(registered_driver->probe(&pdev), -ENODEV);
	EXPECT_EQ(exits, 1) << "the probe undone";
	EXPECT_FALSE(fake_mtd::has_device("mtd0"));

	EXPECT_EQ(registered_driver->probe(&pdev), 0);
	EXPECT_TRUE(fake_mtd::has_device("mtd0"));
	EXPECT_EQ(registered_driver->remove(&pdev), 0);
	EXPECT_FALSE(fake_mtd::has_device("mtd0"));
	// One exit came from the failed probe and one from remove; the successful probe added none.
	EXPECT_EQ(exits, 2);
}

// Whichever allocation fails, the probe leaves no MTD device behind: a
// partition list cut short by the failure is unregistered with the rest.
TEST_F(Physmap, AFailedAllocationAnywhereLeavesNoDevice)
{
	cmdset_0002 = fake_cmdset;
	physmap_platform_data pdata = {};
	pdata.bus_width = 2;
	// "boot" takes the first 0x40000 bytes, and "rest" starts where it ends and runs to the end of
	// the chip.
	const mtd_partition_spec parts[] = {{"boot", 0x40000, 0, 0, nullptr},
					    {"rest", MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr}};
	pdata.partitions = parts;
	pdata.partition_count = 2;
	pdev.dev.platform_data = &pdata;
	pdev.resources = &bank;
	pdev.num_resources = 1;
	long failing = 0;
	for (;; failing++) {
		// Ends the test if the probe keeps failing for a reason other than the injected one, where
		// the loop would otherwise never stop.
		ASSERT_LT(failing, 1000);
		fakes::fail_allocations_after(failing);
		int ret = registered_driver->probe(&pdev);
		// Injection is switched off before anything is checked, so the checks themselves can
		// allocate.
		fakes::fail_allocations_after(-1);
		if (!ret)
			break;
		EXPECT_TRUE(fake_mtd::devices().empty()) << "allocation " << failing << " failed: " << ret;
	}
	// Reached once the probe has had every allocation it needs. The partitions take the numbers
	// from mtd0 on.
	EXPECT_EQ(fake_mtd::read_attribute("mtd0", "name"), "boot\n");
	EXPECT_EQ(fake_mtd::read_attribute("mtd1", "name"), "rest\n");
	EXPECT_EQ(registered_driver->remove(&pdev), 0);
	EXPECT_TRUE(fake_mtd::devices().empty());
}

}  // namespace
}  // namespace mtdtest
