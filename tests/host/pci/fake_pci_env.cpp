// Host stand-ins for what the PCI core calls outside itself (see
// fake_pci_env.h). Devices live in a table by name with a reference count;
// the last put runs the release the device model would run. Drivers never
// bind here: the emulator's boot tests cover binding.
#include "fake_pci_env.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <set>

#include "capability.h"
#include "cpumask.h"
#include "cred.h"
#include "device.h"
#include "fakes.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mutex.h"
#include "panic.h"
#include "printk.h"
#include "semaphore.h"
#include "slab.h"
#include "seq_file.h"
#include "vsprintf.h"
#include "wait.h"
#include "workqueue.h"

using namespace quarn;

namespace {

// The bookkeeping for one device, keyed by its address. An entry outlives device_del and goes away
// with the last reference. An order of 0 means the device was never added.
struct fake_device {
	std::string name;
	int refs = 0;
	bool added = false;
	long order = 0;  // when it was added
};

// The map is built on the first call, so it is usable whatever order static objects are
// initialised in. Indexing it with an unknown device creates an entry with no references.
std::map<const device *, fake_device> &table()
{
	static std::map<const device *, fake_device> t;
	return t;
}
// Incremented before use, so the first device added gets 1. reset_bus leaves it running.
long add_counter;

// A machine with no time, RAM or interrupts: functions here only answer
// configuration cycles.
struct no_machine : sim::SimContext {
	sim::u64 now() const override { return 0; }
	sim::EventId schedule(sim::u64, std::function<void()>) override { return 0; }
	void cancel(sim::EventId) override {}
	void set_cpu_irq(int, bool) override {}
	void stop(sim::ExitReason) override {}
	void map_device(sim::u32, sim::u32, sim::Device *) override {}
	sim::u8 *ram() override { return nullptr; }
	sim::u32 ram_size() const override { return 0; }
	void log(const std::string &) override {}
};

// The root segment's upstream: nothing but the configuration space.
struct root_port : sim::PciPort {
	no_machine context;
	// Interrupt changes go nowhere and both DMA directions report failure, so a function on this
	// segment cannot reach memory.
	void intx_changed() override {}
	bool dma_read(sim::u32, void *, sim::u32) override { return false; }
	bool dma_write(sim::u32, const void *, sim::u32) override { return false; }
	sim::SimContext &ctx() override { return context; }
};
// The segment keeps a pointer to this port. Declared first, the port is also destroyed after the
// segment.
root_port port;
std::unique_ptr<sim::PciSegment> segment;

// Keyed by bus, device/function and the exact offset asked for, so a read at 0x0e does not count
// as one at 0x0c.
std::map<std::tuple<unsigned int, unsigned int, int>, int> read_counts;
int all_reads;
std::vector<unsigned int> sleep_log;
std::vector<std::pair<delayed_work *, unsigned long>> queued_work;
std::set<mutex *> held_mutexes;
bool sleep_irqs_off;

// Runs one aligned 32-bit configuration cycle. The segment must already exist, through root or
// reset_bus. A cycle nobody answers yields all ones, which is how PCI code recognises an empty
// slot.
u32 cfg_dword(unsigned int bus, unsigned int dev_fn, int where, bool write, u32 value)
{
	u32 v = value;
	if (!segment->config(0, bus, PCI_SLOT(dev_fn), PCI_FUNC(dev_fn), static_cast<u32>(where) & 0xfc, write, &v))
		v = 0xffffffff;
	return v;
}

int fake_read(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 *value)
{
	read_counts[{bus->number, dev_fn, where}]++;
	all_reads++;
	// The wanted bytes are shifted down from their dword and masked. One byte at 0x0e reads the
	// dword at 0x0c, shifts right by 16 and keeps 0xff. Size 4 skips the mask, because shifting a
	// 32-bit one by 32 is undefined.
	u32 v = cfg_dword(bus->number, dev_fn, where, false, 0) >> (8 * (where & 3));
	*value = size == 4 ? v : v & ((1u << (8 * size)) - 1);
	return PCIBIOS_SUCCESSFUL;
}

int fake_write(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 value)
{
	// The segment takes whole dwords, so a narrow write merges into the current value: one byte at
	// 0x3d uses shift 8 and mask 0xff00. The read goes through cfg_dword directly and so stays out
	// of the read counts.
	if (size < 4) {
		u32 shift = 8 * (static_cast<u32>(where) & 3), mask = ((1u << (8 * size)) - 1) << shift;
		u32 word = cfg_dword(bus->number, dev_fn, where, false, 0);
		value = (word & ~mask) | ((value << shift) & mask);
	}
	cfg_dword(bus->number, dev_fn, where, true, value);
	return PCIBIOS_SUCCESSFUL;
}

void release(device *dev)
{
	// The entry goes first because the callback may free the device, and a later device at the
	// same address must not inherit it. The device's own release takes precedence over its
	// class's.
	table().erase(dev);
	if (dev->release)
		dev->release(dev);
	else if (dev->cls && dev->cls->dev_release)
		dev->cls->dev_release(dev);
}

void log_device_message(const char *level, const device *dev, const char *fmt, va_list args)
{
	// Longer messages are cut to 511 characters. The prefix is the bus name, or the class name for
	// a device without a bus.
	char text[512];
	vscnprintf(text, sizeof(text), fmt, args);
	const char *who = dev->bus ? dev->bus->name : dev->cls ? dev->cls->name : "";
	printk("%s%s %s: %s", level, who, dev_name(dev), text);
}

}  // namespace

