// The PCI core against a configuration space of the emulator's bus model:
// presence and retry answers, BAR and bridge-window sizing, capability
// walks, bus numbering, interrupt pins, windows left unused, an allocation
// failure during assignment, and the "pci=" option.
#include "fake_pci_env.h"

#include "fakes.h"

namespace quarn {
// The string is passed as writable memory, which is why the tests below hand over a char array and
// not a literal.
int pci_setup(char *str);
}

namespace {

using namespace quarn;
using sim::PciHeaderFunction;
using Bar = PciHeaderFunction::Bar;

// The class 0xff0000 is neither the host bridge's 0x060000 nor a bridge's 0x060400, the two
// classes the header fix-up test sets by hand. A pin of 0 means the function has no interrupt pin.
PciHeaderFunction::Ids ids(u16 vendor, u16 device, u8 pin = 0)
{
	PciHeaderFunction::Ids i;
	i.vendor = vendor;
	i.device = device;
	i.class_code = 0xff0000;
	i.pin = pin;
	return i;
}

// A function whose 256 bytes are plain registers, for headers no real
// device has.
struct RawFunction : sim::PciFunction {
	u8 cfg[256] = {};
	const char *name() const override { return "raw"; }
	// Puts four bytes together little-endian: 34 12 78 56 from offset 0 read as 0x56781234. reg
	// can be at most 0xfc, or cfg[reg + 3] would lie outside the array. The top byte is widened to
	// u32 first, because a plain u8 is promoted to int and a shift by 24 could run into its sign
	// bit.
	u32 config_read(u32 reg) override { return cfg[reg] | cfg[reg + 1] << 8 | cfg[reg + 2] << 16 | u32(cfg[reg + 3]) << 24; }
	void config_write(u32 reg, u32 value) override
	{
		// A dword write at offset 4 carries the status along with the command, so letting it
		// through could wipe the capability-list bit a test put in cfg[6].
		if (reg >= 0x10)  // ids, command and class stay as built
			for (int i = 0; i < 4; i++)
				cfg[reg + i] = u8(value >> (8 * i));
	}
};

// Gives each test an empty bus, an empty log and cleared core flags. The test adds its functions
// first and then calls host.scan(), since the core finds devices during the scan.
struct PciCore : ::testing::Test {
	fake_pci::host host;
	void SetUp() override
	{
		fake_pci::reset_bus();
		fakes::clear_kernel_log();
		pci_core_flags = 0;
	}
	void TearDown() override
	{
		// Lifted before the removal, so that a test cut short by an ASSERT does not leave failing
		// allocations behind for it or for the next test.
		fakes::fail_allocations_after(-1);
		// Runs for tests that did not scan as well, so remove() has to accept a host without a
		// bus.
		host.remove();
	}
	static bool logged(const std::string &text) { return fakes::kernel_log().find(text) != std::string::npos; }
};

// A bus without a host bridge for the accessors alone.
pci_bus bare_bus()
{
	// Zeroing leaves the bus number at 0, so accesses through this bus are counted under bus 0,
	// where the tests look them up.
	pci_bus b{};
	b.config_ops = &fake_pci::ops;
	return b;
}

// The ids are tried with a retry time of 60000 ms, so a value wrongly taken for the retry id would
// show up as sleeps and further reads. The half-filled ids 0x0000ffff and 0xffff0000 count as
// absent too.
TEST_F(PciCore, VendorIdValuesThatMeanNoDevice)
{
	struct Case {
		u32 id;
		bool present;
	} cases[] = {{0xffffffff, false}, {0x00000000, false}, {0x0000ffff, false}, {0xffff0000, false},
		     {0x31061106, true}};
	pci_bus bus = bare_bus();
	for (const Case &c : cases) {
		fake_pci::reset_bus();
		auto raw = std::make_unique<RawFunction>();
		// Stores the id low byte first: 0x31061106 becomes 06 11 06 31, that is vendor 0x1106 and
		// device 0x3106.
		for (int i = 0; i < 4; i++)
			raw->cfg[i] = u8(c.id >> (8 * i));
		fake_pci::add("3", std::move(raw));
		u32 l = 0;
		EXPECT_EQ(c.present, pci_bus_read_dev_vendor_id(&bus, PCI_DEVFN(3, 0), &l, 60000)) << std::hex << c.id;
		EXPECT_EQ(1, fake_pci::reads(0, PCI_DEVFN(3, 0), 0)) << "one read of " << std::hex << c.id;
		EXPECT_TRUE(fake_pci::sleeps().empty());
	}
}

TEST_F(PciCore, TheRetryIdIsReadAgainAfterDoublingSleepsOutsideTheLock)
{
	pci_bus bus = bare_bus();
	sim::GenericPciFunction *f = fake_pci::add_function("3", ids(0x10ec, 0x8139));
	// The first three reads return the retry id and the fourth the real one, hence three sleeps
	// and four reads.
	f->set_retry_reads(3);
	u32 l = 0;
	EXPECT_TRUE(pci_bus_read_dev_vendor_id(&bus, PCI_DEVFN(3, 0), &l, 60000));
	// The device id is the upper half of the dword and the vendor id the lower.
	EXPECT_EQ(0x813910ecu, l);
	EXPECT_EQ((std::vector<unsigned int>{1, 2, 4}), fake_pci::sleeps());
	EXPECT_EQ(4, fake_pci::reads(0, PCI_DEVFN(3, 0), 0)) << "one configuration read per answer";
	EXPECT_FALSE(fake_pci::slept_with_irqs_off()) << "no sleep inside the configuration lock";

	// One that never stops asking: 1, 2, 4 ... 32768 ms, then given up.
	fake_pci::reset_bus();
	// 1000 is far more than the reads the core makes before it gives up, so the function looks as
	// if it would ask for ever.
	fake_pci::add_function("3", ids(0x10ec, 0x8139))->set_retry_reads(1000);
	EXPECT_FALSE(pci_bus_read_dev_vendor_id(&bus, PCI_DEVFN(3, 0), &l, 60000));
	std::vector<unsigned int> want;
	// Sixteen delays, 65535 ms in all. The next one would be 65536 ms, above the limit of 60000.
	for (unsigned int d = 1; d <= 32768; d *= 2)
		want.push_back(d);
	EXPECT_EQ(want, fake_pci::sleeps());
	EXPECT_TRUE(logged("pci 0000:00:03.0: not responding\n")) << fakes::kernel_log();

	// Without a retry time the retry id is an answer of no device.
	fake_pci::reset_bus();
	fake_pci::add_function("3", ids(0x10ec, 0x8139))->set_retry_reads(1);
	EXPECT_FALSE(pci_bus_read_dev_vendor_id(&bus, PCI_DEVFN(3, 0), &l, 0));
	EXPECT_TRUE(fake_pci::sleeps().empty());
}

TEST_F(PciCore, MisalignedBusAccessIsRefusedBeforeTheHardware)
{
	pci_bus bus = bare_bus();
	fake_pci::add_function("3", ids(0x10ec, 0x8139));
	// The patterns show that a refused read leaves the caller's variable untouched. Offset 2 is no
	// multiple of 4 for the dword, and offset 1 is odd for the word.
	u32 v = 0x5a5a5a5a;
	u16 w = 0x5a5a;
	EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_bus_read_config_dword(&bus, PCI_DEVFN(3, 0), 0x02, &v));
	EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_bus_read_config_word(&bus, PCI_DEVFN(3, 0), 0x01, &w));
	EXPECT_EQ(0x5a5a5a5au, v);
	EXPECT_EQ(0x5a5a, w);
	EXPECT_EQ(0, fake_pci::total_reads());
	// Offset 2 is aligned for a word and holds the upper half of the first dword, the device id.
	EXPECT_EQ(PCIBIOS_SUCCESSFUL, pci_bus_read_config_word(&bus, PCI_DEVFN(3, 0), 0x02, &w));
	EXPECT_EQ(0x8139, w);
}

