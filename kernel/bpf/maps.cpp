// The two map types: the hash map (buckets of chains, elements replaced
// and removed under RCU so that lockless readers never meet freed memory)
// and the array map (a fixed number of zero-filled values), and the
// helpers through which programs reach maps.
#include "bpf.h"

#include "err.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "jhash.h"
#include "prandom.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"

namespace quarn {

namespace {

constexpr gfp_t USER_GFP = 0x200D0;

u32 attr_u32(const bpf_call_attributes *attr, unsigned int off)
{
	u32 v;
	// Copying avoids any demand on the alignment of bytes. The map types below read the key size
	// at 4, the value size at 8 and the number of entries at 12.
	memcpy(&v, attr->bytes + off, 4);
	return v;
}

// Gives 8 for 5 and for 8. Above 0xFFFFFFF8 the sum would wrap to 0, so callers must bound v
// first.
u32 round8(u32 v) { return (v + 7) & ~7u; }

// Records that fall back to virtual memory when they are large. The size
// is the caller's to ask for: one the board cannot spare is refused
// quietly (no warning, and no process killed for it).
void *alloc_large(size_t size)
{
	// Both ways return zeroed memory, on which the empty buckets and the initial array values
	// rely.
	void *p = kmalloc(size, USER_GFP | __GFP_NOWARN | __GFP_ZERO);
	if (!p)
		p = __vmalloc(size, GFP_STANDARD | GFP_ZONE_HIGH | GFP_ZERO | GFP_NO_WARN | GFP_NO_RETRY,
			      kernel_page_prot());
	return p;
}

void free_large(void *p) { kvfree(p); }

// --- Hash map --------------------------------------------------------------------------

struct hash_element {
	hash_list_node node;
	rcu_head rcu;
	// The full hash is kept so that most other keys in a chain are passed over without comparing
	// their bytes.
	u32 hash;
	u32 pad;
	// The value follows the key in the same allocation, at round8(key_size), so that it is 8-byte
	// aligned too.
	char key[] __attribute__((aligned(8)));
};

struct hash_map {
	bpf_map map;
	hash_list_head *buckets;
	u32 count;
	// Always a power of two, so that hash & (n_buckets - 1) picks a bucket.
	u32 n_buckets;
	u32 elem_size;
};

hash_map *to_hash(bpf_map *map) { return container_of(map, &hash_map::map); }

bpf_map *hash_create(const bpf_call_attributes *attr)
{
	auto *h = static_cast<hash_map *>(kzalloc(sizeof(hash_map), USER_GFP));
	if (!h)
		return ERR_PTR<bpf_map>(-ENOMEM);
	h->map.key_size = attr_u32(attr, 4);
	h->map.value_size = attr_u32(attr, 8);
	h->map.max_entries = attr_u32(attr, 12);
	// err is set ahead of each group of tests, so that every jump to fail carries the right code.
	int err = -EINVAL;
	if (!h->map.max_entries || !h->map.key_size || !h->map.value_size)
		goto fail;
	err = -E2BIG;
	if (h->map.key_size > 512)
		goto fail;
	err = -ENOMEM;
	// With these bounds the doubling below stops at 2^30 at the latest, and elem_size cannot
	// overflow.
	if (h->map.max_entries > (1u << 30) || h->map.value_size > (1u << 20))
		goto fail;
	h->n_buckets = 1;
	// Rounds up to a power of two: 1000 entries get 1024 buckets.
	while (h->n_buckets < h->map.max_entries)
		h->n_buckets <<= 1;
	// From 2^30 buckets on the array is 4 GiB, past what a size holds.
	if (h->n_buckets > ~size_t{0} / sizeof(hash_list_head))
		goto fail;
	h->buckets = static_cast<hash_list_head *>(alloc_large(sizeof(hash_list_head) * h->n_buckets));
	if (!h->buckets)
		goto fail;
	h->elem_size = sizeof(hash_element) + round8(h->map.key_size) + h->map.value_size;
	return &h->map;
fail:
	// No jump comes here with buckets allocated, so the record is all there is to free.
	kfree(h);
	return ERR_PTR<bpf_map>(err);
}

u32 key_hash(const hash_map *h, const void *key) { return jhash(key, h->map.key_size, 0); }

// The acquire loads pair with the release store in chain_add_head: a reader that meets an element
// also sees its key, hash and value. Callers must keep elements from being freed meanwhile, by RCU
// or by having interrupts off.
hash_element *hash_find(hash_map *h, hash_list_head *head, u32 hash, const void *key)
{
	for (hash_list_node *n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n;
	     n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
		hash_element *e = container_of(n, &hash_element::node);
		if (e->hash == hash && !memcmp(e->key, key, h->map.key_size))
			return e;
	}
	return nullptr;
}

void *hash_lookup(bpf_map *map, const void *key)
{
	hash_map *h = to_hash(map);
	u32 hash = key_hash(h, key);
	hash_element *e = hash_find(h, &h->buckets[hash & (h->n_buckets - 1)], hash, key);
	// The result points into the element itself, so it may be used only while the reader is
	// protected by RCU.
	return e ? e->key + round8(map->key_size) : nullptr;
}

void free_element_rcu(rcu_head *head) { kfree(container_of(head, &hash_element::rcu)); }

// Links first after the head, published with release order for readers.
void chain_add_head(hash_list_node *n, hash_list_head *head)
{
	hash_list_node *first = head->first;
	// The new node must lead on to the old chain before it is published, or a reader arriving at
	// it would lose the rest.
	n->next = first;
	n->pprev = &head->first;
	if (first)
		first->pprev = &n->next;
	__atomic_store_n(&head->first, n, __ATOMIC_RELEASE);
}

// Replaces a whole element rather than writing into the old one, so a reader gets either the old
// value or the new, not a mixture.
int hash_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
	if (flags > BPF_EXIST)
		return -EINVAL;
	hash_map *h = to_hash(map);
	// Allocated and filled before interrupts go off, which keeps that stretch short; on an error
	// below it is simply freed.
	auto *fresh = static_cast<hash_element *>(kmalloc(h->elem_size, GFP_ATOMIC));
	if (!fresh)
		return -ENOMEM;
	memcpy(fresh->key, key, map->key_size);
	memcpy(fresh->key + round8(map->key_size), value, map->value_size);
	fresh->hash = key_hash(h, key);
	hash_list_head *head = &h->buckets[fresh->hash & (h->n_buckets - 1)];
	unsigned long irq;
	local_irq_save(irq);
	hash_element *old = hash_find(h, head, fresh->hash, key);
	int err = 0;
	// A full map still takes a new value for a key it holds. For an absent key, being full is
	// reported first, even with BPF_EXIST.
	if (!old && h->count >= map->max_entries)
		err = -E2BIG;
	else if (old && flags == BPF_NOEXIST)
		err = -EEXIST;
	else if (!old && flags == BPF_EXIST)
		err = -ENOENT;
	if (err) {
		local_irq_restore(irq);
		kfree(fresh);
		return err;
	}
	// The new element goes in before the old one comes out, and in front of it, so a reader
	// starting at the head finds the key at every moment.
	chain_add_head(&fresh->node, head);
	if (old) {
		__hlist_del(&old->node);
		call_rcu(&old->rcu, free_element_rcu);
	} else {
		// Only a new key counts; a replacement leaves the number of elements the same.
		h->count++;
	}
	local_irq_restore(irq);
	return 0;
}

int hash_delete(bpf_map *map, const void *key)
{
	hash_map *h = to_hash(map);
	u32 hash = key_hash(h, key);
	unsigned long irq;
	local_irq_save(irq);
	hash_element *e = hash_find(h, &h->buckets[hash & (h->n_buckets - 1)], hash, key);
	if (!e) {
		local_irq_restore(irq);
		return -ENOENT;
	}
	// Search, unlinking and the count run with interrupts off, so that an update from an interrupt
	// cannot come between.
	__hlist_del(&e->node);
	h->count--;
	local_irq_restore(irq);
	call_rcu(&e->rcu, free_element_rcu);
	return 0;
}

// Walks the keys in bucket order. A key that is not in the map yields the first one, so a walk can
// begin with any absent key, and one whose current key was deleted starts over.
int hash_next_key(bpf_map *map, const void *key, void *next)
{
	hash_map *h = to_hash(map);
	u32 hash = key_hash(h, key);
	u32 i = hash & (h->n_buckets - 1);
	hash_element *e = hash_find(h, &h->buckets[i], hash, key);
	if (e) {
		hash_list_node *n = e->node.next;
		if (n) {
			memcpy(next, container_of(n, &hash_element::node)->key, map->key_size);
			return 0;
		}
		// The key was the last of its chain, so the search goes on with the next bucket.
		i++;
	} else {
		i = 0;
	}
	for (; i < h->n_buckets; i++) {
		hash_list_node *n = h->buckets[i].first;
		if (n) {
			memcpy(next, container_of(n, &hash_element::node)->key, map->key_size);
			return 0;
		}
	}
	return -ENOENT;
}

void hash_free(bpf_map *map)
{
	hash_map *h = to_hash(map);
	// Waits for readers still inside a chain; after that elements can be freed directly. Nobody
	// may begin a new use of the map by then.
	synchronize_rcu();
	for (u32 i = 0; i < h->n_buckets; i++) {
		hash_list_node *n = h->buckets[i].first;
		while (n) {
			// The link is read before its element is freed.
			hash_list_node *next = n->next;
			kfree(container_of(n, &hash_element::node));
			n = next;
		}
	}
	free_large(h->buckets);
	kfree(h);
}

// --- Array map -----------------------------------------------------------------------------

struct array_map {
	bpf_map map;
	// The value size rounded up to 8: the distance from one value to the next.
	u32 elem_size;
	u32 pad;
	char values[] __attribute__((aligned(8)));
};

array_map *to_array(bpf_map *map) { return container_of(map, &array_map::map); }

bpf_map *array_create(const bpf_call_attributes *attr)
{
	u32 key_size = attr_u32(attr, 4), value_size = attr_u32(attr, 8), max = attr_u32(attr, 12);
	// The key is the index itself, hence exactly 4 bytes.
	if (!max || key_size != 4 || !value_size)
		return ERR_PTR<bpf_map>(-EINVAL);
	// Larger sizes would wrap to 0 in round8, and the division below would then be by zero.
	if (value_size > 0xFFFFFFF8u)
		return ERR_PTR<bpf_map>(-ENOMEM);
	u32 elem = round8(value_size);
	// Dividing instead of multiplying tests the total size without overflowing: header and values
	// together must fit 32 bits.
	if (max > (0xFFFFFFFFu - sizeof(array_map)) / elem)
		return ERR_PTR<bpf_map>(-ENOMEM);
	auto *a = static_cast<array_map *>(alloc_large(sizeof(array_map) + static_cast<size_t>(max) * elem));
	if (!a)
		return ERR_PTR<bpf_map>(-ENOMEM);
	a->map.key_size = key_size;
	a->map.value_size = value_size;
	a->map.max_entries = max;
	a->elem_size = elem;
	return &a->map;
}

void *array_lookup(bpf_map *map, const void *key)
{
	array_map *a = to_array(map);
	u32 index;
	memcpy(&index, key, 4);
	// With values of 5 bytes elem_size is 8, so index 2 lies at offset 16. An index out of range
	// gives null.
	return index < map->max_entries ? a->values + static_cast<size_t>(index) * a->elem_size : nullptr;
}

int array_next_key(bpf_map *map, const void *key, void *next)
{
	u32 index, n;
	memcpy(&index, key, 4);
	// With 4 entries, key 9 leads to 0, 0 to 1, and 3 ends the walk with -ENOENT. max_entries is
	// never 0, so subtracting 1 cannot wrap.
	if (index >= map->max_entries)
		n = 0;
	else if (index == map->max_entries - 1)
		return -ENOENT;
	else
		n = index + 1;
	memcpy(next, &n, 4);
	return 0;
}

int array_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
	if (flags > BPF_EXIST)
		return -EINVAL;
	u32 index;
	memcpy(&index, key, 4);
	if (index >= map->max_entries)
		return -E2BIG;
	// Every index in range exists from creation on, so BPF_NOEXIST cannot succeed, and BPF_EXIST
	// acts like no flag.
	if (flags == BPF_NOEXIST)
		return -EEXIST;
	// Writes in place: a pointer from an earlier lookup shows the new bytes.
	memcpy(array_lookup(map, key), value, map->value_size);
	return 0;
}

