// The directories of slab caches under /sys/kernel/slab: one kobject per
// cache, its 19 attribute files, and the links that name merged caches.
#include "errno.h"
#include "init.h"
#include "ksysfs.h"
#include "printk.h"
#include "slab.h"
#include "slab_internal.h"
#include "slab_sysfs.h"
#include "sysfs.h"

namespace quarn {

namespace {

kset *slab_kset;

// The files of a cache: the sysfs records around the attribute table.
struct slab_file_attr {
	sysfs_attr attr;
	const slab_attribute *sa;
};
slab_file_attr slab_files[SLAB_ATTRIBUTE_COUNT];
sysfs_attr *slab_file_list[SLAB_ATTRIBUTE_COUNT + 1];
const sysfs_attr_group slab_attr_group = {nullptr, nullptr, slab_file_list, nullptr};

kmem_cache *to_cache(kobject *kobj) { return container_of(kobj, &kmem_cache::kobj); }

long slab_file_show(kobject *kobj, sysfs_attr *attr, char *buf)
{
	return slab_attr_show(to_cache(kobj), container_of(attr, &slab_file_attr::attr)->sa, buf);
}

long slab_file_store(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	return slab_attr_store(to_cache(kobj), container_of(attr, &slab_file_attr::attr)->sa, buf, count);
}

const sysfs_attr_ops slab_sysfs_ops = {slab_file_show, slab_file_store};

// The last reference: the name and the record go.
void slab_cache_release(kobject *kobj)
{
	kmem_cache *s = to_cache(kobj);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache_cache, s);
}

const kobject_type_ops slab_ktype = {slab_cache_release, &slab_sysfs_ops, nullptr, nullptr, nullptr};

int slab_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &slab_ktype; }
const kset_uevent_hooks slab_uevent_hooks = {slab_uevent_filter, nullptr, nullptr};

void slab_files_build()
{
	for (int i = 0; i < SLAB_ATTRIBUTE_COUNT; i++) {
		slab_files[i].attr = {slab_attributes[i].name, slab_attributes[i].mode};
		slab_files[i].sa = &slab_attributes[i];
		slab_file_list[i] = &slab_files[i].attr;
	}
	slab_file_list[SLAB_ATTRIBUTE_COUNT] = nullptr;
}

int slab_sysfs_init()
{
	slab_files_build();
	slab_kset = kset_create_and_add("slab", &slab_uevent_hooks, kernel_kobj);
	if (!slab_kset) {
		pr_err("Cannot register slab subsystem.\n");
		return -ENOSYS;
	}
	return slab_sysfs_start();
}
device_initcall(slab_sysfs_init);

}  // namespace

int slab_sysfs_directory_add(kmem_cache *s, const char *name)
{
	s->kobj.kset = slab_kset;
	int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
	if (!err) {
		err = sysfs_create_group(&s->kobj, &slab_attr_group);
		if (!err) {
			kobject_uevent(&s->kobj, KOBJ_ADD);
			return 0;
		}
		kobject_del(&s->kobj);
	}
	// The creator frees the record: no put, which would.
	kfree(s->kobj.name);
	s->kobj.name = nullptr;
	return err;
}

void slab_sysfs_directory_remove(kmem_cache *s)
{
	kobject_uevent(&s->kobj, KOBJ_REMOVE);
	kobject_del(&s->kobj);
	kobject_put(&s->kobj);
}

int slab_sysfs_link(kmem_cache *s, const char *name)
{
	// A name registered again points at its newest user.
	sysfs_remove_link(&slab_kset->kobj, name);
	return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
}

void slab_sysfs_unlink(const char *name)
{
	if (slab_kset)
		sysfs_remove_link(&slab_kset->kobj, name);
}

}  // namespace quarn
