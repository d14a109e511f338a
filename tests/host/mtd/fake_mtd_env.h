// The MTD core's surroundings on the host (fake_mtd_env.cpp): a device
// model that keeps its devices in a table the tests can read, /proc files
// whose text a test can take, the reboot chain and module requests
// recorded, and the character devices' set-up answered as asked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "device.h"

namespace quarn {
struct file_ops;
struct notifier_entry;
}  // namespace quarn

namespace fake_mtd {

struct fake_device {
	quarn::device *dev;
	std::string name;
	quarn::u32 devt;
	bool embedded;	// registered by its owner (else made by device_create)
	std::vector<const quarn::device_attr *> files;	// added one by one
};

// Every device currently registered or created, by name.
std::map<std::string, fake_device> &devices();
bool has_device(const std::string &name);
// The attribute file names of a device, its kind's groups first, in order.
std::vector<std::string> attribute_names(const std::string &name);
// What reading the attribute shows, or "(none)".
std::string read_attribute(const std::string &name, const std::string &attr);
// The result of a write to the attribute (bytes taken or an error).
long write_attribute(const std::string &name, const std::string &attr, const std::string &text);

// The next device_register answers this error (0: succeed).
extern int fail_next_register;

// The text of a /proc file made with proc_create_data and single_open.
std::string read_proc(const std::string &name);
bool has_proc(const std::string &name);

extern std::vector<quarn::notifier_entry *> reboot_chain;
extern std::vector<std::string> module_requests;
extern int char_init_result;
extern bool admin;

// Back to an empty world (the registry's own state is the tests' to undo).
void reset();

}  // namespace fake_mtd
