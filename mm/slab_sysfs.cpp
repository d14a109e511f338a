// The cache files under /sys/kernel/slab: the directory name of a cache,
// the aliases of merged caches, and the 19 attribute files. The files
// themselves appear once sysfs exists; until then aliases queue up.
#include "errno.h"
#include "internal.h"
#include "kstrtox.h"
#include "printk.h"
#include "slab.h"
#include "slab_internal.h"
#include "slab_sysfs.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

struct slab_saved_alias {
	kmem_cache *cache;
	const char *name;
	slab_saved_alias *next;
};

slab_saved_alias *slab_alias_list;

ssize_t show_int(char *buf, long value) { return sprintf(buf, "%d\n", static_cast<int>(value)); }

ssize_t slab_size_show(kmem_cache *s, char *buf) { return show_int(buf, s->size); }
ssize_t object_size_show(kmem_cache *s, char *buf) { return show_int(buf, s->object_size); }
ssize_t objs_per_slab_show(kmem_cache *s, char *buf) { return show_int(buf, shape_objects(s->slab_shape)); }
ssize_t order_show(kmem_cache *s, char *buf) { return show_int(buf, shape_order(s->slab_shape)); }

ssize_t order_store(kmem_cache *s, const char *buf, size_t length)
{
	unsigned long order;
	int err = kstrtoul(buf, 10, &order);
	if (err)
		return err;
	if (order > static_cast<unsigned long>(slub_max_order) || order < static_cast<unsigned long>(slub_min_order))
		return -EINVAL;
	// An order too small for one object is refused and the shape kept.
	u32 shape = s->slab_shape, min_shape = s->min_shape;
	gfp_t page_gfp = s->page_gfp;
	if (order < shape_order(s->min_shape) || !slub_calculate_sizes(s, static_cast<int>(order))) {
		s->slab_shape = shape;
		s->min_shape = min_shape;
		s->page_gfp = page_gfp;
		return -EINVAL;
	}
	return static_cast<ssize_t>(length);
}

ssize_t min_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", static_cast<unsigned long>(s->min_partial)); }

ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length)
{
	unsigned long value;
	int err = kstrtoul(buf, 10, &value);
	if (err)
		return err;
	s->min_partial = static_cast<u32>(value < 5 ? 5 : value > 10 ? 10 : value);
	return static_cast<ssize_t>(length);
}

ssize_t cpu_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", static_cast<unsigned int>(s->cpu_partial)); }

ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t length)
{
	unsigned long value;
	int err = kstrtoul(buf, 10, &value);
	if (err)
		return err;
	if (value)
		return -EINVAL;
	s->cpu_partial = 0;
	slab_flush_all(s);
	return static_cast<ssize_t>(length);
}

// Neither CPU nor partial slabs are counted in total here.
ssize_t objects_show(kmem_cache *, char *buf) { return sprintf(buf, "%lu\n", 0UL); }
ssize_t objects_partial_show(kmem_cache *s, char *buf)
{
	return sprintf(buf, "%lu\n", slab_count_partial(s->node_record, false));
}
ssize_t partial_show(kmem_cache *s, char *buf)
{
	return sprintf(buf, "%lu\n", static_cast<unsigned long>(s->node_record->partial_count));
}
ssize_t cpu_slabs_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->cpu_slot->cpu_page ? 1UL : 0UL); }

ssize_t ctor_show(kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	return sprintf(buf, "%pS\n", reinterpret_cast<void *>(s->ctor));
}

ssize_t aliases_show(kmem_cache *s, char *buf) { return show_int(buf, s->user_count < 0 ? 0 : s->user_count - 1); }
ssize_t align_show(kmem_cache *s, char *buf) { return show_int(buf, s->align); }
ssize_t hwcache_align_show(kmem_cache *s, char *buf) { return show_int(buf, !!(s->flags & CACHE_HWCACHE_ALIGN)); }
ssize_t reclaim_account_show(kmem_cache *s, char *buf) { return show_int(buf, !!(s->flags & CACHE_RECLAIM_ACCOUNT)); }

ssize_t reclaim_account_store(kmem_cache *s, const char *buf, size_t length)
{
	s->flags &= ~CACHE_RECLAIM_ACCOUNT;
	if (buf[0] == '1')
		s->flags |= CACHE_RECLAIM_ACCOUNT;
	return static_cast<ssize_t>(length);
}

ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf) { return show_int(buf, !!(s->flags & CACHE_DESTROY_BY_RCU)); }
ssize_t shrink_show(kmem_cache *, char *) { return 0; }

ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	kmem_cache_shrink(s);
	return static_cast<ssize_t>(length);
}