// After all ones are written, a 16-byte I/O BAR reads 0xfffffff1. Without its two flag bits that
// is 0xfffffff0, and the complement plus one gives 16.
TEST_F(PciCore, AnIoBarReadingFfffFff1IsSixteenBytes)
{
	sim::GenericPciFunction *f = fake_pci::add_function("3", ids(0x10ec, 0x8139));
	f->set_bar(0, {sim::PciSpace::Io, 16});
	// A 64-bit BAR takes two slots, here 1 and 2, so the next BAR has to be set at index 3.
	f->set_bar(1, {sim::PciSpace::Mem, 0x100000, true, true});  // 64-bit prefetchable
	f->set_bar(3, {sim::PciSpace::Mem, 0x1000});
	ASSERT_NE(nullptr, host.scan());
	pci_dev *dev = fake_pci::find(0, PCI_DEVFN(3, 0));
	ASSERT_NE(nullptr, dev);
	EXPECT_EQ(16u, pci_resource_len(dev, 0));
	EXPECT_EQ(0x40101u, dev->resource[0].flags);
	EXPECT_EQ(0x100000u, pci_resource_len(dev, 1));
	// 0xc is the BAR's own low bits kept in the flags: 0x4 for a 64-bit address and 0x8 for
	// prefetchable.
	EXPECT_EQ(IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64 | IORESOURCE_SIZEALIGN | 0xc,
		  dev->resource[1].flags);
	EXPECT_EQ(0u, dev->resource[2].flags) << "the upper half of the 64-bit BAR";
	EXPECT_EQ(0x1000u, pci_resource_len(dev, 3)) << "sizing goes on after it";
}