// Array entries cannot be removed.
int array_delete(bpf_map *, const void *) { return -EINVAL; }

void array_free(bpf_map *map)
{
	// Readers may still hold pointers into the values, which share one allocation with the map.
	synchronize_rcu();
	free_large(to_array(map));
}

// --- Helpers ---------------------------------------------------------------------------------

bpf_map *map_of(u64 v) { return reinterpret_cast<bpf_map *>(static_cast<uintptr_t>(v)); }
void *ptr_of(u64 v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

u64 helper_map_lookup(u64 map, u64 key, u64, u64, u64)
{
	// Helpers take and return plain 64-bit registers; a failed lookup reaches the program as 0.
	return reinterpret_cast<uintptr_t>(map_of(map)->ops->lookup(map_of(map), ptr_of(key)));
}
u64 helper_map_update(u64 map, u64 key, u64 value, u64 flags, u64)
{
	// Widening through s64 keeps errors negative in the 64-bit register: -1 arrives as all ones,
	// not as 0xFFFFFFFF.
	return static_cast<u64>(static_cast<s64>(map_of(map)->ops->update(map_of(map), ptr_of(key), ptr_of(value), flags)));
}
u64 helper_map_delete(u64 map, u64 key, u64, u64, u64)
{
	return static_cast<u64>(static_cast<s64>(map_of(map)->ops->remove(map_of(map), ptr_of(key))));
}
u64 helper_random_u32(u64, u64, u64, u64, u64) { return prandom_u32(); }
u64 helper_processor_id(u64, u64, u64, u64, u64) { return 0; }

bpf_map_type_entry hash_type = {{nullptr, nullptr}, &bpf_hash_map_ops, BPF_MAP_TYPE_HASH};
bpf_map_type_entry array_type = {{nullptr, nullptr}, &bpf_array_map_ops, BPF_MAP_TYPE_ARRAY};

int bpf_map_types_init()
{
	bpf_map_type_register(&hash_type);
	bpf_map_type_register(&array_type);
	return 0;
}
late_initcall(bpf_map_types_init);

}  // namespace

