// The PCI core on the real start-up with the bus of topology.txt: the
// init thread runs its boot phase (the bridge set-up, the scan,
// assignment and binding), then these checks instead of a first program:
// the boot log, bus numbers behind two bridges, interrupt lines and
// delivery, binding by id, override and odd probe results, the uevent
// variables, the I/O accessors and managed mappings, faulty functions,
// and the removal of a bridge with everything below it.
#include "console.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "io.h"
#include "pci.h"
#include "printk.h"
#include "string.h"
#include "syslog.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "../../../boot/start.h"
#include "../sched/test_tasks.h"
#include "pci_test_drivers.h"

using namespace quarn;
using namespace quarn::selftest;

// The linker's --wrap option sends calls of syscall_access here. The name after __wrap_ is the
// mangled one, which encodes the parameter types, so changing them there means changing this name
// too.
extern "C" long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(user_ptr<const char>, int)
{
	return 0;  // the first program is "there": no root is mounted
}

namespace {

// Lets kernel buffers be passed to system call functions that take user pointers. It relies on the
// raised address limit that mount_sysfs sets, so mount_sysfs has to run before the other helpers.
template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

// ---- The kernel log --------------------------------------------------------------------

char log_text[96 * 1024];

// Takes a snapshot of the log. logged() searches this copy, so messages printed later are found
// only after another read_log().
void read_log()
{
	int n = syslog_do_action(SYSLOG_ACTION_READ_ALL, uptr(log_text), sizeof(log_text) - 1, false);
	log_text[n > 0 ? n : 0] = 0;
}

// Prints the text it misses, because the caller's check reports just one result for several
// messages.
bool logged(const char *text)
{
	if (strstr(log_text, text))
		return true;
	printk("  not in the log: \"%s\"\n", text);
	return false;
}

// ---- sysfs through the VFS -------------------------------------------------------------

void mount_sysfs()
{
	task_struct *t = get_current();
	// The limit stays raised for the rest of the run, since every later file access passes kernel
	// addresses.
	set_addr_limit(KERNEL_ADDR_LIMIT);
	vfs_mount *mnt = vfs_kern_mount(get_fs_type("sysfs"), 0, "sysfs", nullptr);
	check(!IS_ERR(mnt), "sysfs mounts", 0, PTR_ERR(mnt));
	vfs_path root = {mnt, mnt->mnt_root};
	// sysfs becomes the thread's root directory, which is why the paths below start with /bus/pci
	// and not /sys/bus/pci.
	fs_root_set(t->fs, &root);
	fs_cwd_set(t->fs, &root);
}

// Holds what read_file read last; the next call overwrites it.
char text[2048];

long read_file(const char *path)
{
	// Emptied before the open, so that after a failure a comparison cannot match the previous
	// file's contents.
	text[0] = 0;
	long fd = syscall_open(uptr(path), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	// A single read is enough for the short attributes read here. The byte held back takes the
	// terminator.
	long n = syscall_read(static_cast<unsigned int>(fd), uptr(text), sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	sys_close(static_cast<unsigned int>(fd));
	return n;
}

long write_file(const char *path, const char *value)
{
	long fd = syscall_open(uptr(path), O_WRONLY, 0);
	if (fd < 0)
		return fd;
	// The value goes out in one call without its terminator, so the result of a full write equals
	// strlen(value).
	long n = syscall_write(static_cast<unsigned int>(fd), uptr(value), strlen(value));
	sys_close(static_cast<unsigned int>(fd));
	return n;
}

// Returns the function with a reference that the caller gives back with pci_dev_put, or null if
// there is none. Slots are given in decimal here but appear in hexadecimal in names: slot 16 is
// 0000:00:10.0.
pci_dev *device_at(unsigned int bus, unsigned int slot, unsigned int fn = 0)
{
	return pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, fn));
}

// ---- Checks -----------------------------------------------------------------------------

void test_boot_log()
{
	read_log();
	// Some entries stop in the middle of an address, such as "0x188": the search is for part of a
	// line, and the rest depends on the assignment.
	const char *lines[] = {
		"PCI: Initializing PCI",
		"PCI host bridge to bus 0000:00",
		"pci_bus 0000:00: root bus resource [mem 0x50000000-0x5fffffff]",
		"pci_bus 0000:00: root bus resource [io  0x18800000-0x188fffff]",
		"pci_bus 0000:00: root bus resource [bus 00-ff]",
		"pci 0000:00:03.0: BAR 0: assigned [io  0x188",
		"pci 0000:00:09.0: BAR 8: assigned [mem 0x50",
		"pci 0000:00:09.0: PCI bridge to [bus 01-02]",
		"pci 0000:01:01.0: PCI bridge to [bus 02]",
		"pci 0000:00:0a.0: PCI bridge to [bus 03]",
		"pci 0000:00:0a.0:   bridge window [io  0x188",
		"pci 0000:00:10.0: BAR 0: error updating (0x50",
		"pci 0000:00:11.0: [Firmware Bug]: reg 0x10: invalid BAR (can't size)",
	};
	bool all = true;
	// logged() stands on the left of && so that it runs for every line and prints each missing
	// one, even after a first failure.
	for (const char *line : lines)
		all = logged(line) && all;
	check(all, "the scan's messages", 1, all);

	// I/O ranges keep to the first 0x100 bytes of each 0x400 block: the
	// second 256-byte BAR is moved from 0x...100 up to 0x...400.
	pci_dev *dev = device_at(0, 8);
	// Bits 8 and 9 of such an address must be 0. 0x18801100 has bit 8 set, and the next multiple
	// of 0x100 with both clear is 0x18801400.
	CHECK_EQ(0x18801400u, dev ? dev->resource[0].start : 0u, "00:08.0's I/O BAR after 00:03.0's");
	pci_dev_put(dev);
}

void test_numbering()
{
	// The subordinate number is the highest bus reachable through the bridge, so the first bridge,
	// leading to buses 1 and 2, has 2.
	struct {
		int bus;
		const char *bridge;
		int subordinate;
	} cases[] = {
		{1, "0000:00:09.0", 2},	 // behind the first bridge, with one more below
		{2, "0000:01:01.0", 2},
		{3, "0000:00:0a.0", 3},	 // the second bridge: the first's highest + 1
	};
	for (auto c : cases) {
		pci_bus *bus = pci_find_bus(0, c.bus);
		// The tests run from left to right, so a missing bus or bridge gives a failed check and
		// not a null access.
		bool ok = bus && bus->bridge_dev && strcmp(pci_name(bus->bridge_dev), c.bridge) == 0 &&
			  static_cast<int>(bus->busn_res.end) == c.subordinate;
		check(ok, c.bridge, c.subordinate, bus ? static_cast<long>(bus->busn_res.end) : -1);
	}
	pci_dev *leaf = device_at(2, 0);
	// Finding it needs both bridges to forward configuration accesses for bus 2.
	check(leaf && leaf->vendor == 0x1234 && leaf->device == 0x0002, "02:00.0 found through two bridges", 1,
	      leaf != nullptr);
	pci_dev_put(leaf);
	check(!device_at(0, 0), "nothing at 00:00.0", 0, 0);
	pci_dev *retried = device_at(0, 13);
	check(retried != nullptr, "a function answering the retry id three times is found", 1, retried != nullptr);
	pci_dev_put(retried);
}

void test_interrupt_lines()
{
	struct {
		unsigned int bus, slot, irq;
	} cases[] = {{0, 8, 142}, {0, 3, 140}, {1, 0, 140}, {2, 0, 140}, {0, 14, 0}};
	for (auto c : cases) {
		pci_dev *dev = device_at(c.bus, c.slot);
		u8 line = 0;
		if (dev)
			pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
		// The register is 8 bits wide, so it is compared with the low byte of the irq: 142 is
		// 0x8e. The number the kernel keeps and the one written to the device must agree.
		check(dev && dev->irq == c.irq && line == (c.irq & 0xff), dev ? pci_name(dev) : "device", c.irq,
		      dev ? static_cast<long>(dev->irq) : -1);
		pci_dev_put(dev);
	}
}

void test_binding()
{
	pci_dev *dev = device_at(0, 8);
	check(dev && dev->driver == &pci_test::pcitest_driver, "1106:3106 is bound to pcitest by its id", 1,
	      dev && dev->driver);
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// The low three bits are I/O decoding (1), memory decoding (2) and bus master (4), together 7.
	CHECK_EQ(7u, cmd & 7u, "enabled and bus master");

	// Its pin reaches the handler through GPIO 6.
	int before = pci_test::interrupts;
	// The counter is saved before this write, because the interrupt may arrive before the next
	// statement runs.
	iowrite32(1, pci_test::doorbell);
	// The handler changes the counter behind the loop's back, so each round loads it afresh. The
	// limit of 100 rounds keeps a lost interrupt from hanging the test.
	for (int i = 0; i < 100 && __atomic_load_n(&pci_test::interrupts, __ATOMIC_RELAXED) == before; i++)
		asm volatile("" ::: "memory");
	// Exactly one more: a line left raised by the handler would interrupt again and count further.
	CHECK_EQ(before + 1, pci_test::interrupts, "the doorbell's interrupt reaches pcitest's handler");
	CHECK_EQ(0u, ioread32(pci_test::doorbell), "and the handler lowered it");
	pci_dev_put(dev);

	// One snapshot serves both this check and the collision message below, as both were printed
	// during the boot phase.
	read_log();
	dev = device_at(0, 15);
	check(dev && dev->driver == &pci_test::one_driver && logged("Driver probe function unexpectedly returned 1"),
	      "a probe returning 1 binds, with a warning", 1, dev && dev->driver);
	pci_dev_put(dev);

	dev = device_at(0, 12);
	// The value was stored by the test driver when its probe tried to enable the function, so it
	// is examined here after the fact.
	CHECK_EQ(-EINVAL, pci_test::classless_enable_result, "enabling a function with an unassigned BAR");
	check(dev && !dev->driver && logged("PCI: Device 0000:00:0c.0 not available because of resource collisions"),
	      "fails with the collision message, unbound", 1, dev && !dev->driver);
	pci_dev_put(dev);

	dev = device_at(0, 14);
	check(dev && !dev->driver, "abcd:0006 matches no id table", 1, dev && !dev->driver);
	long n = write_file("/bus/pci/devices/0000:00:0e.0/driver_override", "pcitest_override\n");
	// 16 letters and the newline.
	CHECK_EQ(17L, n, "driver_override takes the name");
	// The function matched no driver at boot. Writing its name here makes the bus try the drivers
	// on it again, now with the override set.
	write_file("/bus/pci/drivers_probe", "0000:00:0e.0");
	check(dev && dev->driver == &pci_test::override_driver, "driver_override binds without an id", 1,
	      dev && dev->driver);
	// The driver has no table entry for this function, so its probe is handed an id that accepts
	// any vendor, and any class because the mask is 0.
	check(pci_test::override_id && pci_test::override_id->vendor == PCI_ANY_ID &&
		      pci_test::override_id->class_mask == 0,
	      "with the catch-all id", 1, pci_test::override_id != nullptr);
	read_file("/bus/pci/devices/0000:00:0e.0/driver_override");
	check(strcmp(text, "pcitest_override\n") == 0, "driver_override reads back", 0, 0);
	pci_dev_put(dev);

	// Ids added at run time.
	CHECK_EQ(-EEXIST, write_file("/bus/pci/drivers/pcitest/new_id", "1106 3106"),
		 "new_id of a pair the table matches");
	// A vendor without a device is not a complete id.
	CHECK_EQ(-EINVAL, write_file("/bus/pci/drivers/pcitest/new_id", "1106"), "new_id with one field");
	// The fields are vendor, device, the two subsystem ids, class, class mask and driver data; the
	// 7 is the driver data.
	CHECK_EQ(-EINVAL, write_file("/bus/pci/drivers/pcitest/new_id", "1234 00ff ffffffff ffffffff 0 0 7"),
		 "new_id with driver data the table does not know");
	// The pair must be new to the driver, unlike the 1106 3106 refused above. The result is the 9
	// characters written.
	CHECK_EQ(9L, write_file("/bus/pci/drivers/pcitest/new_id", "1234 00ff"), "new_id of another pair");
	CHECK_EQ(9L, write_file("/bus/pci/drivers/pcitest/remove_id", "1234 00ff"), "remove_id of it");
	// The removal before this took the entry away, so the same pair is no longer found.
	CHECK_EQ(-ENODEV, write_file("/bus/pci/drivers/pcitest/remove_id", "1234 00ff"), "and only once");
}

void test_uevent()
{
	read_file("/bus/pci/devices/0000:00:08.0/uevent");
	// Each entry ends in a newline so that a longer value does not match. PCI_CLASS prints
	// 0x020000 without its leading zero, while MODALIAS keeps two digits for each part.
	const char *vars[] = {
		"DRIVER=pcitest\n",
		"PCI_CLASS=20000\n",
		"PCI_ID=1106:3106\n",
		"PCI_SUBSYS_ID=1186:1400\n",
		"PCI_SLOT_NAME=0000:00:08.0\n",
		"MODALIAS=pci:v00001106d00003106sv00001186sd00001400bc02sc00i00\n",
	};
	bool all = true;
	for (const char *v : vars) {
		if (!strstr(text, v)) {
			printk("  uevent lacks %s", v);
			all = false;
		}
	}
	check(all, "the uevent variables of 00:08.0", 1, all);
}

void test_accessors()
{
	pci_dev *dev = device_at(0, 8);
	// A maximum length of 0 means the whole BAR.
	void *base = pci_iomap(dev, 2, 0);
	check(base != nullptr, "BAR 2 maps", 1, base != nullptr);
	iowrite8(0x12, io_reg(base, 0x10));
	iowrite8(0x34, io_reg(base, 0x11));
	// The plain accessors are little-endian: 0x12 at the lower address is the low byte, which
	// gives 0x3412. The "be" form reads the same bytes as 0x1234.
	CHECK_EQ(0x3412u, static_cast<u32>(ioread16(io_reg(base, 0x10))), "ioread16 of bytes 0x12, 0x34");
	CHECK_EQ(0x1234u, static_cast<u32>(ioread16be(io_reg(base, 0x10))), "ioread16be of the same");
	iowrite16be(0xabcd, io_reg(base, 0x20));
	CHECK_EQ(0xabu, static_cast<u32>(ioread8(io_reg(base, 0x20))), "iowrite16be stores the high byte first");
	iowrite32be(0x11223344, io_reg(base, 0x24));
	// The bytes in the device are 11 22 33 44, so the little-endian read has 0x44 on top.
	CHECK_EQ(0x44332211u, ioread32(io_reg(base, 0x24)), "iowrite32be");
	u32 words[3] = {1, 2, 3}, back[3] = {};
	// Words 1, 2 and 3 go to 0x40, 0x44 and 0x48. The repeated read stays at 0x44 and gives 2, 2,
	// 2; one that moved on would give 3 next.
	__iowrite32_copy(io_reg(base, 0x40), words, 3);
	ioread32_rep(io_reg(base, 0x44), back, 3);
	check(back[0] == 2 && back[1] == 2 && back[2] == 2, "ioread32_rep reads one register three times", 2,
	      back[1]);
	pci_iounmap(dev, base);

	// The byte at 0x3D: model_view.sh checks the dword the bridge writes.
	pci_write_config_byte(dev, PCI_INTERRUPT_PIN, 0x5a);
	pci_dev_put(dev);

	// A mask naming an empty BAR undoes the BARs it mapped before.
	dev = device_at(0, 3);
	// Mask 0x5 selects BARs 0 and 2. BAR 0 succeeds first, so the failure at BAR 2 has something
	// to undo.
	CHECK_EQ(-EINVAL, pcim_iomap_regions(dev, 0x5, "pcitest"), "pcim_iomap_regions with BAR 2 empty");
	void **table = pcim_iomap_table(dev);
	check(table && !table[0], "BAR 0 is unmapped again", 0, table ? as_long(table[0]) : -1);
	// A claim still held from the failed call would make this one fail. It is released at once
	// because the next call claims BAR 0 itself.
	CHECK_EQ(0, pci_request_region(dev, 0, "pcitest"), "and released: it can be claimed");
	pci_release_region(dev, 0);
	// The pointer from pcim_iomap_table is used again below: the table belongs to the device and
	// outlives single mappings.
	CHECK_EQ(0, pcim_iomap_regions(dev, 0x3, "pcitest"), "BARs 0 and 1 map");
	check(table[0] && table[1], "into the table", 1, table[0] && table[1]);
	pcim_iounmap_regions(dev, 0x3);
	// The table has no slot for the ROM (which maps) or a bridge window.
	void *rom = pci_iomap(dev, PCI_ROM_RESOURCE, 0);
	check(rom != nullptr, "00:03.0's ROM maps", 1, 0);
	pci_iounmap(dev, rom);
	// The table's slots are for BARs 0 to 5, so the managed call refuses resource 6 although the
	// plain one above maps it.
	CHECK_EQ(0L, as_long(pcim_iomap(dev, PCI_ROM_RESOURCE, 0)), "pcim_iomap of resource 6");
	pci_dev_put(dev);
}

void test_faults()
{
	pci_dev *dev = device_at(0, 17);
	// A missing device yields 1 and fails the check, where a 0 would have passed.
	CHECK_EQ(0u, dev ? dev->resource[0].flags : 1u, "a BAR that cannot be sized is not used");
	pci_dev_put(dev);
	dev = device_at(0, 16);
	u32 bar = 0;
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar);
	// The address lies outside the bridge's window of 0x50000000 to 0x5fffffff: the assigned
	// address did not stick, as the "error updating" line in the boot log says.
	CHECK_EQ(0x40000000u, bar, "a BAR that ignores its address keeps its own");
	pci_dev_put(dev);
}