// The first case needs 1 + 1 + 4 = 6 MiB of memory and no I/O. In the second, 0x1000 of memory is
// rounded up to the 1 MiB step of a bridge's memory window, and 0x10 + 0x800 of I/O to its 4 KiB
// step.
TEST_F(PciCore, BarsBehindABridgeAskForOneAlignedWindow)
{
	struct Case {
		std::vector<u32> mem, io;
		u32 mem_size, mem_align, io_size;
	} cases[] = {
		// Alignment sums 2 MiB at order 0, 4 MiB at order 2: ALIGN(2 MiB + 1 MiB,
		// 1 MiB) = 3 MiB < 4 MiB gives 2 MiB.
		{{0x100000, 0x100000, 0x400000}, {}, 0x600000, 0x200000, 0},
		{{0x1000}, {0x10, 0x800}, 0x100000, 0x100000, 0x1000},
	};
	for (const Case &c : cases) {
		fake_pci::reset_bus();
		fake_pci::add_bridge("9");
		sim::GenericPciFunction *f = fake_pci::add_function("9/0", ids(0x1234, 1));
		// Counts on through both loops, so the I/O BARs follow the memory BARs: the second case
		// has memory in BAR 0 and I/O in BARs 1 and 2.
		int bar = 0;
		for (u32 size : c.mem)
			f->set_bar(bar++, {sim::PciSpace::Mem, size});
		for (u32 size : c.io)
			f->set_bar(bar++, {sim::PciSpace::Io, size});
		ASSERT_NE(nullptr, host.scan());
		pci_bus_size_bridges(host.bus);
		pci_dev *bridge = fake_pci::find(0, PCI_DEVFN(9, 0));
		const resource &mem = bridge->resource[PCI_BRIDGE_RESOURCES + 1];
		EXPECT_EQ(c.mem_align, mem.start) << "a request holds its alignment in start";
		EXPECT_EQ(c.mem_size, mem.end - mem.start + 1);
		EXPECT_TRUE(mem.flags & IORESOURCE_STARTALIGN);
		const resource &io = bridge->resource[PCI_BRIDGE_RESOURCES];
		// Where no I/O is expected the flags are compared with 0 in place of a size, since a
		// window that is not wanted is marked by empty flags.
		EXPECT_EQ(c.io_size, c.io_size ? io.end - io.start + 1 : io.flags) << "I/O window";
		// The same host is scanned again in the next round, so its bus has to be taken down first.
		host.remove();
	}
}

