// Host stand-ins for what the start-up code calls: an in-memory file tree
// behind the file system calls, a block layer with a few disks and
// partitions, the mount call, panic (thrown) and the parameter splitter.
#pragma once

#include "host_headers.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "types.h"

namespace fake_boot {

// panic() throws this; what() is the whole "Kernel panic - not syncing: "
// line without its newline.
struct kernel_panic : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct node {
	quarn::u32 mode = 0;  // type and permission bits
	quarn::u32 uid = 0, gid = 0;
	long mtime = -1;      // -1 until set
	std::string data;     // file contents or link target
	quarn::u32 rdev = 0;  // user-form device number of a node
};

// The tree, by path without a leading '/'. Hard links share a node.
std::map<std::string, std::shared_ptr<node>> &files();
const node *find(const std::string &path);
// Every call made, in order ("mkdir dev 755", "mount /dev/root /root ext2 8001", ...).
std::vector<std::string> &calls();
// Writes return at most this many bytes per call (-1: no limit); a limit
// of 0 makes them fail with -ENOSPC.
void set_write_limit(long limit);
// The result of each mount call (default: 0).
void set_mount_result(std::function<long(const std::string &dev, const std::string &dir,
					 const std::string &type, unsigned long flags)>
			      fn);
// The registered file-system types, as /proc/filesystems lists them.
void set_filesystems(const std::string &list);

// Block devices: disks by name with their partitions.
struct fake_disk {
	std::string name;
	unsigned int major, first_minor, minors;
	std::vector<std::string> partition_uuids;  // [n-1]: partition n ("" none)
};
void set_disks(const std::vector<fake_disk> &disks);

// initrd pages given back by mips_free_initrd_memory, as [start, end).
std::vector<std::pair<unsigned long, unsigned long>> &freed_initrd();

// Empties the tree, the call log and the settings above.
void reset();

}  // namespace fake_boot