// ROMs are mapped with the size of their images; decoding is switched off
// again on unmapping unless the ROM was enabled to stay.
void test_rom()
{
	// The third ROM has no valid image. It still maps, but with size 0.
	struct {
		unsigned int slot;
		size_t size;
	} cases[] = {{18, 32768}, {19, 32768}, {3, 0}};
	for (auto c : cases) {
		pci_dev *dev = device_at(0, c.slot);
		// A ROM answers only while the function's memory decoding is on as well as the ROM's own
		// enable bit.
		pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_MEMORY);
		// Starts at a value that no case expects, so a call that leaves it untouched is noticed.
		size_t size = 1;
		void *rom = pci_map_rom(dev, &size);
		check(rom && size == c.size, pci_name(dev), static_cast<long>(c.size), static_cast<long>(size));
		u32 bar = 0;
		pci_read_config_dword(dev, PCI_ROM_ADDRESS, &bar);
		CHECK_EQ(1u, bar & PCI_ROM_ADDRESS_ENABLE, "decoding is on while mapped");
		// With size 0 there is no image whose signature could be read. The bytes 55 aa read as
		// 0xaa55 in little-endian order.
		if (c.size)
			CHECK_EQ(0xaa55u, static_cast<u32>(ioread16(rom)), "the image's signature");
		pci_unmap_rom(dev, rom);
		pci_read_config_dword(dev, PCI_ROM_ADDRESS, &bar);
		CHECK_EQ(0u, bar & PCI_ROM_ADDRESS_ENABLE, "and off after");
		pci_dev_put(dev);
	}
	read_log();
	check(logged("pci 0000:00:03.0: Invalid ROM contents\n"), "a first byte of 0xFF is reported", 1, 0);

	pci_dev *dev = device_at(0, 18);
	// This flag marks the ROM as enabled on purpose, so unmapping must leave the decoding bit
	// alone.
	dev->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_ENABLE;
	size_t size;
	pci_unmap_rom(dev, pci_map_rom(dev, &size));
	u32 bar = 0;
	pci_read_config_dword(dev, PCI_ROM_ADDRESS, &bar);
	CHECK_EQ(1u, bar & PCI_ROM_ADDRESS_ENABLE, "a ROM enabled to stay keeps decoding");
	// The flag is cleared and the ROM switched off again, so the function is left as it was found.
	dev->resource[PCI_ROM_RESOURCE].flags &= ~IORESOURCE_ROM_ENABLE;
	pci_disable_rom(dev);
	check(!pci_platform_rom(dev, &size), "no platform ROM", 0, 0);
	// The address is made up and its memory is not read. Physical 0x1000 is expected at
	// 0x80001000, the cached and unmapped kernel segment of MIPS.
	dev->platform_rom = 0x1000;
	dev->platform_rom_len = 0x800;
	void *copy = pci_platform_rom(dev, &size);
	check(copy == reinterpret_cast<void *>(0x80001000) && size == 0x800, "the platform's copy by physical address", 1,
	      0);
	// Cleared so that later lookups do not find the made-up copy.
	dev->platform_rom = dev->platform_rom_len = 0;
	pci_dev_put(dev);
	dev = device_at(0, 14);
	CHECK_EQ(-1, pci_enable_rom(dev), "no ROM resource");
	pci_dev_put(dev);
}