TEST_F(PciCore, ASelfPointingCapabilityListEndsAfterFortyEightSteps)
{
	auto raw = std::make_unique<RawFunction>();
	// The ids are little-endian: vendor 0x1234, device 0x5678.
	raw->cfg[0] = 0x34, raw->cfg[1] = 0x12, raw->cfg[2] = 0x78, raw->cfg[3] = 0x56;
	raw->cfg[6] = 0x10;  // status: a capability list
	// The base class, the top byte of the 0xff0000 that ids() gives other functions.
	raw->cfg[0x0B] = 0xff;
	raw->cfg[0x34] = 0x40;
	raw->cfg[0x40] = PCI_CAP_ID_MSI, raw->cfg[0x41] = 0x40;  // next: itself
	fake_pci::add("3", std::move(raw));
	ASSERT_NE(nullptr, host.scan());
	pci_dev *dev = fake_pci::find(0, PCI_DEVFN(3, 0));
	ASSERT_NE(nullptr, dev);
	// The scan may have walked the list already, so the reads are counted from here.
	int before = fake_pci::reads(0, PCI_DEVFN(3, 0), 0x40);
	EXPECT_EQ(0, pci_find_capability(dev, PCI_CAP_ID_EXP));
	// One read for each step. 48 is also the number of dwords from 0x40 to 0xff, so a proper list
	// that fills the space after the header still fits.
	EXPECT_EQ(48, fake_pci::reads(0, PCI_DEVFN(3, 0), 0x40) - before);
	// Found at the first step, before the loop matters.
	EXPECT_EQ(0x40, pci_find_capability(dev, PCI_CAP_ID_MSI));
}

// Bus 1 is behind device 9 and bus 2 behind the bridge nested in it; only then does device 10 get
// bus 3. Going across bus 0 first would have given device 10 bus 2.
TEST_F(PciCore, TwoBridgesOnBusZeroAreNumberedDepthFirst)
{
	fake_pci::add_bridge("9");
	fake_pci::add_bridge("9/1");
	fake_pci::add_function("9/1/0", ids(0x1234, 2));
	fake_pci::add_bridge("10");
	fake_pci::add_function("10/0", ids(0x1234, 3));
	ASSERT_NE(nullptr, host.scan());
	struct Case {
		int bus;
		unsigned int bridge_bus, bridge_dev_fn;
		u32 subordinate;
	} cases[] = {
		{1, 0, PCI_DEVFN(9, 0), 2},
		{2, 1, PCI_DEVFN(1, 0), 2},
		{3, 0, PCI_DEVFN(10, 0), 3},  // the first bridge's highest number + 1
	};
	for (const Case &c : cases) {
		pci_bus *b = pci_find_bus(0, c.bus);
		ASSERT_NE(nullptr, b) << c.bus;
		EXPECT_EQ(fake_pci::find(c.bridge_bus, c.bridge_dev_fn), b->bridge_dev) << c.bus;
		// The end of the bus range is the highest number below the bridge: 2 for bus 1, because
		// the nested bridge's bus counts too.
		EXPECT_EQ(c.subordinate, b->busn_res.end) << c.bus;
	}
	EXPECT_NE(nullptr, fake_pci::find(2, PCI_DEVFN(0, 0)));
}

TEST_F(PciCore, InterruptPinsAreSwizzledUpToTheRootBus)
{
	fake_pci::add_bridge("9");
	fake_pci::add_function("9/2", ids(0x1234, 1, 1));
	fake_pci::add_function("3", ids(0x1234, 2, 7));	 // an impossible pin
	fake_pci::add_function("4", ids(0x1234, 3, 0));
	ASSERT_NE(nullptr, host.scan());
	// Static, so that the callback below can reach it without a capture; it is cleared because
	// statics outlive a run of the test.
	static std::vector<std::pair<int, int>> mapped;
	mapped.clear();
	// The callback gets the slot on bus 0 and the swizzled pin. For device 2 with pin 1 behind the
	// bridge the pin is (1 - 1 + 2) % 4 + 1 = 3 and the slot is the bridge's, 9, so the line is
	// 109.
	pci_fixup_irqs(pci_common_swizzle, [](const pci_dev *, u8 slot, u8 pin) {
		mapped.push_back({slot, pin});
		return 100 + slot;
	});
	EXPECT_EQ(109u, fake_pci::find(1, PCI_DEVFN(2, 0))->irq);
	EXPECT_EQ(103u, fake_pci::find(0, PCI_DEVFN(3, 0))->irq);
	EXPECT_EQ(0u, fake_pci::find(0, PCI_DEVFN(4, 0))->irq) << "no pin, no line";
	auto has = [&](int slot, int pin) {
		return std::find(mapped.begin(), mapped.end(), std::pair<int, int>{slot, pin}) != mapped.end();
	};
	EXPECT_TRUE(has(9, 3)) << "INTA of device 2 behind the bridge is INTC at slot 9";
	EXPECT_TRUE(has(3, 1)) << "pin 7 is taken as INTA";
	// The line also has to reach the device's own register, not just dev->irq.
	u8 line;
	pci_read_config_byte(fake_pci::find(1, PCI_DEVFN(2, 0)), PCI_INTERRUPT_LINE, &line);
	EXPECT_EQ(109, line);
}

