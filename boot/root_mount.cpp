// Root device naming and mounting. When the initial archive holds no
// program at rdinit_path, the init thread waits for the devices, turns
// "root=" into a device number, creates /dev/root for it in the in-memory
// root, tries the file-system types on it, mounts the result over "/" and
// makes it the init thread's root.
#include "async.h"
#include "blkdev.h"
#include "ctype.h"
#include "device.h"
#include "errno.h"
#include "fs.h"
#include "init.h"
#include "kstrtox.h"
#include "mount_root.h"
#include "page.h"
#include "panic.h"
#include "printk.h"
#include "start.h"
#include "string.h"
#include "timer.h"

namespace quarn {

dev_t root_device_number;
// The "real-root-dev" setting, where an old initial RAM disk's program
// would leave the real root's device number; this system mounts its root
// itself and only keeps the value.
int real_root_dev;

__boot_data char root_name_option[ROOT_NAME_SIZE];
__boot_data const char *root_device_label;
__boot_data const char *root_fstype_list;
__boot_data const char *root_mount_options;
__boot_data unsigned long root_mount_flags = MS_RDONLY | MS_SILENT;
__boot_data unsigned int root_delay_seconds;
__boot_data int root_wait_flag;
__boot_data int initrd_mount_flag = 1;
// Kept for "load_ramdisk="; no RAM-disk image is loaded on this system.
__boot_data int ramdisk_load_mode;

namespace {

constexpr dev_t ROOT_NFS = MKDEV(0, 255);
constexpr dev_t ROOT_RAM0 = MKDEV(1, 0);
// The block node mode of /dev/root and /dev/ram: S_IFBLK | 0600.
constexpr umode_t ROOT_NODE_MODE = S_IFBLK | 0600;


struct uuid_match {
	const char *uuid;
	size_t len;
};

}  // namespace

// 1 when dev is a partition whose recorded id begins with the text.
int root_match_partition_uuid(device *dev, const void *data)
{
	const auto *cmp = static_cast<const uuid_match *>(data);
	const char *uuid = block_partition_uuid(dev);
	return uuid && strncasecmp(cmp->uuid, uuid, cmp->len) == 0;
}

namespace {

// "<id>[/PARTNROFF=<n>]": the partition with that id, or the one n
// partitions after it on the same disk.
dev_t devt_from_partuuid(const char *uuid_str)
{
	uuid_match cmp;
	int offset = 0;
	const char *slash = strchr(uuid_str, '/');

	if (slash) {
		char c;
		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
			goto invalid;
		cmp.len = static_cast<size_t>(slash - uuid_str);
	} else {
		cmp.len = strlen(uuid_str);
	}
	if (!cmp.len)
		goto invalid;
	cmp.uuid = uuid_str;

	{
		device *dev = class_find_device(&block_device_class, nullptr, &cmp,
						root_match_partition_uuid);
		if (!dev)
			return 0;
		dev_t res = block_partition_devt_at_offset(dev, offset);
		put_device(dev);
		return res;
	}

invalid:
	printk(KERN_ERR "VFS: PARTUUID= is invalid.\n"
			"Expected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
	// Waiting for a name that can never resolve would wait forever.
	if (root_wait_flag)
		printk(KERN_ERR "Disabling rootwait; root= is invalid.\n");
	root_wait_flag = 0;
	return 0;
}

}  // namespace

// Kept after boot: block2mtd names its devices this way at any time.
dev_t name_to_dev_t(const char *name)
{
	char s[32];
	char *p;
	int part;
	dev_t res;

	if (strncmp(name, "PARTUUID=", 9) == 0)
		return devt_from_partuuid(name + 9);

	if (strncmp(name, "/dev/", 5) != 0) {
		unsigned int maj, min, dummy;
		char c;
		if (sscanf(name, "%u:%u%c", &maj, &min, &c) == 2 ||
		    sscanf(name, "%u:%u:%u:%c", &maj, &min, &dummy, &c) == 3) {
			res = MKDEV(maj, min);
			if (maj != MAJOR(res) || min != MINOR(res))
				return 0;
			return res;
		}
		unsigned long v = simple_strtoul(name, &p, 16);
		if (*p)
			return 0;
		return new_decode_dev(static_cast<u32>(v));
	}

	name += 5;
	if (strcmp(name, "nfs") == 0)
		return ROOT_NFS;
	if (strcmp(name, "ram") == 0)
		return ROOT_RAM0;

	if (strlen(name) > sizeof(s) - 1)
		return 0;
	strcpy(s, name);
	for (p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	res = blk_lookup_devt(s, 0);
	if (res)
		return res;

	// A partition that may exist only once the disk is scanned again.
	while (p > s && isdigit(p[-1]))
		p--;
	if (p == s || !*p || *p == '0')
		return 0;
	part = static_cast<int>(simple_strtoul(p, nullptr, 10));
	*p = '\0';
	res = blk_lookup_devt(s, part);
	if (res)
		return res;

	// "<disk>p<n>" names partitions of disks whose names end in a digit.
	if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, part);
}

namespace {

// The names to try, each ending in a zero byte, the list in an empty name.
__boot_text void root_fs_names(char *page)
{
	char *s = page;

	if (root_fstype_list) {
		strlcpy(page, root_fstype_list, PAGE_SIZE - 1);
		while (*s++)
			if (s[-1] == ',')
				s[-1] = '\0';
	} else {
		int len = filesystems_list_to_buffer(page);
		page[len] = '\0';
		// Only types that need a device: their lines begin with a tab.
		char *next;
		for (char *p = page - 1; p; p = next) {
			next = strchr(++p, '\n');
			if (*p++ != '\t')
				continue;
			while ((*s++ = *p++) != '\n')
				;
			s[-1] = '\0';
		}
	}
	*s = '\0';
}

__boot_text int root_mount_one(const char *name, const char *fs, unsigned long flags)
{
	long err = syscall_mount(kernel_ptr(name), kernel_ptr("/root"), kernel_ptr(fs), flags,
				 kernel_ptr<void>(root_mount_options));
	if (err)
		return static_cast<int>(err);

	syscall_chdir(kernel_ptr("/root"));
	u32 dev = 0;
	const char *type_name = fs;
	bool read_only = false;
	cwd_superblock_info(&dev, &type_name, &read_only);
	root_device_number = dev;
	printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", type_name,
	       read_only ? " readonly" : "", MAJOR(dev), MINOR(dev));
	return 0;
}

}  // namespace

__boot_text void root_mount_block(const char *name, unsigned long flags)
{
	char *fs_names = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	char b[32];

	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", __bdevname(root_device_number, b));
	root_fs_names(fs_names);
	for (;;) {
		for (char *p = fs_names; *p; p += strlen(p) + 1) {
			int err = root_mount_one(name, p, flags);
			if (err == 0) {
				free_page(reinterpret_cast<unsigned long>(fs_names));
				return;
			}
			// The type does not fit this device, or not with these flags.
			if (err == -EACCES || err == -EINVAL)
				continue;
			__bdevname(root_device_number, b);
			printk("VFS: Cannot open root device \"%s\" or %s: error %d\n",
			       root_device_label, b, err);
			printk("Please append a correct \"root=\" boot option; here are the available "
			       "partitions:\n");
			blk_log_partition_list();
			panic("VFS: Unable to mount root fs on %s", b);
		}
		if (flags & MS_RDONLY)
			break;
		flags |= MS_RDONLY;
	}

	printk("List of all partitions:\n");
	blk_log_partition_list();
	printk("No filesystem could mount root, tried: ");
	for (char *p = fs_names; *p; p += strlen(p) + 1)
		printk(KERN_CONT " %s", p);
	printk(KERN_CONT "\n");
	panic("VFS: Unable to mount root fs on %s", __bdevname(root_device_number, b));
}

namespace {

__boot_text void create_block_node(const char *path, dev_t dev)
{
	syscall_unlink(kernel_ptr(path));
	syscall_mknod(kernel_ptr(path), ROOT_NODE_MODE, new_encode_dev(dev));
}

}  // namespace

// No RAM-disk image is loaded here: only /dev/ram is provided.
__boot_text int root_initrd_load()
{
	if (initrd_mount_flag)
		create_block_node("/dev/ram", ROOT_RAM0);
	syscall_unlink(kernel_ptr("/initrd.image"));
	return 0;
}

__boot_text void root_mount()
{
	create_block_node("/dev/root", root_device_number);
	root_mount_block("/dev/root", root_mount_flags);
}

__boot_text void root_prepare_and_mount()
{
	if (root_delay_seconds) {
		printk(KERN_INFO "Waiting %d sec before mounting root device...\n",
		       root_delay_seconds);
		msleep(root_delay_seconds * 1000);
	}
	wait_for_device_probe();

	if (root_name_option[0]) {
		root_device_label = root_name_option;
		// Flash roots name their device to the file system itself.
		if (!strncmp(root_name_option, "mtd", 3) || !strncmp(root_name_option, "ubi", 3)) {
			root_mount_block(root_name_option, root_mount_flags);
			goto out;
		}
		root_device_number = name_to_dev_t(root_name_option);
		if (!strncmp(root_device_label, "/dev/", 5))
			root_device_label += 5;
	}

	if (root_initrd_load())
		goto out;

	if (root_device_number == 0 && root_wait_flag) {
		printk(KERN_INFO "Waiting for root device %s...\n", root_name_option);
		while (driver_probes_pending() ||
		       (root_device_number = name_to_dev_t(root_name_option)) == 0)
			msleep(100);
		async_synchronize_full();
	}
	root_mount();
out:
	syscall_mount(kernel_ptr("."), kernel_ptr("/"), user_ptr<const char>(), MS_MOVE,
		      user_ptr<const void>());
	syscall_chroot(kernel_ptr("."));
}

namespace {

__boot_text int root_dev_setup(char *line)
{
	strlcpy(root_name_option, line, sizeof(root_name_option));
	return 1;
}

__boot_text int fs_names_setup(char *str)
{
	root_fstype_list = str;
	return 1;
}

__boot_text int root_data_setup(char *str)
{
	root_mount_options = str;
	return 1;
}

__boot_text int root_delay_setup(char *str)
{
	root_delay_seconds = static_cast<unsigned int>(simple_strtoul(str, nullptr, 0));
	return 1;
}

// "rootwait", "ro" and "rw" take only the bare word: "rootwaitx" is an
// argument of the first program.
__boot_text int rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait_flag = 1;
	return 1;
}

__boot_text int readonly(char *str)
{
	if (*str)
		return 0;
	root_mount_flags |= MS_RDONLY;
	return 1;
}

__boot_text int readwrite(char *str)
{
	if (*str)
		return 0;
	root_mount_flags &= ~MS_RDONLY;
	return 1;
}

__boot_text int load_ramdisk(char *str)
{
	ramdisk_load_mode = static_cast<int>(simple_strtol(str, nullptr, 0)) & 3;
	return 1;
}

__boot_text int no_initrd(char *)
{
	initrd_mount_flag = 0;
	return 1;
}

}  // namespace

boot_setup("rootdelay=", root_delay_setup);
boot_setup("rootfstype=", fs_names_setup);
boot_setup("rootflags=", root_data_setup);
boot_setup("rootwait", rootwait_setup);
boot_setup("root=", root_dev_setup);
boot_setup("rw", readwrite);
boot_setup("ro", readonly);
boot_setup("load_ramdisk=", load_ramdisk);
boot_setup("noinitrd", no_initrd);

}  // namespace quarn