ssize_t reserved_show(kmem_cache *s, char *buf) { return show_int(buf, s->reserved); }
ssize_t slabs_cpu_partial_show(kmem_cache *, char *buf) { return sprintf(buf, "%d(%d)\n", 0, 0); }

}  // namespace

const slab_attribute slab_attributes[SLAB_ATTRIBUTE_COUNT] = {
	{"slab_size", 0400, slab_size_show, nullptr},
	{"object_size", 0400, object_size_show, nullptr},
	{"objs_per_slab", 0400, objs_per_slab_show, nullptr},
	{"order", 0600, order_show, order_store},
	{"min_partial", 0600, min_partial_show, min_partial_store},
	{"cpu_partial", 0600, cpu_partial_show, cpu_partial_store},
	{"objects", 0400, objects_show, nullptr},
	{"objects_partial", 0400, objects_partial_show, nullptr},
	{"partial", 0400, partial_show, nullptr},
	{"cpu_slabs", 0400, cpu_slabs_show, nullptr},
	{"ctor", 0400, ctor_show, nullptr},
	{"aliases", 0400, aliases_show, nullptr},
	{"align", 0400, align_show, nullptr},
	{"hwcache_align", 0400, hwcache_align_show, nullptr},
	{"reclaim_account", 0600, reclaim_account_show, reclaim_account_store},
	{"destroy_by_rcu", 0400, destroy_by_rcu_show, nullptr},
	{"shrink", 0600, shrink_show, shrink_store},
	{"reserved", 0400, reserved_show, nullptr},
	{"slabs_cpu_partial", 0400, slabs_cpu_partial_show, nullptr},
};

const slab_attribute *slab_attribute_find(const char *name)
{
	for (const slab_attribute &a : slab_attributes)
		if (!strcmp(a.name, name))
			return &a;
	return nullptr;
}

ssize_t slab_attr_show(kmem_cache *s, const slab_attribute *attr, char *buf)
{
	if (!attr->show)
		return -EIO;
	return attr->show(s, buf);
}

ssize_t slab_attr_store(kmem_cache *s, const slab_attribute *attr, const char *buf, size_t length)
{
	if (!attr->store)
		return -EIO;
	return attr->store(s, buf, length);
}

char *slab_sysfs_name(kmem_cache *s)
{
	if (slab_unmergeable(s))
		return const_cast<char *>(s->name);
	char *id = static_cast<char *>(kmalloc(128, GFP_STANDARD));
	if (!id)
		return nullptr;
	char *p = id;
	*p++ = ':';
	if (s->flags & CACHE_DMA)
		*p++ = 'd';
	if (s->flags & CACHE_RECLAIM_ACCOUNT)
		*p++ = 'a';
	*p++ = 't';
	*p++ = '-';
	sprintf(p, "%07d", static_cast<int>(s->size));
	return id;
}

int slab_sysfs_alias(kmem_cache *s, const char *name)
{
	if (slab_stage >= STAGE_FULL)
		return slab_sysfs_link(s, name);
	auto *alias = static_cast<slab_saved_alias *>(kmalloc(sizeof(slab_saved_alias), GFP_STANDARD));
	if (!alias)
		return -ENOMEM;
	alias->cache = s;
	alias->name = name;
	alias->next = slab_alias_list;
	slab_alias_list = alias;
	return 0;
}

int slab_sysfs_add(kmem_cache *s)
{
	bool unmergeable = slab_unmergeable(s);
	if (unmergeable)
		slab_sysfs_unlink(s->name);
	char *name = slab_sysfs_name(s);
	if (!name)
		return -ENOMEM;
	int err = slab_sysfs_directory_add(s, name);
	if (!unmergeable) {
		if (!err)
			slab_sysfs_alias(s, s->name);
		kfree(name);
	}
	return err;
}

void slab_sysfs_remove(kmem_cache *s)
{
	if (slab_stage < STAGE_FULL)
		return;
	slab_sysfs_directory_remove(s);
}

// The directories of the caches made so far, then the saved aliases.
int slab_sysfs_start()
{
	slab_list_lock();
	slab_stage = STAGE_FULL;
	for (list_link *l = slab_cache_list.next; l != &slab_cache_list; l = l->next) {
		kmem_cache *s = container_of(l, &kmem_cache::cache_link);
		if (slab_sysfs_add(s))
			pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}
	while (slab_saved_alias *alias = slab_alias_list) {
		slab_alias_list = alias->next;
		if (slab_sysfs_alias(alias->cache, alias->name))
			pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", alias->name);
		kfree(alias);
	}
	slab_list_unlock();
	return 0;
}

}  // namespace quarn