TEST_F(PciCore, AnUnusedBridgeWindowIsDisabled)
{
	// Nothing behind the bridge; its I/O window still holds an address
	// (of no size) from before, its memory window none.
	fake_pci::add_bridge("9");
	ASSERT_NE(nullptr, host.scan());
	pci_dev *bridge = fake_pci::find(0, PCI_DEVFN(9, 0));
	resource &io = bridge->resource[PCI_BRIDGE_RESOURCES];
	// Set after the scan and before the sizing, which is the step that drops unused windows.
	io.start = io.end = 0x18801000;
	io.flags = IORESOURCE_IO;
	pci_bus_size_bridges(host.bus);
	EXPECT_TRUE(logged("pci 0000:00:09.0: disabling bridge window [io  0x18801000] to [bus 01] (unused)"))
		<< fakes::kernel_log();
	EXPECT_FALSE(logged("disabling bridge window [mem")) << "a window without an address goes quietly";
	EXPECT_EQ(0u, io.flags);
	EXPECT_EQ(0u, bridge->resource[PCI_BRIDGE_RESOURCES + 1].flags);
}

TEST_F(PciCore, AWindowReadFromTheBridgeKeepsItsSize)
{
	// Probe-only: the windows are read as the bridge has them (its reset
	// values open all three at 0); sizing never shrinks one.
	pci_core_flags = PCI_PROBE_ONLY;
	fake_pci::add_bridge("9");
	ASSERT_NE(nullptr, host.scan());
	pci_bus_size_bridges(host.bus);
	pci_dev *bridge = fake_pci::find(0, PCI_DEVFN(9, 0));
	// Base and limit both 0 still mean an open window, as the limit covers its whole last step: 0
	// to 0xfff for I/O and 0 to 0xfffff for memory.
	EXPECT_EQ(0x1000u, resource_size(&bridge->resource[PCI_BRIDGE_RESOURCES]));
	EXPECT_EQ(0x100000u, resource_size(&bridge->resource[PCI_BRIDGE_RESOURCES + 1]));
	EXPECT_FALSE(logged("disabling bridge window"));
}

TEST_F(PciCore, NoMemoryWhileSortingLeavesTheBarForALaterAssignment)
{
	fake_pci::add_function("3", ids(0x1234, 1))->set_bar(0, {sim::PciSpace::Mem, 0x1000});
	ASSERT_NE(nullptr, host.scan());
	pci_dev *dev = fake_pci::find(0, PCI_DEVFN(3, 0));
	// 0 makes the very next allocation fail, and -1 below ends that before the checks run.
	fakes::fail_allocations_after(0);
	pci_bus_assign_resources(host.bus);
	fakes::fail_allocations_after(-1);
	EXPECT_TRUE(logged("pdev_sort_resources(): kmalloc() failed!")) << fakes::kernel_log();
	// A reference to the live resource, so the checks after the second assignment see the new
	// values.
	const resource &bar = dev->resource[0];
	EXPECT_TRUE(bar.flags & IORESOURCE_UNSET) << "unassigned, no panic";
	EXPECT_EQ(nullptr, bar.parent);
	// The size of 0x1000 survives the failure; without it the later assignment could not place the
	// BAR.
	EXPECT_EQ(0xfffu, bar.end - bar.start);

	pci_assign_unassigned_bus_resources(host.bus);  // what a rescan does
	EXPECT_NE(nullptr, bar.parent);
	EXPECT_FALSE(bar.flags & IORESOURCE_UNSET);
	// The BAR lands at the very start of the host's memory window.
	EXPECT_TRUE(logged("pci 0000:00:03.0: BAR 0: assigned [mem 0x50000000-0x50000fff]")) << fakes::kernel_log();
}