// Slots by number on bus 0: unique names, shared creation, the hot-plug
// refusal, the placeholder's address and the speed names.
void test_slots()
{
	pci_bus *bus = pci_find_bus(0, 0);
	// Each successful pci_create_slot gives a reference, even when it returns a slot that already
	// exists. The loop at the end gives them all back.
	pci_slot *a = pci_create_slot(bus, 3, "board", nullptr);
	pci_slot *b = pci_create_slot(bus, 8, "board", nullptr);
	pci_slot *c = pci_create_slot(bus, 14, "board", nullptr);
	check(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c), "three slots", 1, 0);
	check(!strcmp(pci_slot_name(a), "board") && !strcmp(pci_slot_name(b), "board-1") &&
		      !strcmp(pci_slot_name(c), "board-2"),
	      "a taken name gets -1, then -2", 1, 0);
	pci_dev *dev = device_at(0, 3);
	check(dev->slot == a, "00:03.0 is in its slot", 1, 0);
	pci_dev_put(dev);
	pci_slot *again = pci_create_slot(bus, 3, "other", nullptr);
	// An existing slot keeps its name here, since the caller brings no hot-plug record.
	check(again == a && !strcmp(pci_slot_name(a), "board"), "the same number gives the same slot", 1, 0);
	pci_hotplug_slot hp = {};
	pci_slot *renamed = pci_create_slot(bus, 3, "hotplug", &hp);
	check(renamed == a && !strcmp(pci_slot_name(a), "hotplug"), "a hot-plug driver renames it", 1, 0);
	// Set by hand to mark the slot as taken by a hot-plug driver, which the next call must then
	// refuse.
	a->hotplug = &hp;
	CHECK_EQ(-EBUSY, PTR_ERR(pci_create_slot(bus, 3, "second", &hp)), "a second hot-plug record");
	// The record is all zeros and so offers no reset operation.
	CHECK_EQ(-ENOTTY, pci_reset_slot(a), "a hot-plug record without a reset");
	// hp is a local variable, so the slot must not keep pointing to it.
	a->hotplug = nullptr;
	// Number -1 stands for no particular slot, so its address below shows just the domain and bus.
	pci_slot *ph = pci_create_slot(bus, -1, "ph", nullptr);

	read_file("/bus/pci/slots/hotplug/address");
	check(!strcmp(text, "0000:00:03\n"), "a slot's address", 0, 0);
	read_file("/bus/pci/slots/ph/address");
	check(!strcmp(text, "0000:00\n"), "a placeholder's has no device", 0, 0);
	// The field belongs to the real bus, so its value is kept and put back after the three trial
	// codes.
	u8 speed = bus->max_bus_speed;
	bus->max_bus_speed = 6;
	read_file("/bus/pci/slots/ph/max_bus_speed");
	check(!strcmp(text, "(null)\n"), "a speed code without a name", 0, 0);
	bus->max_bus_speed = 0xff;
	read_file("/bus/pci/slots/ph/max_bus_speed");
	check(!strcmp(text, "Unknown\n"), "the unknown speed", 0, 0);
	bus->max_bus_speed = 0;
	read_file("/bus/pci/slots/ph/max_bus_speed");
	check(!strcmp(text, "33 MHz PCI\n"), "33 MHz", 0, 0);
	bus->max_bus_speed = speed;

	// Every creation is destroyed once.
	pci_slot *made[] = {a, a, a, b, c, ph};
	// Slot a appears three times, for its creation, the repeated number and the renaming. The call
	// refused with -EBUSY gave no reference.
	for (pci_slot *s : made)
		pci_destroy_slot(s);
	dev = device_at(0, 3);
	// The function's pointer to its slot must be cleared too, or it would refer to a freed slot.
	check(!dev->slot && read_file("/bus/pci/slots/board-1/address") < 0, "gone with their last reference", 1, 0);
	pci_dev_put(dev);
}

