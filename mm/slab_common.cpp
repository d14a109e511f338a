// Slab caches as their users see them: creation with merging into a
// compatible older cache, destruction, kmalloc with its size classes and
// large-block path, the duplication helpers, and the start-up that builds
// the allocator's own bookkeeping caches before any other cache exists.
#include "cmdline.h"
#include "diagnostics.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "mutex.h"
#include "printk.h"
#include "rcupdate.h"
#include "slab.h"
#include "slab_internal.h"
#include "string.h"
#include "task_state.h"
#include "uaccess.h"
#include "vsprintf.h"

namespace quarn {

int slab_stage;
LIST_HEAD(slab_cache_list);
bool slab_merge_disabled;
kmem_cache *kmem_cache_cache;
kmem_cache *kmem_cache_node_cache;
kmem_cache *kmalloc_class_table[14];
s8 kmalloc_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;

namespace {

DEFINE_MUTEX(slab_list_mutex);

// The two bookkeeping caches before they can hold their own records.
kmem_cache boot_kmem_cache, boot_kmem_cache_node;

// Cache flags that survive creation.
constexpr unsigned long CACHE_CREATE_MASK = 0x8e6000;
// A cache with any of these never takes or gives new users.
constexpr unsigned long CACHE_NEVER_MERGE = 0xa90c00;
// Merging needs the same setting of these.
constexpr unsigned long CACHE_MERGE_SAME = 0x24100;
constexpr size_t KMALLOC_MAX_CACHE_SIZE = 8192;
constexpr size_t KMALLOC_LOOKUP_MAX = 0x800000;
constexpr uintptr_t VMALLOC_RANGE_START = 0xC0000000;
constexpr uintptr_t VMALLOC_RANGE_END = 0xFFFCD000;

kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, void (*ctor)(void *))
{
	if (slab_merge_disabled || (flags & CACHE_NEVER_MERGE) || ctor)
		return nullptr;
	unsigned int rounded = round_up_to(static_cast<unsigned int>(size), 4u);
	unsigned int a = slab_calculate_alignment(flags, static_cast<unsigned int>(align), rounded);
	rounded = round_up_to(rounded, a);
	// Oldest first: the list runs from the newest cache to the oldest.
	for (list_link *l = slab_cache_list.prev; l != &slab_cache_list; l = l->prev) {
		kmem_cache *s = container_of(l, &kmem_cache::cache_link);
		if (slab_unmergeable(s))
			continue;
		if (rounded > static_cast<unsigned int>(s->size))
			continue;
		if ((flags & CACHE_MERGE_SAME) != (s->flags & CACHE_MERGE_SAME))
			continue;
		if (static_cast<unsigned int>(s->size) & (a - 1))
			continue;
		if (static_cast<unsigned int>(s->size) - rounded >= 4)
			continue;
		return s;
	}
	return nullptr;
}

kmem_cache *cache_alias(kmem_cache *s, const char *name, size_t size)
{
	s->user_count++;
	if (static_cast<s32>(size) > s->object_size)
		s->object_size = static_cast<s32>(size);
	s32 used = static_cast<s32>(round_up_to<size_t>(size, 4));
	if (used > s->used_size)
		s->used_size = used;
	if (slab_sysfs_alias(s, name)) {
		s->user_count--;
		return nullptr;
	}
	return s;
}

int cache_create(const char *name, size_t size, size_t align, unsigned long flags, void (*ctor)(void *),
		 kmem_cache **out)
{
	if (!size)
		return -EINVAL;
	const char *cache_name = kstrdup_const(name, GFP_STANDARD);
	if (!cache_name)
		return -ENOMEM;
	auto *s = static_cast<kmem_cache *>(kmem_cache_alloc(kmem_cache_cache, GFP_STANDARD | GFP_ZERO));
	if (!s) {
		kfree_const(cache_name);
		return -ENOMEM;
	}
	s->name = cache_name;
	s->object_size = s->size = static_cast<s32>(size);
	s->align = static_cast<s32>(slab_calculate_alignment(flags, static_cast<unsigned int>(align), static_cast<unsigned int>(size)));
	s->ctor = ctor;
	int err = slub_cache_setup(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache_cache, s);
		kfree_const(cache_name);
		return err;
	}
	s->user_count = 1;
	list_add(&s->cache_link, &slab_cache_list);
	*out = s;
	return 0;
}