namespace fake_pci {

pci_config_ops_table ops = {nullptr, fake_read, fake_write};

sim::PciSegment &root()
{
	if (!segment)
		segment = std::make_unique<sim::PciSegment>(&port);
	return *segment;
}

// Starts a test with an empty segment and cleared records. The device table is not touched, so
// devices from an earlier scan have to go through host::remove.
void reset_bus()
{
	segment = std::make_unique<sim::PciSegment>(&port);
	read_counts.clear();
	all_reads = 0;
	sleep_log.clear();
	sleep_irqs_off = false;
	queued_work.clear();
	held_mutexes.clear();
}

int reads(unsigned int bus, unsigned int dev_fn, int where) { return read_counts[{bus, dev_fn, where}]; }
int total_reads() { return all_reads; }
std::vector<unsigned int> &sleeps() { return sleep_log; }

int run_delayed_work()
{
	std::vector<std::pair<delayed_work *, unsigned long>> now;
	// The queue is emptied before anything runs. Work that queues itself again lands in the new
	// queue for the next call, and the loop's vector does not change under it. Delays are ignored.
	now.swap(queued_work);
	for (auto &[dwork, delay] : now)
		dwork->work.func(&dwork->work);
	return static_cast<int>(now.size());
}

// Makes mutex_trylock fail for this lock, as if another task held it. mutex_lock does not look at
// the set.
void hold_mutex(mutex *lock, bool held)
{
	if (held)
		held_mutexes.insert(lock);
	else
		held_mutexes.erase(lock);
}
bool slept_with_irqs_off() { return sleep_irqs_off; }

pci_bus *host::scan()
{
	// The windows enter the global resource trees before the scan, so that resources found below
	// the bus have a parent to be placed in.
	request_resource(&iomem_resource, &mem);
	request_resource(&ioport_resource, &io);
	list_link resources;
	INIT_LIST_HEAD(&resources);
	pci_add_resource(&resources, &mem);
	pci_add_resource(&resources, &io);
	pci_add_resource(&resources, &busn);
	bus = pci_scan_root_bus(nullptr, 0, &ops, &hose, &resources);
	return bus;
}

void host::remove()
{
	if (bus) {
		// Devices are stopped while the bus is still whole, then removed. Clearing bus makes a
		// second call skip this part.
		pci_stop_root_bus(bus);
		pci_remove_root_bus(bus);
		bus = nullptr;
	}
	// A resource has a parent only while it sits in a tree, so this skips a window that was never
	// requested or is already released.
	if (mem.parent)
		release_resource(&mem);
	if (io.parent)
		release_resource(&io);
}

void add(const std::string &location, std::unique_ptr<sim::PciFunction> fn)
{
	std::string error;
	if (!sim::pci_add_at(&root(), location, std::move(fn), &error))
		ADD_FAILURE() << error;
}

sim::GenericPciFunction *add_function(const std::string &location, sim::PciHeaderFunction::Ids ids)
{
	auto f = std::make_unique<sim::GenericPciFunction>(ids);
	// The raw pointer is taken before the move empties f. Ownership passes on with the move, so
	// the caller must not delete the result.
	sim::GenericPciFunction *raw = f.get();
	add(location, std::move(f));
	return raw;
}

void add_bridge(const std::string &location) { add(location, std::make_unique<sim::PciToPciBridge>(0x3388, 0x0021)); }

pci_dev *find(unsigned int bus, unsigned int dev_fn)
{
	pci_dev *dev = pci_get_domain_bus_and_slot(0, bus, dev_fn);
	// The lookup took a reference, which is dropped at once. The result is borrowed and stays
	// valid only while the bus keeps the device.
	pci_dev_put(dev);
	return dev;
}

}  // namespace fake_pci