// Devices as they leave the bus, in order.
char removed[8][16];
int nr_removed;

// Called by the bus for its events; deletions are the ones recorded. The name is copied because
// the device may be freed after the call, and names beyond the eighth are dropped.
int record_removal(notifier_entry *, unsigned long action, void *data)
{
	if (action == BUS_NOTIFY_DEL_DEVICE && nr_removed < 8)
		strlcpy(removed[nr_removed++], dev_name(static_cast<device *>(data)), sizeof(removed[0]));
	return 0;
}
notifier_entry removal_nb = {record_removal, nullptr, 0};

// The position in the list is the order of removal, and -1 means the device was not removed.
int removal_index(const char *name)
{
	for (int i = 0; i < nr_removed; i++)
		if (!strcmp(removed[i], name))
			return i;
	return -1;
}

void test_removal()
{
	// The notifier must be in place before the removal, or the first names would be missed.
	bus_register_notifier(&pci_bus_type, &removal_nb);
	pci_dev *bridge = device_at(0, 9);
	// The reference from device_at keeps the bridge's structure valid until pci_dev_put, though
	// the device has left the bus by then.
	pci_stop_and_remove_bus_device_locked(bridge);
	pci_dev_put(bridge);
	CHECK_EQ(4, nr_removed, "removing 00:09.0 removes the three functions below it and itself");
	int leaf = removal_index("0000:02:00.0"), inner = removal_index("0000:01:01.0");
	int fn = removal_index("0000:01:00.0"), outer = removal_index("0000:00:09.0");
	// Each function must go before the bridge above it. A missing inner or outer gives -1 and
	// fails too, since its children must have smaller indexes of at least 0. The order of 01:00.0
	// and 02:00.0 between themselves is left open.
	check(leaf >= 0 && leaf < inner && fn >= 0 && inner < outer && fn < outer, "deepest first", 1, 0);
	check(!pci_find_bus(0, 1) && !pci_find_bus(0, 2) && pci_find_bus(0, 3), "buses 1 and 2 are gone", 1, 0);
	check(!device_at(1, 0) && device_at(3, 0) != nullptr, "and their functions; bus 3 stays", 1, 0);
	bus_unregister_notifier(&pci_bus_type, &removal_nb);
}

}  // namespace

extern "C" int __wrap__ZN5quarn16init_thread_mainEPv(void *)
{
	// The boot phase does the scan and binds the drivers; its messages and the drivers' recorded
	// results are what the checks examine.
	init_thread_boot_phase();
	// Comes before the checks because they need both sysfs and the raised address limit, even for
	// reading the log.
	mount_sysfs();
	test_boot_log();
	test_numbering();
	test_interrupt_lines();
	test_binding();
	test_uevent();
	test_accessors();
	test_faults();
	test_rom();
	test_slots();
	// Must stay last, as it takes away buses 1 and 2, which the numbering and interrupt checks
	// look up.
	test_removal();
	// Ends the run without returning: no return statement follows, although the function is
	// declared to return an int.
	finish();
}