const bpf_map_operations bpf_hash_map_ops = {
	.create = hash_create,
	.free = hash_free,
	.next_key = hash_next_key,
	.lookup = hash_lookup,
	.update = hash_update,
	.remove = hash_delete,
};

const bpf_map_operations bpf_array_map_ops = {
	.create = array_create,
	.free = array_free,
	.next_key = array_next_key,
	.lookup = array_lookup,
	.update = array_update,
	.remove = array_delete,
};

// The argument kinds stand in the order of the helper's parameters. The return kind says that the
// result may be null, so a program has to test it before use.
const bpf_helper_prototype bpf_helper_map_lookup_proto = {
	helper_map_lookup, BPF_RET_PTR_TO_MAP_VALUE_OR_NULL, {BPF_ARG_MAP_PTR, BPF_ARG_PTR_TO_MAP_KEY}};
const bpf_helper_prototype bpf_helper_map_update_proto = {
	helper_map_update, BPF_RET_INTEGER,
	{BPF_ARG_MAP_PTR, BPF_ARG_PTR_TO_MAP_KEY, BPF_ARG_PTR_TO_MAP_VALUE, BPF_ARG_ANYTHING}};
const bpf_helper_prototype bpf_helper_map_delete_proto = {
	helper_map_delete, BPF_RET_INTEGER, {BPF_ARG_MAP_PTR, BPF_ARG_PTR_TO_MAP_KEY}};
const bpf_helper_prototype bpf_helper_random_u32_proto = {helper_random_u32, BPF_RET_INTEGER, {}};
const bpf_helper_prototype bpf_helper_processor_id_proto = {helper_processor_id, BPF_RET_INTEGER, {}};

}  // namespace quarn