namespace quarn {

// ---- The device model -------------------------------------------------------------------

void device_initialize(device *dev)
{
	INIT_LIST_HEAD(&dev->devres_head);
	fake_device &d = table()[dev];
	// This first reference belongs to the creator. device_add takes a second; device_del drops
	// that one and the final put_device brings the count to 0 and runs release.
	d.refs = 1;
}

int dev_set_name(device *dev, const char *fmt, ...)
{
	char name[64];
	va_list args;
	va_start(args, fmt);
	vscnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	table()[dev].name = name;
	return 0;
}

const char *dev_name(const device *dev)
{
	// Uses find instead of indexing, so asking for an unknown device's name does not create an
	// entry.
	auto it = table().find(dev);
	return it == table().end() ? "?" : it->second.name.c_str();
}

int device_add(device *dev)
{
	fake_device &d = table()[dev];
	d.added = true;
	dev->kobj.state |= KOBJ_IN_SYSFS;
	d.order = ++add_counter;
	d.refs++;
	return 0;
}

int device_register(device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

void device_del(device *dev)
{
	// bus_find_device skips the device from here on. The reference from device_add is dropped
	// last, because that put may free the device.
	table()[dev].added = false;
	dev->kobj.state &= static_cast<u8>(~KOBJ_IN_SYSFS);
	put_device(dev);
}

void device_unregister(device *dev)
{
	device_del(dev);
	put_device(dev);
}

device *get_device(device *dev)
{
	if (dev)
		table()[dev].refs++;
	return dev;
}

void put_device(device *dev)
{
	// After the put that reaches 0 the device may be gone, so a caller must not use the pointer
	// again without another reference.
	if (dev && --table()[dev].refs == 0)
		release(dev);
}

// sysfs and /proc files exist only on the board.
int device_create_file(device *, const device_attr *) { return 0; }
void device_remove_file(device *, const device_attr *) {}
bool device_remove_file_self(device *, const device_attr *) { return true; }
int device_create_bin_file(device *, const sysfs_bin_attr *) { return 0; }
void device_remove_bin_file(device *, const sysfs_bin_attr *) {}
pci_slot *pci_bus_slot_for(pci_bus *, unsigned int) { return nullptr; }
// Only bit 0 is set in both masks, so the code sees a machine with one CPU.
cpumask cpu_possible_mask = {{1}};
cpumask cpu_online_mask = {{1}};
user_namespace init_user_ns;
bool capable(int) { return true; }
bool file_ns_capable(const filp *, user_namespace *, int) { return true; }
int pci_host_mmap_uncached(pci_dev *, vm_area_struct *, int, int) { return -EINVAL; }
int pci_proc_attach_device(pci_dev *) { return 0; }
int pci_proc_detach_device(pci_dev *) { return 0; }
int pci_proc_detach_bus(pci_bus *) { return 0; }

// 0 means that no driver was bound, which is not an error.
int device_attach(device *) { return 0; }
void device_release_driver(device *) {}
int driver_attach(driver_descriptor *) { return 0; }
int driver_register(driver_descriptor *) { return 0; }
void driver_unregister(driver_descriptor *) {}
int bus_register(bus_type *) { return 0; }
int bus_create_file(bus_type *, bus_attr *) { return 0; }
int __class_register(device_class *, void *) { return 0; }
int bus_sort_breadthfirst(bus_type *, int (*)(const device *, const device *)) { return 0; }

device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data))
{
	// Devices of the bus in the order they were added, after start.
	std::vector<std::pair<long, device *>> devs;
	// The search starts strictly after start. Orders begin at 1, so 0 for a null start covers
	// every added device.
	long after = start ? table()[start].order : 0;
	for (auto &[dev, d] : table())
		if (d.added && dev->bus == bus && d.order > after)
			devs.push_back({d.order, const_cast<device *>(dev)});
	// The table iterates by address, so the candidates are sorted by their add order, which is
	// unique. The match is returned with a reference that the caller has to put.
	std::sort(devs.begin(), devs.end());
	for (auto &[order, dev] : devs)
		if (match(dev, data))
			return get_device(dev);
	return nullptr;
}

void dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	log_device_message(level, dev, fmt, args);
	va_end(args);
}

// Each use defines one variadic function that differs only in its name and level string.
#define FAKE_DEV_LEVEL(name, level)                                   \
	void name(const device *dev, const char *fmt, ...)            \
	{                                                             \
		va_list args;                                         \
		va_start(args, fmt);                                  \
		log_device_message(level, dev, fmt, args);            \
		va_end(args);                                         \
	}
FAKE_DEV_LEVEL(dev_err, KERN_ERR)
FAKE_DEV_LEVEL(dev_warn, KERN_WARNING)
FAKE_DEV_LEVEL(_dev_info, KERN_INFO)

// ---- Sleeping, locks and time -------------------------------------------------------------