void boot_cache_create(kmem_cache *s, const char *name, size_t size, unsigned long flags)
{
	s->name = name;
	s->size = s->object_size = static_cast<s32>(size);
	s->align = static_cast<s32>(slab_calculate_alignment(flags, 128, static_cast<unsigned int>(size)));
	int err = slub_cache_setup(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
	s->user_count = -1;
}

// The static record moves into an object of "kmem_cache"; its slabs
// learn their new owner.
kmem_cache *boot_cache_copy(kmem_cache *static_cache)
{
	auto *s = static_cast<kmem_cache *>(kmem_cache_alloc(kmem_cache_cache, GFP_ZERO));
	memcpy(s, static_cast<const void *>(static_cache), sizeof(*s));
	slab_flush_all(s);
	kmem_cache_node *n = s->node_record;
	for (list_link *l = n->partial_list.next; l != &n->partial_list; l = l->next)
		container_of(l, &page::lru)->private_data = reinterpret_cast<unsigned long>(s);
	list_add(&s->cache_link, &slab_cache_list);
	return s;
}

void kmalloc_caches_create()
{
	for (int i = 0; i < 16; i++)
		kmalloc_size_index[i] = 7;
	for (int i = 16; i < 24; i++)
		kmalloc_size_index[i] = 8;
	for (int i = 7; i <= 13; i++) {
		if (kmalloc_class_table[i])
			continue;
		auto *s = static_cast<kmem_cache *>(kmem_cache_alloc(kmem_cache_cache, GFP_ZERO));
		if (!s)
			panic("Out of memory when creating slab %s\n", static_cast<const char *>(nullptr));
		boot_cache_create(s, nullptr, 1UL << i, 0);
		list_add(&s->cache_link, &slab_cache_list);
		s->user_count = 1;
		kmalloc_class_table[i] = s;
	}
	slab_stage = STAGE_UP;
	for (int i = 7; i <= 13; i++)
		kmalloc_class_table[i]->name = kasprintf(0, "kmalloc-%d", 1 << i);
}

bool get_int_option(char *value, int *out)
{
	return value && get_option(&value, out);
}

int slab_nomerge_option(char *)
{
	slab_merge_disabled = true;
	return 1;
}
boot_setup("slab_nomerge", slab_nomerge_option);
int slub_nomerge_option(char *value) { return slab_nomerge_option(value); }
boot_setup("slub_nomerge", slub_nomerge_option);

int slub_min_order_option(char *value)
{
	get_int_option(value, &slub_min_order);
	return 1;
}
boot_setup("slub_min_order=", slub_min_order_option);

int slub_max_order_option(char *value)
{
	get_int_option(value, &slub_max_order);
	if (slub_max_order > static_cast<int>(MAX_ORDER) - 1)
		slub_max_order = MAX_ORDER - 1;
	return 1;
}
boot_setup("slub_max_order=", slub_max_order_option);

int slub_min_objects_option(char *value)
{
	get_int_option(value, &slub_min_objects);
	return 1;
}
boot_setup("slub_min_objects=", slub_min_objects_option);

void *krealloc_internal(const void *block, size_t new_size, gfp_t gfp)
{
	size_t ks = block ? ksize(block) : 0;
	if (ks >= new_size)
		return const_cast<void *>(block);
	void *fresh = kmalloc_for_caller(new_size, gfp);
	if (fresh && block)
		memcpy(fresh, block, ks);
	return fresh;
}

}  // namespace

void slab_list_lock() { mutex_lock(&slab_list_mutex); }
void slab_list_unlock() { mutex_unlock(&slab_list_mutex); }

bool slab_unmergeable(const kmem_cache *s)
{
	return slab_merge_disabled || (s->flags & CACHE_NEVER_MERGE) || s->ctor || s->user_count < 0;
}

