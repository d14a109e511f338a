// The device model on the real start-up: the init thread runs its boot
// phase (driver_core_init, every initcall, deferred probing started on
// "deferwq"), then these checks instead of a first program. sysfs is
// mounted and read as a user program would, through the VFS's
// kernel-side entry points.
#include "console.h"
#include "device.h"
#include "dmapool.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "irq.h"
#include "kdev.h"
#include "platform_device.h"
#include "printk.h"
#include "rb532.h"
#include "string.h"
#include "sysfs.h"
#include "task.h"
#include "vfs.h"
#include "vsprintf.h"
#include "workqueue.h"
#include "../../../boot/start.h"
#include "../sched/test_tasks.h"
#include "driver_selftest.h"

using namespace quarn;
using namespace quarn::selftest;

namespace quarn {
// Set at start-up according to the board; the platform test compares it with the devices that
// sysfs shows.
extern bool rb532_cf_fitted;
}

extern "C" long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(user_ptr<const char>, int)
{
	// The first program is "there": no root is mounted.
	return 0;
}

namespace dmtest {

// ---- What the log says from now on ----------------------------------------------------

char log_text[4096];
// Length of the captured text without its terminator. It stays below sizeof(log_text), so there is
// room for the final zero.
size_t log_len;

// Console callback that collects the text for logged(). Text beyond 4095 characters is dropped,
// which is why tests call log_clear() shortly before the step whose messages they look for.
void log_write(console *, const char *text, unsigned int len)
{
	for (unsigned int i = 0; i < len && log_len < sizeof(log_text) - 1; i++)
		log_text[log_len++] = text[i];
	log_text[log_len] = 0;
}

// Lacks CON_PRINTBUFFER, so registration does not replay the older log and only later messages are
// captured.
console log_console = {
	.name = "dmtest",
	.write = log_write,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = nullptr,
	.flags = CON_ENABLED,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

void log_clear()
{
	log_len = 0;
	log_text[0] = 0;
}
bool logged(const char *text) { return strstr(log_text, text) != nullptr; }

// ---- sysfs through the VFS -------------------------------------------------------------------

long read_all(const char *path, char *buf, size_t len)
{
	// The paths and buffers are kernel addresses. The calls accept them because mount_sysfs()
	// lifted the task's address limit, so that must have run first.
	long fd = syscall_open(uptr(path), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long total = 0;
	// Reads until end of file, as one read may return only a part. One byte is reserved for the
	// terminator; a full buffer turns the request into zero bytes, which ends the loop as well. An
	// error replaces the count read so far.
	for (;;) {
		long n = syscall_read(static_cast<unsigned int>(fd), uptr(buf + total),
				      len - 1 - static_cast<size_t>(total));
		if (n <= 0) {
			if (n < 0)
				total = n;
			break;
		}
		total += n;
	}
	buf[total > 0 ? total : 0] = '\0';
	sys_close(static_cast<unsigned int>(fd));
	return total;
}

// Writes the text in a single call and without its terminator. Callers compare the result with the
// length of the text: "10\n" taken whole gives 3.
long write_text(const char *path, const char *text)
{
	long fd = syscall_open(uptr(path), O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = syscall_write(static_cast<unsigned int>(fd), uptr(text), strlen(text));
	sys_close(static_cast<unsigned int>(fd));
	return n;
}

// Shared by reads(), has_line() and the direct read_all() calls. Each of them overwrites it, so it
// holds only the file read last.
char text[1024];


// Compares the whole file, newline included, and prints both texts when they differ. Callers can
// therefore pass plain zeros as the numbers of their check.
bool reads(const char *path, const char *expected)
{
	long n = read_all(path, text, sizeof(text));
	if (n < 0 || strcmp(text, expected) != 0) {
		printk("  %s reads \"%s\" (%ld), expected \"%s\"\n", path, n < 0 ? "" : text, n, expected);
		return false;
	}
	return true;
}

// A line of the file that begins with line.
bool has_line(const char *path, const char *line)
{
	if (read_all(path, text, sizeof(text)) < 0)
		return false;
	// A match must start a line and fill it, unless the searched text ends in '=', when any value
	// may follow. "MAJOR=4" does not match "MAJOR=42", while "DRIVER=" matches "DRIVER=dm-leds".
	size_t n = strlen(line);
	for (const char *p = text; (p = strstr(p, line)); p++)
		if ((p == text || p[-1] == '\n') && (p[n] == '\n' || line[n - 1] == '='))
			return true;
	return false;
}

bool holds_line(const char *path, const char *line)
{
	if (has_line(path, line))
		return true;
	printk("  %s has no line \"%s\" in \"%s\"\n", path, line, text);
	return false;
}

// With flags 0 a symbolic link in the last place is not followed, so a link counts as existing by
// itself. The reference taken by kern_path must be dropped.
bool exists(const char *path)
{
	vfs_path p;
	if (kern_path(path, 0, &p))
		return false;
	path_put(&p);
	return true;
}

// The target text of a link, or "".
const char *link_text(const char *path)
{
	// Static, so the result is valid only until the next call; compare it at once and do not keep
	// two results.
	static char buf[128];
	buf[0] = 0;
	vfs_path p;
	if (kern_path(path, 0, &p))
		return buf;
	// An existing path has to name a link here, because its inode's readlink is called directly.
	// It does not terminate the text, hence the zero written after it.
	int n = p.dentry->inode->ops->readlink(p.dentry, uptr(buf), sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	path_put(&p);
	return buf;
}

void mount_sysfs()
{
	task_struct *t = get_current();
	// Lets the system call functions take kernel buffers where they expect user pointers.
	set_addr_limit(KERNEL_ADDR_LIMIT);
	vfs_mount *mnt = vfs_kern_mount(get_fs_type("sysfs"), 0, "sysfs", nullptr);
	check(!IS_ERR(mnt), "sysfs mounts", 0, PTR_ERR(mnt));
	// sysfs becomes this task's root and working directory, so the tests write "/devices" for what
	// a user program sees as "/sys/devices".
	vfs_path root = {mnt, mnt->mnt_root};
	fs_root_set(t->fs, &root);
	fs_cwd_set(t->fs, &root);
}

}  // namespace dmtest

using namespace dmtest;

namespace {


// ---- The top directories --------------------------------------------------------------------

void test_top_directories()
{
	const char *dirs[] = {"/devices", "/dev/block", "/dev/char", "/bus", "/devices/system", "/class",
			      "/firmware", "/fs", "/bus/platform", "/bus/platform/devices", "/bus/platform/drivers",
			      "/devices/platform", "/devices/system/container", "/bus/container"};
	for (const char *d : dirs)
		check(exists(d), d, 1, 0);
	check(reads("/bus/platform/drivers_autoprobe", "1\n"), "drivers_autoprobe after registration", 0, 0);

	// The board's platform devices.
	const char *board[] = {"/devices/platform/korina", "/devices/platform/gen_nand", "/devices/platform/rb532-led",
			       "/devices/platform/rb532-button", "/devices/platform/serial8250.0",
			       "/devices/platform/rc32434_wdt", "/bus/platform/devices/korina"};
	for (const char *d : board)
		check(exists(d), d, 1, 0);
	// Checks both directions: the device has to be there when the slot is fitted and absent when
	// it is not.
	check(exists("/devices/platform/pata-rb532-cf") == rb532_cf_fitted, "the CompactFlash slot when fitted",
	      rb532_cf_fitted, !rb532_cf_fitted);
	check(reads("/devices/platform/korina/modalias", "platform:korina\n"), "korina's modalias", 0, 0);
	check(reads("/devices/platform/gen_nand/modalias", "platform:gen_nand\n"), "the NAND flash's modalias", 0, 0);
	// Link targets are relative to the directory that holds the link: from /bus/platform/devices,
	// three steps up lead to the root of sysfs.
	check(strcmp(link_text("/bus/platform/devices/korina"), "../../../devices/platform/korina") == 0,
	      "the bus's link to korina", 0, 0);
}

// ---- Files other subsystems show through the device model -----------------------------------------

void test_subsystem_files()
{
	check(reads("/devices/system/clocksource/clocksource0/current_clocksource", "MIPS\n"),
	      "the current clock source", 0, 0);
	check(reads("/devices/system/clocksource/clocksource0/available_clocksource", "MIPS jiffies \n"),
	      "the available clock sources", 0, 0);
	CHECK_EQ(-EINVAL, write_text("/devices/system/clocksource/clocksource0/current_clocksource",
				     "a-name-of-more-than-thirty-two-characters\n"),
		 "a name too long for a clock source");
	// The newline is taken off and leaves an empty name, which removes the override. The write
	// still reports its one byte as consumed.
	CHECK_EQ(1L, write_text("/devices/system/clocksource/clocksource0/current_clocksource", "\n"),
		 "a newline clears the override");
	check(reads("/devices/system/clockevents/clockevent0/current_device", "MIPS\n"), "the tick device", 0,
	      0);
	check(reads("/kernel/uevent_helper", "/sbin/hotplug\n"), "/sys/kernel/uevent_helper", 0, 0);
	CHECK_EQ(-ENOENT, write_text("/kernel/uevent_helper", "/a-path-of-256-bytes-is-refused/"
			  "................................................................................................"
			  "................................................................................................"
			  "................................"),
		 "a helper path of 256 bytes");
	check(reads("/kernel/rcu_expedited", "0\n"), "/sys/kernel/rcu_expedited", 0, 0);
	// The image's build-id note: name size 4, description size 20, type 3, "GNU".
	static u32 note[16];
	// 36 bytes are three header words (12), the name "GNU" with its terminator (4) and the 20-byte
	// build id.
	CHECK_EQ(36L, read_all("/kernel/notes", reinterpret_cast<char *>(note), sizeof(note)), "/sys/kernel/notes");
	check(note[0] == 4 && note[1] == 20 && note[2] == 3 && memcmp(&note[3], "GNU", 4) == 0,
	      "holds the build-id note", 0, 0);
	check(exists("/kernel/fscaps") && exists("/kernel/uevent_seqnum") && exists("/kernel/mm"),
	      "/sys/kernel's other files and mm", 0, 0);
	check(exists("/kernel/slab/kmem_cache/slab_size") && exists("/kernel/slab/kmem_cache_node/order"),
	      "the unmergeable caches under their own names", 0, 0);
	// Mergeable caches appear under a generated name, and the usual name is a link to it in the
	// same directory.
	check(strcmp(link_text("/kernel/slab/kmalloc-128"), ":t-0000128") == 0, "kmalloc-128 names :t-0000128", 0,
	      0);
	check(reads("/kernel/slab/kmalloc-128/object_size", "128\n"), "and reads as the cache", 0, 0);
	check(reads("/kernel/slab/:t-0000128/slabs_cpu_partial", "0(0)\n"), "slabs_cpu_partial", 0, 0);
	CHECK_EQ(-EINVAL, write_text("/kernel/slab/:t-0000128/cpu_partial", "1"), "cpu_partial 1");
	// A workqueue shown in sysfs, and one that never is (ordered).
	workqueue *wq = alloc_workqueue("dmtestwq", WORKQ_UNBOUND | WORKQ_IN_SYSFS, 0);
	check(wq != nullptr, "a workqueue in sysfs", 1, 0);
	check(reads("/devices/virtual/workqueue/dmtestwq/per_cpu", "0\n"), "per_cpu of an unbound queue", 0, 0);
	// The queue was created with 0 for this value, which selects the default of 256.
	check(reads("/devices/virtual/workqueue/dmtestwq/max_active", "256\n"), "its max_active", 0, 0);
	CHECK_EQ(-EINVAL, write_text("/devices/virtual/workqueue/dmtestwq/max_active", "0"), "max_active 0");
	CHECK_EQ(1L, write_text("/devices/virtual/workqueue/dmtestwq/max_active", "8"), "max_active 8");
	check(reads("/devices/virtual/workqueue/dmtestwq/max_active", "8\n"), "is kept", 0, 0);
	check(reads("/devices/virtual/workqueue/dmtestwq/nice", "0\n"), "the unbound attributes", 0, 0);
	check(!exists("/devices/virtual/workqueue/deferwq"), "an ordered queue is not shown", 0, 0);
	// Also unregisters the queue's device, so its sysfs directory must be gone on return.
	destroy_workqueue(wq);
	check(!exists("/devices/virtual/workqueue/dmtestwq"), "and the device goes with the queue", 0, 0);

	// The "pools" file comes with a device's first DMA pool.
	platform_device *pd = platform_device_alloc("dmpools", -1);
	platform_device_add(pd);
	dma_pool *pool = dma_pool_create("dmpool", &pd->dev, 32, 4, 0);
	check(pool && exists("/devices/platform/dmpools/pools"), "the pools file", 1, 0);
	// The read on the left fills text, and the search on the right looks through it, so the two
	// must stay in this order.
	check(read_all("/devices/platform/dmpools/pools", text, sizeof(text)) > 0 && strstr(text, "dmpool"),
	      "lists the pool", 0, 0);
	dma_pool_destroy(pool);
	check(!exists("/devices/platform/dmpools/pools"), "and goes with the last pool", 0, 0);

	check(strcmp(link_text("/bus/clocksource/devices/clocksource0"),
		     "../../../devices/system/clocksource/clocksource0") == 0,
	      "the clocksource bus lists its device", 0, 0);
}

// Declared ahead because the module test's driver needs a probe function; the definition stands
// with the platform tests.
int plat_probe(platform_device *);

// ---- /sys/module and module links ------------------------------------------------------------

void test_modules()
{
	// Both values are fine, as the command line can change the setting. When the file holds "Y",
	// the first reads() prints its mismatch line although the check passes.
	check(reads("/module/printk/parameters/time", "N\n") || reads("/module/printk/parameters/time", "Y\n"),
	      "a built-in parameter under /sys/module", 0, 0);
	check(reads("/module/kernel/parameters/panic", "0\n"), "the kernel's own under \"kernel\"", 0, 0);
	CHECK_EQ(3L, write_text("/module/kernel/parameters/panic", "10\n"), "a parameter is written");
	check(reads("/module/kernel/parameters/panic", "10\n"), "and reads back", 0, 0);
	// Puts back the value found above, so the rest of the run behaves as it was booted.
	write_text("/module/kernel/parameters/panic", "0");
	CHECK_EQ(-EINVAL, write_text("/module/kernel/parameters/panic", "ten"), "a bad number");
	check(exists("/module/8250/parameters/nr_uarts") && exists("/module/printk/uevent"),
	      "the 8250 parameters and a module's uevent file", 0, 0);
	// A path ending in "/." resolves only through a directory. That it fails while the plain path
	// exists shows that the parameter is a file.
	check(!exists("/module/workqueue/parameters/power_efficient/.") && exists("/module/workqueue/parameters/power_efficient"),
	      "a read-only parameter is a file", 0, 0);

	// A built-in driver names its module: links both ways.
	static platform_driver_desc drv = {};
	drv.probe = plat_probe;
	drv.driver.name = "dm-modlink";
	// Names the built-in module the driver belongs to. That is what makes registration create the
	// links in both directions.
	drv.driver.mod_name = "printk";
	CHECK_EQ(0, platform_driver_register(&drv), "a driver with a module name");
	check(strcmp(link_text("/bus/platform/drivers/dm-modlink/module"), "../../../../module/printk") == 0,
	      "its module link", 0, 0);
	check(strcmp(link_text("/module/printk/drivers/platform:dm-modlink"),
		     "../../../bus/platform/drivers/dm-modlink") == 0,
	      "the module's link to the driver", 0, 0);
	platform_driver_unregister(&drv);
	check(!exists("/module/printk/drivers/platform:dm-modlink"), "both go with the driver", 0, 0);
}

// ---- Drivers and probing on a bus of the test's own ---------------------------------------------

int probe_result;
// Calls of test_probe and test_remove over the whole run. They are not reset between tests, so a
// check of an exact number depends on what ran before.
int probes;
int removes;
// Compares only as many characters as the driver's name has: "pr" matches "pr-ok", and a device
// "rc0" matches both "rc" and "r", which the race test uses.
int test_bus_match(device *dev, driver_descriptor *drv)
{
	// Drivers bind to devices whose name starts with theirs.
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}
bus_type test_bus = {.name = "dmtest"};

// Returns whatever probe_result holds, so a test sets that variable before the step that triggers
// the probe.
int test_probe(device *) { probes++; return probe_result; }
int test_remove(device *) { removes++; return 0; }

driver_descriptor make_driver(const char *name)
{
	driver_descriptor d = {};
	d.name = name;
	d.bus = &test_bus;
	d.probe = test_probe;
	d.remove = test_remove;
	return d;
}

// Empty because the test devices lie in static storage and there is nothing to free when the last
// reference goes.
void test_device_release(device *) {}

// Hands out the next of 16 static slots and never takes one back, so a device stays valid whoever
// still refers to it. The calls in this file use 13 slots; raise the size before adding more than
// three.
device *new_test_device(const char *name)
{
	static device devs[16];
	static int used;
	device *dev = &devs[used++];
	memset(dev, 0, sizeof(*dev));
	dev->bus = &test_bus;
	dev->init_name = name;
	dev->release = test_device_release;
	return dev;
}

// Probing a device that a driver of this name matches.
struct probe_case {
	int result;
	const char *device_name;
	bool logs_failure;
	const char *what;
};

void test_probe_results()
{
	// The match function has to be in place before the bus takes drivers and devices. Later tests
	// use the same bus and rely on this one having registered it.
	test_bus.match = test_bus_match;
	CHECK_EQ(0, bus_register(&test_bus), "a bus of our own");
	check(exists("/bus/dmtest/drivers_probe") && exists("/bus/dmtest/uevent"), "its control files", 0, 0);

	static driver_descriptor drv = make_driver("pr");
	CHECK_EQ(0, driver_register(&drv), "driver pr");
	static driver_descriptor dup = make_driver("pr");
	log_clear();
	CHECK_EQ(-EBUSY, driver_register(&dup), "a second driver named pr");
	check(logged("Error: Driver 'pr' is already registered, aborting..."), "the duplicate is logged", 0, 0);

	const probe_case cases[] = {
		{-EIO, "pr-eio", true, "-EIO logs the failure"},
		{-ENODEV, "pr-enodev", false, "-ENODEV declines silently"},
		{-ENXIO, "pr-enxio", false, "-ENXIO declines silently"},
		{-ENOMEM, "pr-enomem", true, "another error logs it too"},
	};
	for (const probe_case &c : cases) {
		// Set before device_register(), which runs the probe before it returns.
		probe_result = c.result;
		device *dev = new_test_device(c.device_name);
		log_clear();
		// A failing probe does not fail the registration: the device stays on the bus without a
		// driver, whatever error the probe gave.
		CHECK_EQ(0, device_register(dev), c.device_name);
		char line[80];
		snprintf(line, sizeof(line), "pr: probe of %s failed with error %d", c.device_name, c.result);
		check(logged(line) == c.logs_failure, c.what, c.logs_failure, logged(line));
		check(!dev->driver, "and leaves the device unbound", 0, 1);
	}

	// A bound device: links both ways, the driver's bind and unbind files.
	probe_result = 0;
	device *ok = new_test_device("pr-ok");
	CHECK_EQ(0, device_register(ok), "pr-ok");
	check(ok->driver == &drv, "pr-ok is bound", 1, 0);
	check(strcmp(link_text("/devices/pr-ok/driver"), "../../bus/dmtest/drivers/pr") == 0,
	      "the device's driver link", 0, 0);
	check(exists("/bus/dmtest/drivers/pr/pr-ok"), "the driver's link to the device", 0, 0);
	check(strcmp(link_text("/devices/pr-ok/subsystem"), "../../bus/dmtest") == 0, "the subsystem link", 0, 0);
	check(exists("/bus/dmtest/devices/pr-ok"), "the bus lists the device", 0, 0);
	// The result is 6, the length of "pr-ok\n": the newline is accepted and counted, but is not
	// part of the name looked up.
	CHECK_EQ(6L, write_text("/bus/dmtest/drivers/pr/unbind", "pr-ok\n"), "unbind takes the name");
	// Exactly one removal so far: a device whose probe failed was never bound, so its remove
	// function is not called.
	check(!ok->driver && removes == 1, "and unbinds it", 1, removes);
	check(!exists("/devices/pr-ok/driver"), "the driver link goes", 0, 0);
	CHECK_EQ(-ENODEV, write_text("/bus/dmtest/drivers/pr/unbind", "pr-ok"), "an unbound device");
	CHECK_EQ(5L, write_text("/bus/dmtest/drivers/pr/bind", "pr-ok"), "bind binds it again");
	check(ok->driver == &drv, "pr-ok bound through bind", 1, 0);
	static driver_descriptor other = make_driver("zz");
	CHECK_EQ(0, driver_register(&other), "driver zz");
	// The device is unbound first, so that the refusal below comes from the match and not from a
	// driver already bound.
	device_release_driver(ok);
	CHECK_EQ(-ENODEV, write_text("/bus/dmtest/drivers/zz/bind", "pr-ok\n"), "a driver the match rejects");

	// Autoprobe off: new devices wait for drivers_probe.
	CHECK_EQ(2L, write_text("/bus/dmtest/drivers_autoprobe", "0\n"), "autoprobe off");
	device *late = new_test_device("pr-late");
	CHECK_EQ(0, device_register(late), "pr-late");
	check(!late->driver, "stays unbound without autoprobe", 0, 1);
	// Asks for a probe by device name, which works even though automatic probing is off.
	CHECK_EQ(8L, write_text("/bus/dmtest/drivers_probe", "pr-late\n"), "drivers_probe");
	check(late->driver == &drv, "binds it", 1, 0);
	// Later tests expect devices to be probed at registration, so automatic probing goes back on.
	write_text("/bus/dmtest/drivers_autoprobe", "1");
	device_release_driver(late);
}

// ---- Deferred probing --------------------------------------------------------------------------

bool supplier_ready;
int consumer_probes;
int consumer_probe(device *)
{
	// Counts the deferred attempts too, so the test can tell one retry from several.
	consumer_probes++;
	return supplier_ready ? 0 : -EPROBE_DEFER;
}
int supplier_probe(device *)
{
	supplier_ready = true;
	return 0;
}

// The consumer's first probe asks to be deferred because its supplier is missing. Binding the
// supplier sets supplier_ready and makes the driver core try the deferred device again, this time
// with success.
void test_deferred_probe()
{
	static driver_descriptor consumer = {};
	consumer.name = "cons";
	consumer.bus = &test_bus;
	consumer.probe = consumer_probe;
	CHECK_EQ(0, driver_register(&consumer), "driver cons");
	device *c = new_test_device("cons0");
	log_clear();
	CHECK_EQ(0, device_register(c), "cons0");
	check(!c->driver && consumer_probes == 1, "a deferring probe leaves the device unbound", 1, consumer_probes);
	check(!logged("probe of cons0"), "and says nothing", 0, 0);

	static driver_descriptor supplier = {};
	supplier.name = "supp";
	supplier.bus = &test_bus;
	supplier.probe = supplier_probe;
	CHECK_EQ(0, driver_register(&supplier), "driver supp");
	device *s = new_test_device("supp0");
	// The supplier's probe runs inside this call, so supplier_ready is already set when the retry
	// comes.
	CHECK_EQ(0, device_register(s), "supp0 binds");
	// "deferwq" retries the deferred device after the bind.
	for (int i = 0; i < 50 && !c->driver; i++)
		msleep(4);
	// The retry runs on a workqueue, so the loop above gives it up to 50 times 4 ms, about 200 ms,
	// and ends early once the device is bound.
	check(c->driver == &consumer, "the deferred device is bound after another bind", 1, 0);
	CHECK_EQ(2, consumer_probes, "by one retry");
}

// ---- A bind or unbind written while the device's parent is busy --------------------------------

// The write gets the parent's lock only after another task changed the
// binding: it decides on what holds then.
device rc_parent;
device *rc_dev;
// While set, the driver "rc" declines the device, so a new attach goes on to the next matching
// driver.
bool rc_refuses;
int rc_probe(device *) { return rc_refuses ? -ENODEV : 0; }
// Accepts only the race test's device. The short name "r" also matches "res0", which the
// managed-resource test left unbound on this bus.
int r_probe(device *dev) { return dev == rc_dev ? 0 : -ENODEV; }

int hold_rc_parent(void *)
{
	device_lock(&rc_parent);
	msleep(100);
	device_unlock(&rc_parent);
	return 0;
}
int attach_rc(void *)
{
	// Long enough for the write to be waiting already, and short enough to end before the parent
	// is released.
	msleep(40);
	device_attach(rc_dev);
	return 0;
}
int rebind_rc(void *)
{
	msleep(40);
	// Both calls name the device directly and do not take the parent's lock, so they get through
	// while the write is stuck on it.
	device_release_driver(rc_dev);
	device_attach(rc_dev);
	return 0;
}

// The write's result while the parent is held for 100 ms and meanwhile
// changes the binding 40 ms in (on the device's lock alone).
long write_while_parent_busy(const char *path, const char *text, int (*meanwhile)(void *))
{
	// The timeline: the parent is locked from the start, the write begins at 10 ms and blocks, the
	// binding changes at 40 ms, and at 100 ms the parent is released and the write goes on.
	spawn(hold_rc_parent, nullptr, "dmholder");
	spawn(meanwhile, nullptr, "dmbinder");
	msleep(10);
	long n = write_text(path, text);
	// Waits for the two helper tasks, so that neither is still at work on the device when the next
	// step begins.
	settle();
	return n;
}

void test_binding_races()
{
	static driver_descriptor rc = make_driver("rc");
	rc.probe = rc_probe;
	rc.remove = nullptr;
	CHECK_EQ(0, driver_register(&rc), "driver rc");
	rc_parent.init_name = "dmrcparent";
	rc_parent.release = test_device_release;
	CHECK_EQ(0, device_register(&rc_parent), "a parent off the bus");
	// Off while rc0 is registered: the driver "rc" is already there and would otherwise bind it at
	// once, leaving no bind to race with.
	write_text("/bus/dmtest/drivers_autoprobe", "0");
	rc_dev = new_test_device("rc0");
	rc_dev->parent = &rc_parent;
	CHECK_EQ(0, device_register(rc_dev), "rc0 below it, unbound");
	write_text("/bus/dmtest/drivers_autoprobe", "1");

	// The device was unbound when the write began but is bound by the time the lock is free, so
	// the write must look again and report -ENODEV instead of binding a second time.
	CHECK_EQ(-ENODEV, write_while_parent_busy("/bus/dmtest/drivers/rc/bind", "rc0", attach_rc),
		 "a bind of a device bound meanwhile");
	check(rc_dev->driver == &rc && exists("/devices/dmrcparent/rc0/driver"), "leaves it bound, links and all", 1,
	      0);

	// "r" is a prefix of "rc0" as well. The device is bound to "rc" at this point, so registering
	// this driver does not take it yet.
	static driver_descriptor r = make_driver("r");
	r.probe = r_probe;
	r.remove = nullptr;
	CHECK_EQ(0, driver_register(&r), "driver r");
	// From here on "rc" declines, so the rebinding done during the write can only end with the
	// driver "r".
	rc_refuses = true;
	CHECK_EQ(-ENODEV, write_while_parent_busy("/bus/dmtest/drivers/rc/unbind", "rc0", rebind_rc),
		 "an unbind of a device that went to another driver meanwhile");
	check(rc_dev->driver == &r, "leaves it with that driver", 1, 0);
	// Taken off again so that these two short prefixes catch no device of a later test.
	driver_unregister(&r);
	driver_unregister(&rc);
}

// ---- Platform devices ---------------------------------------------------------------------------

int plat_probes;
int plat_probe(platform_device *) { plat_probes++; return 0; }

void test_platform_devices()
{
	// An id of 0 or more is appended to the name, -1 leaves the name bare, and -2 asks for a free
	// number and adds ".auto".
	struct {
		const char *name;
		int id;
		const char *expected;
	} names[] = {
		{"dmserial", 0, "dmserial.0"},
		{"dmserial", 1, "dmserial.1"},
		{"dmserial", -1, "dmserial"},
		{"dmserial", -2, "dmserial.0.auto"},  // automatic ids do not clash with dmserial.0
	};
	platform_device *devs[4];
	for (int i = 0; i < 4; i++) {
		devs[i] = platform_device_alloc(names[i].name, names[i].id);
		CHECK_EQ(0, platform_device_add(devs[i]), names[i].expected);
		check(strcmp(dev_name(&devs[i]->dev), names[i].expected) == 0, names[i].expected, 0, 0);
	}
	check(exists("/devices/platform/dmserial.0.auto"), "under /sys/devices/platform", 0, 0);
	// The modalias carries the name without the id, so one driver serves all numbered devices of
	// that name.
	check(reads("/devices/platform/dmserial.1/modalias", "platform:dmserial\n"), "modalias", 0, 0);
	check(holds_line("/devices/platform/dmserial.1/uevent", "MODALIAS=platform:dmserial"),
	      "the uevent file shows MODALIAS", 0, 0);
	check(!has_line("/devices/platform/dmserial.1/uevent", "DRIVER="), "and no DRIVER while unbound", 0, 0);
	check(reads("/devices/platform/dmserial.1/driver_override", "(null)\n"), "no override", 0, 0);
	// The count of 7 includes the newline, but the newline is not stored; reading adds one again.
	CHECK_EQ(7L, write_text("/devices/platform/dmserial.1/driver_override", "korina\n"), "write an override");
	check(reads("/devices/platform/dmserial.1/driver_override", "korina\n"), "the override is kept", 0, 0);
	CHECK_EQ(1L, write_text("/devices/platform/dmserial.1/driver_override", "\n"), "a newline clears it");
	check(reads("/devices/platform/dmserial.1/driver_override", "(null)\n"), "cleared", 0, 0);

	// A driver with an id table binds by the table and remembers the entry.
	static const platform_id_entry ids[] = {{"dmled", 7}, {"", 0}};
	static platform_driver_desc leds = {};
	leds.probe = plat_probe;
	leds.driver.name = "dm-leds";
	// The entry with an empty name ends the table, as the table carries no length.
	leds.id_table = ids;
	CHECK_EQ(0, platform_driver_register(&leds), "a driver with an id table");
	platform_device *led = platform_device_alloc("dmled", -1);
	CHECK_EQ(0, platform_device_add(led), "dmled");
	// The device keeps a pointer to the table entry itself, through which a driver can get at the
	// entry's data, 7 here.
	check(led->dev.driver == &leds.driver && led->id_entry == &ids[0], "binds through its entry", 1, 0);
	check(holds_line("/devices/platform/dmled/uevent", "DRIVER=dm-leds"), "DRIVER in the uevent file", 0, 0);

	// An override beats the table.
	write_text("/devices/platform/dmserial/driver_override", "dm-leds");
	// "dmserial" is not in the id table, so only the override written above lets this bind pass
	// the match.
	CHECK_EQ(8L, write_text("/bus/platform/drivers/dm-leds/bind", "dmserial"), "bound through the override");

	// One-shot registration without a device.
	static platform_driver_desc once = {};
	once.driver.name = "dm-nothing";
	// A one-shot registration must find a device at once. With none bound the driver is taken off
	// again and -ENODEV returned.
	CHECK_EQ(-ENODEV, __platform_driver_probe(&once, plat_probe, nullptr), "a one-shot driver without device");
	check(!exists("/bus/platform/drivers/dm-nothing"), "is not left registered", 0, 0);

	// Gives its automatic id back, so the next request for one gets 0 again and the same name. The
	// other three devices stay, and the uevent test writes to dmserial.0.
	platform_device_unregister(devs[3]);
	platform_device *again = platform_device_alloc("dmserial", -2);
	CHECK_EQ(0, platform_device_add(again), "the automatic id comes back");
	check(strcmp(dev_name(&again->dev), "dmserial.0.auto") == 0, "as dmserial.0.auto", 0, 0);
}

// ---- The uevent files: every write taken whole -------------------------------------------------------

void test_uevent_files()
{
	log_clear();
	CHECK_EQ(6L, write_text("/devices/platform/dmserial.0/uevent", "bogus\n"),
		 "a device's uevent takes a word that is no action whole");
	check(logged("uevent: unknown action-string"), "and says so", 0, 0);
	// Drops the message that the device's file just logged, or the check below would find it and
	// blame the bus.
	log_clear();
	CHECK_EQ(6L, write_text("/bus/platform/uevent", "bogus\n"), "a bus's uevent takes it whole too");
	check(!logged("uevent: unknown action-string"), "and says nothing", 0, 0);
	CHECK_EQ(7L, write_text("/devices/platform/dmserial.0/uevent", "change\n"), "an action is taken whole");
	CHECK_EQ(4L, write_text("/bus/platform/uevent", "add\n"), "on a bus too");
}

// ---- Class devices ----------------------------------------------------------------------------

void test_class_devices()
{
	device_class *cls = class_create(nullptr, "dmclass");
	check(!IS_ERR(cls), "a class", 0, 0);
	// The name is a format, so "dmc%d" with 0 gives "dmc0". With no parent given, the device goes
	// below /devices/virtual.
	device *parentless = device_create(cls, nullptr, MKDEV(4, 90), nullptr, "dmc%d", 0);
	check(!IS_ERR(parentless), "a class device without parent", 0, 0);
	check(exists("/devices/virtual/dmclass/dmc0"), "lives under virtual/<class>", 0, 0);
	check(strcmp(link_text("/devices/virtual/dmclass/dmc0/subsystem"), "../../../../class/dmclass") == 0,
	      "its subsystem link", 0, 0);
	check(!exists("/devices/virtual/dmclass/dmc0/device"), "and no device link", 0, 0);
	check(strcmp(link_text("/class/dmclass/dmc0"), "../../devices/virtual/dmclass/dmc0") == 0,
	      "the class links to it", 0, 0);
	check(reads("/devices/virtual/dmclass/dmc0/dev", "4:90\n"), "its dev file", 0, 0);
	// A second index by number: 4:90 is the major and minor passed to device_create above.
	check(strcmp(link_text("/dev/char/4:90"), "../../devices/virtual/dmclass/dmc0") == 0, "/sys/dev/char/4:90", 0,
	      0);
	check(holds_line("/devices/virtual/dmclass/dmc0/uevent", "MAJOR=4") &&
		      holds_line("/devices/virtual/dmclass/dmc0/uevent", "MINOR=90") &&
		      holds_line("/devices/virtual/dmclass/dmc0/uevent", "DEVNAME=dmc0"),
	      "uevent shows MAJOR, MINOR and DEVNAME", 0, 0);

	// Two class devices below one plain parent share one glue directory.
	device *parent = new_test_device("glueparent");
	// This parent belongs to no class, so class devices below it are put into a directory named
	// after their class, created with the first one.
	device_register(parent);
	device *a = device_create(cls, parent, MKDEV(4, 91), nullptr, "dmc1");
	device *b = device_create(cls, parent, MKDEV(4, 92), nullptr, "dmc2");
	check(exists("/devices/glueparent/dmclass/dmc1") && exists("/devices/glueparent/dmclass/dmc2"),
	      "share the glue directory", 0, 0);
	// Seen from the directory of dmc1, the three steps up are dmclass, glueparent and devices, and
	// the path then goes down to glueparent again.
	check(strcmp(link_text("/devices/glueparent/dmclass/dmc1/device"), "../../../glueparent") == 0,
	      "with a device link to the parent", 0, 0);
	// Devices of a class are destroyed by their number, so the pointers a and b are not needed for
	// it.
	device_destroy(cls, MKDEV(4, 91));
	check(exists("/devices/glueparent/dmclass"), "the glue directory stays with dmc2", 0, 0);
	device_destroy(cls, MKDEV(4, 92));
	check(!exists("/devices/glueparent/dmclass"), "and goes with the last", 0, 0);
	(void)a;
	(void)b;

	// Moved to another parent, a class device leaves its glue directory.
	device *other = new_test_device("glueparent2");
	device_register(other);
	device *moved = device_create(cls, parent, MKDEV(4, 93), nullptr, "dmc3");
	// Moves the directory and the "device" link together. dmc3 was alone in its glue directory, so
	// the old one must disappear.
	CHECK_EQ(0, device_move(moved, other, 0), "a class device moves to another parent");
	check(exists("/devices/glueparent2/dmclass/dmc3") && !exists("/devices/glueparent/dmclass"),
	      "into a glue directory there, the one it left goes", 0, 0);
	check(strcmp(link_text("/devices/glueparent2/dmclass/dmc3/device"), "../../../glueparent2") == 0,
	      "its device link follows", 0, 0);
	device_destroy(cls, MKDEV(4, 93));
	check(!exists("/devices/glueparent2/dmclass"), "and the new one goes with it", 0, 0);

	// The real terminal: ttyS0 of the 8250 driver, number 4:64.
	check(exists("/class/tty/ttyS0"), "ttyS0 is in /sys/class/tty", 1, 0);
	// Guards the detailed checks, so a missing terminal is reported once instead of failing each
	// of them.
	if (exists("/class/tty/ttyS0")) {
		check(reads("/class/tty/ttyS0/dev", "4:64\n"), "ttyS0's dev file reads 4:64", 0, 0);
		check(holds_line("/class/tty/ttyS0/uevent", "MAJOR=4") && holds_line("/class/tty/ttyS0/uevent", "MINOR=64") &&
			      holds_line("/class/tty/ttyS0/uevent", "DEVNAME=ttyS0"),
		      "ttyS0's uevent", 0, 0);
		check(exists("/dev/char/4:64/dev"), "/sys/dev/char/4:64 leads to it", 0, 0);
	}
}

// ---- Rename, and online/offline on a bus that supports it -----------------------------------------

int bus_offlines;
int onoff_online(device *) { return 0; }
// Counts only calls that reach the bus. The refused offlining of the parent must not get here,
// which the final count of 2 confirms.
int onoff_offline(device *) { bus_offlines++; return 0; }
// Supplies the prefix for devices without a name of their own: "onoff" with id 0 becomes "onoff0".
// Having both hooks is what gives its devices an "online" file.
bus_type onoff_bus = {.name = "dmonoff", .dev_name = "onoff", .online = onoff_online, .offline = onoff_offline};

void test_rename_and_offline()
{
	device_class *cls = class_create(nullptr, "dmren");
	device *d = device_create(cls, nullptr, MKDEV(4, 95), nullptr, "old0");
	CHECK_EQ(0, device_rename(d, "new0"), "rename a class device");
	check(exists("/devices/virtual/dmren/new0") && !exists("/devices/virtual/dmren/old0"), "its directory", 0, 0);
	check(strcmp(link_text("/class/dmren/new0"), "../../devices/virtual/dmren/new0") == 0, "and the class link", 0,
	      0);
	check(!exists("/class/dmren/old0"), "the old link goes", 0, 0);

	CHECK_EQ(0, bus_register(&onoff_bus), "a bus with online and offline");
	// Static, since both devices stay registered after the function has returned.
	static device parent = {}, child = {};
	parent.bus = &onoff_bus;
	parent.id = 0;
	parent.release = test_device_release;
	child.bus = &onoff_bus;
	child.id = 1;
	child.parent = &parent;
	child.release = test_device_release;
	CHECK_EQ(0, device_register(&parent), "onoff0, named from the bus prefix");
	CHECK_EQ(0, device_register(&child), "onoff1 below it");
	check(reads("/devices/onoff0/online", "1\n"), "online reads 1", 0, 0);
	// A parent may go offline only after its children, so this is refused and changes nothing. The
	// same write succeeds once the child is offline.
	CHECK_EQ(-EBUSY, write_text("/devices/onoff0/online", "0"), "offlining a parent with an online child");
	CHECK_EQ(1L, write_text("/devices/onoff0/onoff1/online", "0"), "the child goes offline");
	CHECK_EQ(1L, write_text("/devices/onoff0/online", "0"), "then the parent");
	check(reads("/devices/onoff0/online", "0\n") && bus_offlines == 2, "both are offline", 2, bus_offlines);
	CHECK_EQ(-EINVAL, write_text("/devices/onoff0/online", "maybe"), "a word that is no boolean");
	CHECK_EQ(1L, write_text("/devices/onoff0/online", "1"), "back online");
	// Set while the device is online again, so the refusal below is due to this flag.
	parent.flags |= DEVICE_OFFLINE_DISABLED;
	CHECK_EQ(-EPERM, device_go_offline(&parent), "offlining disabled");

	// The test bus has no dev_name prefix and the device no name, so there is nothing to build a
	// name from and registration is refused.
	CHECK_EQ(-EINVAL, device_register(new_test_device(nullptr)), "a device with neither name nor prefix");
}

// ---- Managed resources released at a failed probe ----------------------------------------------

int order[4];
int order_used;
// The pointer is not an address but the number 1 to 3 given at registration, noted in the order in
// which the actions run.
void note_release(void *data) { order[order_used++] = static_cast<int>(reinterpret_cast<uintptr_t>(data)); }

int devres_probe(device *dev)
{
	for (int i = 1; i <= 3; i++)
		devm_add_action(dev, note_release, reinterpret_cast<void *>(static_cast<uintptr_t>(i)));
	// The probe gives up after taking three resources; releasing them is left to the driver core.
	return -ENXIO;
}

void test_managed_resources()
{
	static driver_descriptor drv = {};
	drv.name = "res";
	drv.bus = &test_bus;
	drv.probe = devres_probe;
	driver_register(&drv);
	device *dev = new_test_device("res0");
	device_register(dev);
	// The actions were added as 1, 2, 3 and must run as 3, 2, 1, so that a resource goes before
	// those it may depend on. The order is printed as one number, 321.
	check(order_used == 3 && order[0] == 3 && order[1] == 2 && order[2] == 1,
	      "a failed probe releases its resources newest first", 321,
	      order[0] * 100 + order[1] * 10 + order[2]);
}

// ---- Interrupts and DMA pools that go with their device -------------------------------------

// Two lines of the first SoC group that no device of the board raises.
constexpr unsigned int MANAGED_LINE = rb532_group_irq(0, 30);
constexpr unsigned int MANAGED_ANY_LINE = rb532_group_irq(0, 29);
// Only its address matters, as the identity of a request on a shared line; the address after it
// serves as a second, different one.
int managed_cookie;
// Stays -1 if the probe never ran, so the later check can tell that from a probe that returned 0.
int managed_probe_result = -1;
dma_pool *managed_pool;

int wake_thread(unsigned int, void *) { return IRQ_WAKE_THREAD; }
int claim_event(unsigned int, void *) { return IRQ_CLAIMED; }

// Counts by walking the circular list until it comes back to its head; an empty list gives 0.
int resources_of(device *dev)
{
	int n = 0;
	for (list_link *l = dev->devres_head.next; l != &dev->devres_head; l = l->next)
		n++;
	return n;
}

irq_action *action_on(unsigned int line) { return irq_to_desc(line)->action; }

// First makes requests that must fail and shows that they leave the resource count unchanged, then
// makes three that succeed and expects three resources more. What it installs stays for the caller
// to inspect after the probe.
int managed_probe(platform_device *pd)
{
	device *dev = &pd->dev;
	int before = resources_of(dev);
	// Descriptors are numbered from 0, so NR_IRQS is the first number without one.
	CHECK_EQ(-EINVAL, devm_request_threaded_irq(dev, NR_IRQS, claim_event, nullptr, 0, "dmirq", &managed_cookie),
		 "a managed request of a line without descriptor");
	CHECK_EQ(-EINVAL, devm_request_threaded_irq(dev, MANAGED_LINE, nullptr, nullptr, 0, "dmirq", &managed_cookie),
		 "a managed request without handler and thread function");
	CHECK_EQ(-EINVAL, devm_request_any_context_irq(dev, NR_IRQS, claim_event, 0, "dmany", &managed_cookie),
		 "a managed any-context request of a line without descriptor");
	// 3 is not a power of two, which an alignment has to be.
	check(!dmam_pool_create("dmmanaged", dev, 16, 3, 0), "a managed pool with a bad alignment", 0, 1);
	CHECK_EQ(before, resources_of(dev), "failed requests leave no resource behind");

	CHECK_EQ(0, devm_request_threaded_irq(dev, MANAGED_LINE, wake_thread, claim_event, 0, "dmirq", &managed_cookie),
		 "a managed threaded request");
	// On success this function returns the kind of context chosen, not 0. It is hard-interrupt
	// context, as this line's handler does not have to run in a thread.
	CHECK_EQ(IRQ_CONTEXT_HARD,
		 devm_request_any_context_irq(dev, MANAGED_ANY_LINE, claim_event, IRQA_SHARED, "dmany", &managed_cookie),
		 "a managed any-context request runs in hard-interrupt context");
	managed_pool = dmam_pool_create("dmmanaged", dev, 64, 0, 0);
	CHECK_EQ(before + 3, resources_of(dev), "each success is a resource of the device");
	return managed_probe_result = 0;
}

void test_managed_interrupts_and_pools()
{
	static platform_driver_desc drv = {};
	drv.probe = managed_probe;
	drv.driver.name = "dmmanaged";
	CHECK_EQ(0, platform_driver_register(&drv), "a driver with managed interrupts and pools");
	platform_device *pd = platform_device_alloc("dmmanaged", -1);
	CHECK_EQ(0, platform_device_add(pd), "its device");
	CHECK_EQ(0, managed_probe_result, "probed");
	device *dev = &pd->dev;

	irq_action *a = action_on(MANAGED_LINE);
	check(a && a->cookie == &managed_cookie && a->thread && task_named("irq/38-dmirq"),
	      "the threaded handler is installed with its thread \"irq/38-dmirq\"", 1, 0);
	check(action_on(MANAGED_ANY_LINE) != nullptr, "the any-context handler is installed", 1, 0);
	check(managed_pool && exists("/devices/platform/dmmanaged/pools"), "the managed pool is the device's", 1, 0);

	// devm_free_irq frees the device's own request only.
	CHECK_EQ(0, request_irq(MANAGED_ANY_LINE, claim_event, IRQA_SHARED, "dmplain", &managed_cookie + 1),
		 "a plain request shares the line");
	// Takes the cookie as well as the line, since two requests now share it. The plain one has to
	// be the only action left, and two of the three resources remain.
	devm_free_irq(dev, MANAGED_ANY_LINE, &managed_cookie);
	a = action_on(MANAGED_ANY_LINE);
	check(a && a->cookie == &managed_cookie + 1 && !a->next && resources_of(dev) == 2,
	      "devm_free_irq frees the managed request and its resource", 1, 0);
	// No managed resource has this cookie, so the plain request stays installed until free_irq()
	// removes it.
	devm_free_irq(dev, MANAGED_ANY_LINE, &managed_cookie + 1);
	check(action_on(MANAGED_ANY_LINE) != nullptr, "but not a plain request of the line", 1, 0);
	free_irq(MANAGED_ANY_LINE, &managed_cookie + 1);

	// Unbinding releases the rest: the line, its thread, the pool.
	device_release_driver(dev);
	// Unbinding alone has to release what is left; the test's driver has no remove function that
	// could do it.
	CHECK_EQ(0, resources_of(dev), "unbinding releases the device's resources");
	// A disable depth of 1 means the line is off, as it should be once its last action is gone.
	check(!action_on(MANAGED_LINE) && irq_to_desc(MANAGED_LINE)->depth == 1,
	      "the managed interrupt went with them and the line is shut down", 1, 0);
	check(!task_named("irq/38-dmirq"), "its thread is stopped", 0, 1);
	check(!exists("/devices/platform/dmmanaged/pools"), "the managed pool is destroyed", 0, 1);
	platform_device_unregister(pd);
	platform_driver_unregister(&drv);
}

// ---- System-core hooks --------------------------------------------------------------------------

int shutdown_order[2];
int shutdowns;
// Each hook writes its number into the next slot, so the array shows the order of the calls. It
// has room for two calls in all.
void first_shutdown() { shutdown_order[shutdowns++] = 1; }
void second_shutdown() { shutdown_order[shutdowns++] = 2; }

void test_syscore()
{
	static syscore_hooks a = {{nullptr, nullptr}, nullptr, nullptr, first_shutdown};
	// Has no shutdown hook, so the walk has to step over it. It sits between the other two, and a
	// walk that stopped there would miss the first one.
	static syscore_hooks none = {{nullptr, nullptr}, nullptr, nullptr, nullptr};
	static syscore_hooks b = {{nullptr, nullptr}, nullptr, nullptr, second_shutdown};
	register_syscore_ops(&a);
	register_syscore_ops(&none);
	register_syscore_ops(&b);
	syscore_run_shutdown_hooks();
	// The hooks must not stay registered: another shutdown pass would write past the two slots of
	// shutdown_order.
	unregister_syscore_ops(&a);
	unregister_syscore_ops(&none);
	unregister_syscore_ops(&b);
	check(shutdown_order[0] == 2 && shutdown_order[1] == 1, "system-core hooks shut down newest first", 21,
	      shutdown_order[0] * 10 + shutdown_order[1]);
}

}  // namespace

extern "C" int __wrap__ZN5quarn16init_thread_mainEPv(void *)
{
	init_thread_boot_phase();
	// Registered after the boot phase, so the log buffer is not filled with start-up messages
	// before the first test.
	register_console(&log_console);
	// Comes before the tests because their paths are resolved from the root it sets for this task.
	mount_sysfs();
	test_top_directories();
	test_subsystem_files();
	test_modules();
	// Sets up the test bus and leaves the driver "pr" on it; the deferred, managed-resource and
	// race tests add their drivers to that bus.
	test_probe_results();
	test_deferred_probe();
	test_platform_devices();
	test_uevent_files();
	test_class_devices();
	test_managed_resources();
	test_binding_races();
	test_managed_interrupts_and_pools();
	test_rename_and_offline();
	test_syscore();
	test_device_periphery();
	finish();
}