// Uses no fixture, so it sets the three tunables before each case and puts them back at the end.
// The cases show that realloc is matched by its prefix while nomsi has to match in full, that an
// empty item between commas is skipped silently, and that 32M is 32 * 0x100000 = 0x2000000.
TEST(PciOption, ItemsSetTheirTunables)
{
	struct Case {
		const char *text;
		int realloc_mode, policy;
		u32 cb_mem;
		const char *unknown;
	} cases[] = {
		{"realloc=off,pcie_bus_safe", 0, PCIE_BUS_SAFE, 0x4000000, nullptr},
		{"reallocX", 2, PCIE_BUS_TUNE_OFF, 0x4000000, nullptr},
		{"realloc=on", 2, PCIE_BUS_TUNE_OFF, 0x4000000, nullptr},
		{"nomsiX", -1, PCIE_BUS_TUNE_OFF, 0x4000000, "PCI: Unknown option `nomsiX'\n"},
		{"cbmemsize=32M,,pcie_bus_perf", -1, PCIE_BUS_PERFORMANCE, 0x2000000, nullptr},
	};
	for (const Case &c : cases) {
		pci_realloc_mode = -1;
		pcie_payload_policy = PCIE_BUS_TUNE_OFF;
		pci_cardbus_mem_size = 0x4000000;
		fakes::clear_kernel_log();
		char text[64];
		strcpy(text, c.text);
		EXPECT_EQ(0, pci_setup(text));
		EXPECT_EQ(c.realloc_mode, pci_realloc_mode) << c.text;
		EXPECT_EQ(c.policy, pcie_payload_policy) << c.text;
		EXPECT_EQ(c.cb_mem, pci_cardbus_mem_size) << c.text;
		// Without an expected message the log has to stay empty, so a known item reported as
		// unknown fails as well.
		if (c.unknown)
			EXPECT_NE(std::string::npos, fakes::kernel_log().find(c.unknown)) << fakes::kernel_log();
		else
			EXPECT_EQ("", fakes::kernel_log()) << c.text;
	}
	pci_realloc_mode = -1;
	pcie_payload_policy = PCIE_BUS_TUNE_OFF;
	pci_cardbus_mem_size = 0x4000000;
}

}  // namespace

