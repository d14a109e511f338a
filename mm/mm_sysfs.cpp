// /sys/kernel/mm: the directory memory management's files go in.
#include "errno.h"
#include "init.h"
#include "kobject.h"
#include "ksysfs.h"
#include "mmzone.h"

namespace quarn {

kobject *mm_kobj;

int mm_sysfs_dir_create()
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_dir_create);

}  // namespace quarn