bool slab_allocator_ready() { return slab_stage >= STAGE_UP; }

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
			      void (*ctor)(void *))
{
	unsigned long given = flags;
	slab_list_lock();
	flags &= CACHE_CREATE_MASK;
	kmem_cache *s = find_mergeable(size, align, flags, ctor);
	if (s)
		s = cache_alias(s, name, size);
	int err = 0;
	if (!s)
		err = cache_create(name, size, align, flags, ctor, &s);
	slab_list_unlock();
	if (err) {
		if (given & CACHE_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
		pr_warn("kmem_cache_create(%s) failed with error %d", name, err);
		mm_dump_stack();
		return nullptr;
	}
	return s;
}

void kmem_cache_destroy(kmem_cache *s)
{
	slab_list_lock();
	if (--s->user_count) {
		slab_list_unlock();
		return;
	}
	if (slub_cache_close(s)) {
		// Objects are still in use: freeing the record would leave their
		// slabs pointing at nothing. The cache stays, usable.
		pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
		mm_dump_stack();
		slab_list_unlock();
		return;
	}
	list_del(&s->cache_link);
	bool rcu = s->flags & CACHE_DESTROY_BY_RCU;
	slab_list_unlock();
	if (rcu)
		rcu_barrier_sched();
	slab_sysfs_remove(s);
}

void slub_boot_init()
{
	kmem_cache_node_cache = &boot_kmem_cache_node;
	kmem_cache_cache = &boot_kmem_cache;
	boot_cache_create(kmem_cache_node_cache, "kmem_cache_node", sizeof(kmem_cache_node), CACHE_HWCACHE_ALIGN);
	slab_stage = STAGE_PARTIAL;
	boot_cache_create(kmem_cache_cache, "kmem_cache", sizeof(kmem_cache), CACHE_HWCACHE_ALIGN);
	kmem_cache_cache = boot_cache_copy(&boot_kmem_cache);
	kmem_cache_node_cache = boot_cache_copy(&boot_kmem_cache_node);
	kmalloc_caches_create();
	pr_info("SLUB: HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, Nodes=%d\n", 16, slub_min_order,
		slub_max_order, slub_min_objects, 1, 1);
}

void slab_late_boot_hook() {}

namespace {

// The size class of a request of 1 to 8192 bytes: always within the
// table, whose last class is 8192 bytes.
inline int kmalloc_index_of(size_t size)
{
	if (size <= 192)
		return kmalloc_size_index[(size - 1) / 8];
	return 32 - __builtin_clzl(size - 1);
}

static_assert((1u << (array_size(kmalloc_class_table) - 1)) == KMALLOC_MAX_CACHE_SIZE,
	      "the table's last class serves the largest cached size");

}  // namespace

kmem_cache *kmalloc_slab_for_size(size_t size)
{
	if (size > KMALLOC_LOOKUP_MAX)
		return nullptr;
	if (!size)
		return static_cast<kmem_cache *>(KMALLOC_ZERO_SIZE);
	int index = kmalloc_index_of(size);
	if (index >= static_cast<int>(array_size(kmalloc_class_table)))
		return nullptr;
	return kmalloc_class_table[index];
}

void *kmalloc_order(size_t, gfp_t gfp, unsigned int order)
{
	page *pg = kmem_pages_alloc(gfp | GFP_COMPOUND, order);
	return pg ? page_to_virt(pg) : nullptr;
}

namespace {

// What ksize reports for an object of cache s.
size_t cache_usable_size(const kmem_cache *s)
{
	return static_cast<size_t>((s->flags & CACHE_DESTROY_BY_RCU) ? s->used_size : s->size);
}

// The general allocation, and the usable size of what it gives: inlined
// into __kmalloc, which drops the size, and kmalloc_sized.
[[gnu::always_inline]] inline void *kmalloc_with_size(size_t size, gfp_t gfp, size_t *usable)
{
	if (size > KMALLOC_MAX_CACHE_SIZE) {
		unsigned int order = size_to_order(size);
		*usable = PAGE_SIZE << order;
		return kmalloc_order(size, gfp, order);
	}
	// Up to the largest cached size the class needs no bound test.
	kmem_cache *s = size ? kmalloc_class_table[kmalloc_index_of(size)] : static_cast<kmem_cache *>(KMALLOC_ZERO_SIZE);
	if (kmalloc_zero_or_null(s)) {
		*usable = 0;
		return s;
	}
	*usable = cache_usable_size(s);
	return slab_alloc(s, gfp);
}

}  // namespace

void *__kmalloc(size_t size, gfp_t gfp)
{
	size_t usable;
	return kmalloc_with_size(size, gfp, &usable);
}

void *kmalloc_for_caller(size_t size, gfp_t gfp) { return __kmalloc(size, gfp); }

[[gnu::always_inline]] void *kmalloc_sized(size_t size, gfp_t gfp, size_t *usable)
{
	return kmalloc_with_size(size, gfp, usable);
}

size_t ksize(const void *block)
{
	if (kmalloc_zero_or_null(block))
		return 0;
	page *pg = virt_to_head_page(block);
	if (!page_flag_test(pg, PG_slab))
		return PAGE_SIZE << compound_order(pg);
	return cache_usable_size(slab_owner(pg));
}

void *__krealloc(const void *block, size_t new_size, gfp_t gfp)
{
	if (!new_size)
		return KMALLOC_ZERO_SIZE;
	return krealloc_internal(block, new_size, gfp);
}

void *krealloc(const void *block, size_t new_size, gfp_t gfp)
{
	if (!new_size) {
		kfree(block);
		return KMALLOC_ZERO_SIZE;
	}
	void *fresh = krealloc_internal(block, new_size, gfp);
	if (fresh && fresh != block)
		kfree(block);
	return fresh;
}

void kzfree(const void *block)
{
	if (kmalloc_zero_or_null(block))
		return;
	memset(const_cast<void *>(block), 0, ksize(block));
	kfree(block);
}

char *kstrdup(const char *text, gfp_t gfp)
{
	if (!text)
		return nullptr;
	size_t len = strlen(text) + 1;
	auto *copy = static_cast<char *>(kmalloc_for_caller(len, gfp));
	if (copy)
		memcpy(copy, text, len);
	return copy;
}

char *kstrndup(const char *text, size_t max, gfp_t gfp)
{
	if (!text)
		return nullptr;
	size_t len = strnlen(text, max);
	auto *copy = static_cast<char *>(kmalloc_for_caller(len + 1, gfp));
	if (copy) {
		memcpy(copy, text, len);
		copy[len] = 0;
	}
	return copy;
}

const char *kstrdup_const(const char *text, gfp_t gfp)
{
	if (kernel_rodata_contains(text))
		return text;
	return kstrdup(text, gfp);
}

void kfree_const(const char *text)
{
	if (!kernel_rodata_contains(text))
		kfree(text);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *copy = kmalloc_for_caller(len, gfp);
	if (copy)
		memcpy(copy, src, len);
	return copy;
}

void *memdup_user(user_ptr<const void> src, size_t len)
{
	void *copy = kmalloc_for_caller(len, GFP_STANDARD);
	if (!copy)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(copy, src, len)) {
		kfree(copy);
		return ERR_PTR(-EFAULT);
	}
	return copy;
}

char *strndup_user(user_ptr<const char> src, long n)
{
	long length = strnlen_user(src, n);
	if (!length)
		return ERR_PTR<char>(-EFAULT);
	if (length > n)
		return ERR_PTR<char>(-EINVAL);
	auto *copy = static_cast<char *>(memdup_user(src, static_cast<size_t>(length)));
	if (IS_ERR(copy))
		return copy;
	copy[length - 1] = 0;
	return copy;
}

void kvfree(const void *block)
{
	uintptr_t addr = reinterpret_cast<uintptr_t>(block);
	if (addr >= VMALLOC_RANGE_START && addr < VMALLOC_RANGE_END)
		vfree(block);
	else
		kfree(block);
}

}  // namespace quarn
