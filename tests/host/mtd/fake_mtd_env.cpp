// Host stand-ins for what the MTD core calls outside itself (see
// fake_mtd_env.h). Mutexes never contend; a device's last reference goes
// with its unregistration.
#include "../fs/host_first.h"

#include "fake_mtd_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "backing_dev.h"
#include "cdev.h"
#include "err.h"
#include "kmod.h"
#include "module.h"
#include "mutex.h"
#include "panic.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "uaccess.h"
#include "vfs.h"
#include "vsprintf.h"

using namespace quarn;

namespace fake_mtd {

// Error for the next device_register to return, or 0 for none. It is used once and then cleared.
int fail_next_register;
std::vector<notifier_entry *> reboot_chain;
std::vector<std::string> module_requests;
int char_init_result;
bool admin = true;

namespace {

// Names given by dev_set_name, held by device address until device_register looks them up.
std::map<const device *, std::string> &pending_names()
{
	static std::map<const device *, std::string> names;
	return names;
}

std::map<std::string, const file_ops *> &proc_files()
{
	static std::map<std::string, const file_ops *> files;
	return files;
}

// Text beyond 255 characters is cut. The quarn:: prefix picks the kernel's own formatter over the
// one that <cstdio> declares.
std::string format(const char *fmt, va_list args)
{
	char buf[256];
	quarn::vsnprintf(buf, sizeof(buf), fmt, args);
	return buf;
}

// Searches the groups of the device's kind first, then the files added by device_create_file, so a
// group attribute wins if both have the name. The cast from sysfs_attr relies on attr being the
// first member of device_attr.
const device_attr *find_attribute(const fake_device &d, const std::string &attr)
{
	if (d.dev->kind && d.dev->kind->groups) {
		for (const sysfs_attr_group *const *g = d.dev->kind->groups; *g; g++)
			for (sysfs_attr **a = (*g)->attrs; *a; a++)
				if (attr == (*a)->name)
					return reinterpret_cast<const device_attr *>(*a);
	}
	for (const device_attr *a : d.files)
		if (attr == a->attr.name)
			return a;
	return nullptr;
}

}  // namespace

std::map<std::string, fake_device> &devices()
{
	static std::map<std::string, fake_device> table;
	return table;
}

bool has_device(const std::string &name) { return devices().count(name) != 0; }

// Lists names in the order that find_attribute searches them. An unknown device gives an empty
// list.
std::vector<std::string> attribute_names(const std::string &name)
{
	std::vector<std::string> names;
	auto it = devices().find(name);
	if (it == devices().end())
		return names;
	const fake_device &d = it->second;
	if (d.dev->kind && d.dev->kind->groups) {
		for (const sysfs_attr_group *const *g = d.dev->kind->groups; *g; g++)
			for (sysfs_attr **a = (*g)->attrs; *a; a++)
				names.push_back((*a)->name);
	}
	for (const device_attr *a : d.files)
		names.push_back(a->attr.name);
	return names;
}

// A missing device, a missing attribute and one without a show function all give "(none)"; a
// negative result from show gives "(error)".
std::string read_attribute(const std::string &name, const std::string &attr)
{
	auto it = devices().find(name);
	if (it == devices().end())
		return "(none)";
	const device_attr *a = find_attribute(it->second, attr);
	if (!a || !a->show)
		return "(none)";
	static char buf[4096];
	// The buffer is static, so it is cleared to keep the text of an earlier read out of this one.
	memset(buf, 0, sizeof(buf));
	long n = a->show(it->second.dev, const_cast<device_attr *>(a), buf);
	return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
}

// Gives -ENOENT for an unknown device and -EACCES for an attribute that is missing or has no store
// function; otherwise returns what store returns.
long write_attribute(const std::string &name, const std::string &attr, const std::string &text)
{
	auto it = devices().find(name);
	if (it == devices().end())
		return -ENOENT;
	const device_attr *a = find_attribute(it->second, attr);
	if (!a || !a->store)
		return -EACCES;
	return a->store(it->second.dev, const_cast<device_attr *>(a), text.c_str(), text.size());
}

std::string read_proc(const std::string &name)
{
	auto it = proc_files().find(name);
	if (it == proc_files().end())
		return "(none)";
	std::string text;
	filp file = {};
	// The string travels as the file's private data: open leads to single_open, which hands it to
	// the show function as a seq_file, and seq_printf and seq_puts append to it.
	file.private_data = &text;
	it->second->open(nullptr, &file);
	return text;
}

bool has_proc(const std::string &name) { return proc_files().count(name) != 0; }

// Also restores the switches, so an injected error or a dropped privilege does not reach the next
// test.
void reset()
{
	devices().clear();
	pending_names().clear();
	proc_files().clear();
	reboot_chain.clear();
	module_requests.clear();
	fail_next_register = 0;
	char_init_result = 0;
	admin = true;
}

}  // namespace fake_mtd

