// Per-user records: the process and pending-signal counts of a real uid,
// kept in a 128-bucket hash. The hash is guarded by disabling interrupts,
// because records are also dropped where interrupts are off; the last put
// unhashes under that guard, so a lookup never returns a record whose
// count has reached zero.
#include "cred.h"

#include "init.h"
#include "irqflags.h"
#include "slab.h"

namespace quarn {

uid_cache root_user = {
	.count = ATOMIC_INIT(1),
	.processes = ATOMIC_INIT(1),
	.sigpending = ATOMIC_INIT(0),
	.inotify_watches = ATOMIC_INIT(0),
	.inotify_devs = ATOMIC_INIT(0),
	.epoll_watches = ATOMIC_INIT(0),
	.locked_shm = 0,
	.uidhash_node = {nullptr, nullptr},
	.uid = 0,
};

namespace {

constexpr unsigned int UIDHASH_SZ = 128;

hash_list_head uidhash_table[UIDHASH_SZ];
kmem_cache *uid_cachep;

hash_list_head *uidhashentry(u32 uid) { return &uidhash_table[(uid + (uid >> 7)) & (UIDHASH_SZ - 1)]; }

// Interrupts are off.
uid_cache *uid_hash_find(u32 uid, hash_list_head *head)
{
	uid_cache *user;
	hlist_for_each_entry(user, head, uidhash_node) {
		if (user->uid == uid)
			return get_uid(user);
	}
	return nullptr;
}


}  // namespace

int uid_cache_init()
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(uid_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				       nullptr);
	for (hash_list_head &head : uidhash_table)
		head.first = nullptr;

	unsigned long flags;
	local_irq_save(flags);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(0));
	local_irq_restore(flags);
	return 0;
}
core_initcall(uid_cache_init);

uid_cache *uid_record_lookup(u32 uid)
{
	unsigned long flags;
	local_irq_save(flags);
	uid_cache *user = uid_hash_find(uid, uidhashentry(uid));
	local_irq_restore(flags);
	return user;
}

uid_cache *uid_record_alloc(u32 uid)
{
	hash_list_head *head = uidhashentry(uid);
	unsigned long flags;

	local_irq_save(flags);
	uid_cache *up = uid_hash_find(uid, head);
	local_irq_restore(flags);
	if (up)
		return up;

	uid_cache *created = static_cast<uid_cache *>(kmem_cache_alloc(uid_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!created)
		return nullptr;
	created->uid = uid;
	atomic_set(&created->count, 1);

	// Another task may have inserted the same uid while we slept.
	local_irq_save(flags);
	up = uid_hash_find(uid, head);
	if (up) {
		local_irq_restore(flags);
		kmem_cache_free(uid_cachep, created);
		return up;
	}
	hlist_add_head(&created->uidhash_node, head);
	local_irq_restore(flags);
	return created;
}

void uid_record_put(uid_cache *up)
{
	if (!up)
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (atomic_dec_and_test(&up->count)) {
		hlist_del_init(&up->uidhash_node);
		local_irq_restore(flags);
		kmem_cache_free(uid_cachep, up);
		return;
	}
	local_irq_restore(flags);
}

}  // namespace quarn