void msleep(unsigned int msecs)
{
	sleep_log.push_back(msecs);
	// Sleeping with interrupts off is a bug in kernel code. The flag stays set until reset_bus, so
	// a test can check it after a whole scan.
	if (arch_irqs_disabled())
		sleep_irqs_off = true;
	// No real time passes, but jiffies moves on at 4 ms a tick, so loops that wait for a deadline
	// can end. A sleep of 100 adds 25; one below 4 adds nothing.
	jiffies = jiffies + msecs / 4;
}
unsigned long msecs_to_jiffies(unsigned int msecs) { return msecs / 4; }
void __udelay(unsigned long) {}
int _cond_resched() { return 0; }
void mutex_lock(mutex *) {}
void mutex_unlock(mutex *) {}
int mutex_lock_killable(mutex *) { return 0; }
void __mutex_init(mutex *, const char *, void *) {}
void down_read(rwsem *) {}
void up_read(rwsem *) {}
void down_write(rwsem *) {}
void up_write(rwsem *) {}
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}

// Delayed work is only recorded; a test runs it with run_delayed_work.
void init_timer_key(wheel_timer *, unsigned int, const char *, void *) {}
void delayed_work_timer_fn(unsigned long) {}
bool queue_delayed_work_on(int, workqueue *, delayed_work *dwork, unsigned long delay)
{
	// Queuing the same work twice records it twice, and the result is true both times.
	queued_work.push_back({dwork, delay});
	return true;
}
int __printk_ratelimit(const char *) { return 1; }
bool try_module_get(module *) { return true; }
void module_put(module *) {}
int mutex_trylock(mutex *lock)
{
	if (held_mutexes.count(lock))
		return 0;
	return 1;
}

[[noreturn]] void panic(const char *fmt, ...)
{
	// Reports the raw format string without its arguments. The abort is needed because a noreturn
	// function must not return.
	ADD_FAILURE() << "panic: " << fmt;
	abort();
}

void dump_stack() {}
void add_wait_queue(waitqueue_head *, waitqueue_entry *) {}
void remove_wait_queue(waitqueue_head *, waitqueue_entry *) {}
int default_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 0; }
struct file_ops;
proc_entry *proc_create_data(const char *, u16, proc_entry *, const file_ops *, void *) { return nullptr; }
unsigned long mips_io_port_base = 0xa0000000;
// /proc/iomem and /proc/ioports of the resource code: never opened here.
int seq_open(filp *, const seq_iter_ops *) { return -ENODEV; }
int seq_release(inode_cache *, filp *) { return 0; }
ssize_t seq_read(filp *, user_ptr<char>, size_t, loff_t *) { return 0; }
loff_t seq_lseek(filp *, loff_t, int) { return 0; }
int seq_printf(seq_file *, const char *, ...) { return 0; }

long driver_set_override(char **override, const char *buf, size_t count)
{
	*override = kstrndup(buf, count, GFP_KERNEL);
	return static_cast<long>(count);
}

// The result is just the physical address as a pointer. Nothing is mapped, so it must not be
// dereferenced, and __iounmap has nothing to undo.
void *__ioremap(u32 phys, unsigned long, unsigned long) { return reinterpret_cast<void *>(static_cast<uintptr_t>(phys)); }
void __iounmap(const volatile void *) {}

// ---- The architecture's side: the board's rules, without its registers -----------------------

u32 PCIBIOS_MIN_IO;
u32 PCIBIOS_MIN_MEM;

u32 pci_host_align_resource(void *data, const resource *res, u32, u32)
{
	pci_host_controller *hose = static_cast<pci_dev *>(data)->bus->host_data;
	u32 start = res->start;
	// I/O ranges may not start where bit 8 or 9 is set, since old ISA cards decode just ten
	// address bits. 0x1100 moves up to 0x1400, while 0x1080 stays. Memory starts are returned
	// unchanged.
	if ((res->flags & IORESOURCE_IO) && (start & 0x300))
		start = (start + 0x3ff) & ~0x3ffu;
	(void)hose;
	return start;
}

int pci_host_enable_device_resources(pci_dev *, int) { return 0; }
void pci_host_fixup_bus_windows(pci_bus *bus)
{
	// In probe-only mode the existing bridge windows are kept, so they are read back from the
	// bridge. A root bus has no bridge device and is skipped.
	if ((pci_core_flags & PCI_PROBE_ONLY) && bus->bridge_dev)
		pci_bridge_read_windows(bus);
}
int pci_host_reassign_all_buses() { return 1; }
// Handing the option back unchanged tells the caller that it was not consumed here.
char *pci_host_parse_arch_option(char *option) { return option; }
int pci_host_device_init_hook(pci_dev *) { return 0; }
void pci_host_bridge_header_fixup(pci_dev *) {}

}  // namespace quarn