namespace quarn {

using fake_mtd::devices;

// A count of 1 is unlocked and 0 is held. Nothing blocks, so the count is only a record of the
// balance.
void __mutex_init(mutex *lock, const char *, void *) { lock->count = 1; }
void mutex_lock(mutex *lock) { lock->count--; }
void mutex_unlock(mutex *lock) { lock->count++; }

// ---- Device model ---------------------------------------------------------------------------

int dev_set_name(device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	fake_mtd::pending_names()[dev] = fake_mtd::format(fmt, args);
	va_end(args);
	return 0;
}

int device_register(device *dev)
{
	// Cleared before returning, so only one registration fails, and it leaves no entry in the
	// table.
	if (int err = fake_mtd::fail_next_register) {
		fake_mtd::fail_next_register = 0;
		return err;
	}
	// dev_set_name must have been called first, or the device is filed under an empty name.
	std::string name = fake_mtd::pending_names()[dev];
	dev->kobj.state |= KOBJ_INITIALIZED | KOBJ_IN_SYSFS;
	// The true marks a device whose memory belongs to its owner, which device_destroy must not
	// delete.
	devices()[name] = {dev, name, dev->devt, true, {}};
	return 0;
}

void device_unregister(device *dev)
{
	for (auto it = devices().begin(); it != devices().end(); ++it) {
		if (it->second.dev == dev) {
			devices().erase(it);
			break;
		}
	}
	dev->kobj.state &= static_cast<u8>(~KOBJ_IN_SYSFS);
	// Comes last because release may free the memory that holds dev; nothing here uses the pointer
	// afterwards.
	if (dev->kind && dev->kind->release)
		dev->kind->release(dev);
}

device *device_create(device_class *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	std::string name = fake_mtd::format(fmt, args);
	va_end(args);
	// Allocated here and filed as not embedded, so device_destroy finds it by number and deletes
	// it.
	auto *dev = new device{};
	dev->parent = parent;
	dev->cls = cls;
	dev->devt = devt;
	dev->driver_data = drvdata;
	devices()[name] = {dev, name, devt, false, {}};
	return dev;
}

void device_destroy(device_class *, dev_t devt)
{
	for (auto it = devices().begin(); it != devices().end(); ++it) {
		// Embedded devices are passed over even when the number matches, since they leave through
		// device_unregister.
		if (!it->second.embedded && it->second.devt == devt) {
			delete it->second.dev;
			devices().erase(it);
			return;
		}
	}
}

// The device must already be in the table; otherwise the result is -ENOENT and nothing is
// recorded.
int device_create_file(device *dev, const device_attr *attr)
{
	for (auto &entry : devices()) {
		if (entry.second.dev == dev) {
			entry.second.files.push_back(attr);
			return 0;
		}
	}
	return -ENOENT;
}

void device_remove_file(device *dev, const device_attr *attr)
{
	for (auto &entry : devices()) {
		if (entry.second.dev != dev)
			continue;
		auto &files = entry.second.files;
		for (auto it = files.begin(); it != files.end(); ++it) {
			if (*it == attr) {
				files.erase(it);
				return;
			}
		}
	}
}

int __class_register(device_class *, void *) { return 0; }
void class_unregister(device_class *) {}

// ---- Backing device, /proc, sequence files, character devices -----------------------------

int bdi_init(bdi *) { return 0; }
int bdi_register(bdi *, device *, const char *, ...) { return 0; }
void bdi_destroy(bdi *) {}

proc_entry *proc_create_data(const char *name, umode_t, proc_entry *, const file_ops *fops, void *)
{
	fake_mtd::proc_files()[name] = fops;
	// A non-null marker that stands for success. It points to nothing and must not be
	// dereferenced.
	return reinterpret_cast<proc_entry *>(1);
}

void remove_proc_entry(const char *name, proc_entry *) { fake_mtd::proc_files().erase(name); }

// The file's private data is the string the text goes to.
int single_open(filp *file, int (*show)(seq_file_state *, void *), void *data)
{
	// The whole text is produced at open, so seq_read has nothing left to deliver.
	return show(reinterpret_cast<seq_file *>(file->private_data), data);
}
int single_release(inode_cache *, filp *) { return 0; }
ssize_t seq_read(filp *, user_ptr<char>, size_t, loff_t *) { return 0; }
loff_t seq_lseek(filp *, loff_t, int) { return 0; }

// Each call passes through format, so a single call adds at most 255 characters.
int seq_printf(seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	*reinterpret_cast<std::string *>(m) += fake_mtd::format(fmt, args);
	va_end(args);
	return 0;
}

// Appends directly, without the length limit that seq_printf has.
int seq_puts(seq_file *m, const char *text)
{
	*reinterpret_cast<std::string *>(m) += text;
	return 0;
}

int mtd_char_init() { return fake_mtd::char_init_result; }

// ---- Reboot chain, modules, capabilities -----------------------------------------------------

int register_reboot_notifier(notifier_entry *nb)
{
	fake_mtd::reboot_chain.push_back(nb);
	return 0;
}

// Removes the first matching entry, or gives -ENOENT when the notifier is not in the chain.
int unregister_reboot_notifier(notifier_entry *nb)
{
	for (auto it = fake_mtd::reboot_chain.begin(); it != fake_mtd::reboot_chain.end(); ++it) {
		if (*it == nb) {
			fake_mtd::reboot_chain.erase(it);
			return 0;
		}
	}
	return -ENOENT;
}

bool try_module_get(module *) { return true; }
void module_put(module *) {}

int __request_module(bool, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// Recorded before the request fails, so tests can check which modules were asked for and in
	// what order.
	fake_mtd::module_requests.push_back(fake_mtd::format(fmt, args));
	va_end(args);
	return -ENOENT;
}

// One switch answers for every capability.
bool capable(int) { return fake_mtd::admin; }

}  // namespace quarn

// The parser's parameter is set by the tests directly.
#include "moduleparam.h"
namespace quarn {
const module_param_ops param_ops_charp = {};
}  // namespace quarn