namespace {

TEST_F(PciCore, HeaderFixUpsAndAClassThatDoesNotMatchItsHeader)
{
	PciHeaderFunction::Ids host_bridge = ids(0x1234, 0x0600);
	host_bridge.class_code = 0x060000;
	fake_pci::add_function("2", host_bridge)->set_bar(0, {sim::PciSpace::Mem, 0x1000});
	fake_pci::add_function("3", ids(0x1b4b, 0x9230));
	// Function 1 carries the same ids as function 0, so the fix-up has to tell them apart by
	// function number.
	fake_pci::add_function("3.1", ids(0x1b4b, 0x9230));
	PciHeaderFunction::Ids odd = ids(0x1234, 0x0604);
	odd.class_code = 0x060400;  // a bridge's class in a type-0 header
	// The BAR is there to show that it is skipped: with a good class its resource would have
	// flags.
	fake_pci::add_function("4", odd)->set_bar(0, {sim::PciSpace::Mem, 0x1000});
	ASSERT_NE(nullptr, host.scan());

	pci_dev *hb = fake_pci::find(0, PCI_DEVFN(2, 0));
	EXPECT_TRUE(hb->decode_always_on) << "a host bridge is never switched out of decoding";
	pci_dev *f0 = fake_pci::find(0, PCI_DEVFN(3, 0)), *f1 = fake_pci::find(0, PCI_DEVFN(3, 1));
	EXPECT_TRUE(f0->device_flags & PCI_DEV_FLAGS_DMA_ALIAS_DEVFN);
	EXPECT_EQ(PCI_DEVFN(3, 1), f0->dma_alias_fn) << "function 0 aliases function 1";
	EXPECT_FALSE(f1->device_flags & PCI_DEV_FLAGS_DMA_ALIAS_DEVFN) << "function 1 already is";
	pci_dev *bad = fake_pci::find(0, PCI_DEVFN(4, 0));
	EXPECT_EQ(0u, bad->class_code);
	EXPECT_EQ(0u, bad->resource[0].flags) << "its BARs are not read";
	EXPECT_TRUE(logged("pci 0000:00:04.0: ignoring class 0x060400 (doesn't match header type 00)"))
		<< fakes::kernel_log();
}

// The first entry gives order 12, so 1 << 12 = 4096; the second has neither an order nor a domain.
// The 0x100-byte BARs of both grow to 0x1000, while device 5 keeps its size.
TEST_F(PciCore, TheResourceAlignmentOptionRoundsUpMemoryBars)
{
	fake_pci::add_function("2", ids(0x1234, 1))->set_bar(0, {sim::PciSpace::Mem, 0x100});
	// Function 0 has to exist, or a scan would not look for function 1 of the device.
	fake_pci::add_function("3", ids(0x1234, 2));
	fake_pci::add_function("3.1", ids(0x1234, 2))->set_bar(0, {sim::PciSpace::Mem, 0x100});
	fake_pci::add_function("5", ids(0x1234, 3))->set_bar(0, {sim::PciSpace::Mem, 0x100});
	char option[] = "resource_alignment=12@0000:00:02.0;00:03.1";
	// Set before the scan, because the sizes checked below are those the scan leaves.
	pci_setup(option);
	ASSERT_NE(nullptr, host.scan());
	EXPECT_EQ(4096u, resource_size(&fake_pci::find(0, PCI_DEVFN(2, 0))->resource[0])) << "order 12";
	EXPECT_EQ(4096u, resource_size(&fake_pci::find(0, PCI_DEVFN(3, 1))->resource[0])) << "the default";
	EXPECT_EQ(0x100u, resource_size(&fake_pci::find(0, PCI_DEVFN(5, 0))->resource[0])) << "not named";
	EXPECT_TRUE(logged("pci 0000:00:02.0: Rounding up size of resource #0 to 0x1000.")) << fakes::kernel_log();
	// The option is global and would otherwise carry over into later tests.
	char clear[] = "resource_alignment=";
	pci_setup(clear);
}

TEST_F(PciCore, AnAlignmentOrderThatIsNoShiftOfThirtyTwoBitsIsRefused)
{
	fake_pci::add_function("2", ids(0x1234, 1))->set_bar(0, {sim::PciSpace::Mem, 0x100});
	// An order of 40 would shift a 32-bit value by more than its width, which C++ leaves
	// undefined.
	char option[] = "resource_alignment=40@0000:00:02.0";
	pci_setup(option);
	ASSERT_NE(nullptr, host.scan());
	EXPECT_TRUE(logged("PCI: Can't parse resource_alignment parameter: 40@0000:00:02.0")) << fakes::kernel_log();
	EXPECT_FALSE(logged("Disabling memory decoding")) << "the function is left alone";
	char clear[] = "resource_alignment=";
	pci_setup(clear);
}

TEST_F(PciCore, PciExpressRegistersOfAConventionalFunctionReadZero)
{
	fake_pci::add_function("3", ids(0x1234, 1));
	ASSERT_NE(nullptr, host.scan());
	pci_dev *dev = fake_pci::find(0, PCI_DEVFN(3, 0));
	// Starting from all ones shows that the zeros come from the calls, on the error path too.
	u16 w = 0xffff;
	u32 d = 0xffffffff;
	EXPECT_EQ(0, pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &w));
	EXPECT_EQ(0, w);
	// The link status sits at offset 0x12, fit for a word but not for a dword.
	EXPECT_EQ(-EINVAL, pcie_capability_read_dword(dev, PCI_EXP_LNKSTA, &d)) << "misaligned";
	EXPECT_EQ(0u, d);
	EXPECT_EQ(0, pcie_capability_write_word(dev, PCI_EXP_DEVCTL, 0x1234)) << "writes do nothing";
	// Extended capabilities start at offset 0x100, beyond the space this function has.
	EXPECT_EQ(0, pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) << "256 bytes of configuration space";
}

}  // namespace
