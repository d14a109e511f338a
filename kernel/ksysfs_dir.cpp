// The /sys/kernel directory and its files, over the show and store
// routines of ksysfs.cpp.
#include "errno.h"
#include "init.h"
#include "kobject.h"
#include "ksysfs.h"
#include "sections.h"
#include "string.h"

namespace quarn {

kobject *kernel_kobj;

namespace {

long fscaps_file_show(kobject *, kobject_attr_entry *, char *buf) { return fscaps_show(buf); }
long uevent_seqnum_file_show(kobject *, kobject_attr_entry *, char *buf) { return uevent_seqnum_show(buf); }
long uevent_helper_file_show(kobject *, kobject_attr_entry *, char *buf) { return uevent_helper_show(buf); }
long uevent_helper_file_store(kobject *, kobject_attr_entry *, const char *buf, size_t count)
{
	return uevent_helper_store(buf, count);
}
long rcu_expedited_file_show(kobject *, kobject_attr_entry *, char *buf) { return rcu_expedited_show(buf); }
long rcu_expedited_file_store(kobject *, kobject_attr_entry *, const char *buf, size_t count)
{
	return rcu_expedited_store(buf, count);
}

kobject_attr_entry fscaps_attr = {{"fscaps", 0444}, fscaps_file_show, nullptr};
kobject_attr_entry uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_file_show, nullptr};
kobject_attr_entry uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_file_show, uevent_helper_file_store};
kobject_attr_entry rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_file_show, rcu_expedited_file_store};

sysfs_attr *kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr,
			      &rcu_expedited_attr.attr, nullptr};
const sysfs_attr_group kernel_attr_group = {nullptr, nullptr, kernel_attrs, nullptr};

// The sysfs binary layer has bounded the read by the file's size.
ssize_t notes_read(filp *, kobject *, sysfs_bin_attr *, char *buf, loff_t off, size_t count)
{
	memcpy(buf, notes_start + off, count);
	return static_cast<ssize_t>(count);
}

sysfs_bin_attr notes_attr = {{"notes", 0444}, 0, nullptr, notes_read, nullptr, nullptr};

int ksysfs_init()
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto group_error;
	if (reinterpret_cast<uintptr_t>(notes_end) > reinterpret_cast<uintptr_t>(notes_start)) {
		notes_attr.size = static_cast<size_t>(notes_end - notes_start);
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
		if (error)
			goto notes_error;
	}
	return 0;

notes_error:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
group_error:
	kobject_put(kernel_kobj);
	kernel_kobj = nullptr;
	return error;
}
core_initcall(ksysfs_init);

}  // namespace

}  // namespace quarn
