// Templates and the instances they build, the spawns that tie an instance
// to the algorithms it uses, and template arguments.
#include "crypto/algapi.h"
#include "err.h"
#include "internal.h"
#include "module.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

namespace {

list_link crypto_template_list = LIST_HEAD_INIT(crypto_template_list);

bool crypto_tmpl_get(crypto_template *tmpl) { return module_get_if_module(tmpl->owner); }
void crypto_tmpl_put(crypto_template *tmpl) { module_put_if_module(tmpl->owner); }

void crypto_free_instance(crypto_instance *inst) { inst->tmpl->free(inst); }

// The destroy hook of a removed instance: its template frees it.
void crypto_destroy_instance(crypto_alg *alg)
{
	crypto_instance *inst = container_of(alg, &crypto_instance::alg);
	// Read before the free, which takes the instance's memory with it; the module reference goes
	// last, so that the template's code stays loaded while its free runs.
	crypto_template *tmpl = inst->tmpl;

	crypto_free_instance(inst);
	crypto_tmpl_put(tmpl);
}

// Marks the instance dead and moves it from the registry to list, to be
// freed through its template once its last reference goes. Caller holds
// crypto_alg_sem for writing.
void crypto_instance_unlink_dead(crypto_instance *inst, list_link *list)
{
	crypto_template *tmpl = inst->tmpl;

	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.flags |= CRYPTO_ALG_DEAD;
	// An instance that is on no template's list was never registered, so the dead mark is all it
	// needs.
	if (hlist_unhashed(&inst->list))
		return;
	// This reference is the one crypto_destroy_instance gives back. If the module is going away,
	// the instance stays on its template's list, and crypto_unregister_template frees it.
	if (!tmpl || !crypto_tmpl_get(tmpl))
		return;

	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	list_move(&inst->alg.list, list);
	hlist_del(&inst->list);
	inst->alg.destroy = crypto_destroy_instance;
}

// A template comes back with a reference on its module, which the caller must drop.
crypto_template *__crypto_lookup_template(const char *name)
{
	crypto_template *q, *tmpl = nullptr;

	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		// A template whose module is going away is not there.
		if (!crypto_tmpl_get(q))
			continue;
		tmpl = q;
		break;
	}
	up_read(&crypto_alg_sem);
	return tmpl;
}

crypto_spawn *stack_top(list_link *stack) { return list_first_entry(stack, crypto_spawn, list); }

}  // namespace

int crypto_register_template(crypto_template *tmpl)
{
	crypto_template *q;
	int err = -EEXIST;

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		// Compares records, not names. A second template of the same name is accepted, goes to the
		// head of the list and is the one later lookups find.
		if (q == tmpl)
			goto out;
	}
	list_add(&tmpl->list, &crypto_template_list);
	crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
	err = 0;
out:
	up_write(&crypto_alg_sem);
	return err;
}

void crypto_unregister_template(crypto_template *tmpl)
{
	crypto_instance *inst;
	list_link users;

	INIT_LIST_HEAD(&users);
	down_write(&crypto_alg_sem);
	// Once off the list the template can no longer be looked up by name.
	list_del_init(&tmpl->list);
	hlist_for_each_entry(inst, &tmpl->instances, list) {
		inst->alg.flags |= CRYPTO_ALG_DEAD;
		crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
		list_del_init(&inst->alg.list);
		// Instances of other templates may be built on this one; those go to users.
		crypto_remove_spawns(&inst->alg, &users, nullptr);
	}
	crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
	up_write(&crypto_alg_sem);

	// Freeing waits until the semaphore is released, because a template's free that calls
	// crypto_drop_spawn takes it for writing.
	hash_list_node *node = tmpl->instances.first;
	tmpl->instances.first = nullptr;
	while (node) {
		// Fetched before the free, since the node lies inside the instance.
		hash_list_node *next = node->next;
		crypto_free_instance(hlist_entry(node, crypto_instance, list));
		node = next;
	}
	crypto_remove_final(&users);
}

crypto_template *crypto_lookup_template(const char *name)
{
	crypto_template *tmpl = __crypto_lookup_template(name);

	if (!tmpl) {
		// For "cbc" this asks for the module "crypto-cbc". The result is ignored: the second
		// lookup shows whether the template has arrived, and null means it has not.
		crypto_request_module("crypto-%s", name);
		tmpl = __crypto_lookup_template(name);
	}
	return tmpl;
}

// Allocates head bytes for the caller, then the instance, then room for one spawn. The return
// value is the start of the block, so the instance is at that address plus head.
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head)
{
	auto *p = static_cast<u8 *>(kzalloc(head + sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL));
	if (!p)
		return ERR_PTR(-ENOMEM);

	auto *inst = reinterpret_cast<crypto_instance *>(p + head);
	// With name "cbc" and an algorithm "aes" whose driver is "aes-generic", the results are
	// "cbc(aes)" and "cbc(aes-generic)". snprintf returns the full length it wanted, so a value at
	// or above the array size means the name was cut.
	if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name) >=
		    static_cast<int>(CRYPTO_MAX_ALG_NAME) ||
	    snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver_name) >=
		    static_cast<int>(CRYPTO_MAX_ALG_NAME)) {
		kfree(p);
		return ERR_PTR(-ENAMETOOLONG);
	}
	return p;
}

crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg)
{
	auto *inst = static_cast<crypto_instance *>(crypto_alloc_instance2(name, alg, 0));
	if (IS_ERR(inst))
		return inst;

	auto *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
	// The mask makes the instance give way only to a replacement that agrees with alg in type and
	// in the asynchronous bit; crypto_remove_spawns applies it.
	int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
	if (err) {
		kfree(inst);
		return ERR_PTR<crypto_instance>(err);
	}
	return inst;
}

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst)
{
	int err = crypto_check_alg(&inst->alg);
	if (err)
		return err;

	// The instance runs the template's code, so a module reference on the instance has to pin the
	// template's module.
	inst->alg.owner = tmpl->owner;
	inst->alg.flags |= CRYPTO_ALG_INSTANCE;
	// Held until the end of the function, so the instance can still be read after the test even if
	// it is unregistered here. The probe thread retries on -EAGAIN.
	if (!crypto_mod_get(&inst->alg))
		return -EAGAIN;

	down_write(&crypto_alg_sem);
	crypto_larval *larval = __crypto_register_alg(&inst->alg);
	if (!IS_ERR(larval)) {
		// Done in the same write hold as the insertion, so nobody sees a registered instance
		// without its template.
		hlist_add_head(&inst->list, &tmpl->instances);
		inst->tmpl = tmpl;
	}
	up_write(&crypto_alg_sem);

	if (IS_ERR(larval)) {
		err = static_cast<int>(PTR_ERR(larval));
	} else {
		// Waits without the semaphore, which the test's own lookup of the algorithm needs. A
		// failed test still returns 0: the instance is then released through its template, and an
		// error would make the probe thread free it as well.
		crypto_wait_for_test(larval);
		// An instance that failed its test is of no use to anyone.
		if (!(inst->alg.flags & CRYPTO_ALG_TESTED))
			crypto_unregister_instance(inst);
	}
	crypto_mod_put(&inst->alg);
	return err;
}

int crypto_unregister_instance(crypto_instance *inst)
{
	list_link list;

	INIT_LIST_HEAD(&list);
	down_write(&crypto_alg_sem);
	// Collects the instances built on this one first, then the instance itself; all are released
	// after the semaphore is dropped.
	crypto_remove_spawns(&inst->alg, &list, nullptr);
	crypto_instance_unlink_dead(inst, &list);
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
	return 0;
}

// ---- Spawns ----

int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask)
{
	int err = -EAGAIN;

	spawn->inst = inst;
	spawn->mask = mask;
	down_write(&crypto_alg_sem);
	// Check and insertion share one write hold, so an algorithm on its way out gains no new users.
	// The spawn takes no reference on alg; crypto_spawn_alg does so for each transform.
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->users);
		spawn->alg = alg;
		err = 0;
	}
	up_write(&crypto_alg_sem);
	return err;
}

int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst,
		       const crypto_type_ops *frontend)
{
	// The exclusive or leaves the bits that differ, and maskset picks those that matter. With type
	// 0x5 and maskset 0xf, flags 0x85 pass and 0x84 do not.
	if ((alg->flags ^ frontend->type) & frontend->maskset)
		return -EINVAL;
	spawn->frontend = frontend;
	return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

void crypto_drop_spawn(crypto_spawn *spawn)
{
	// A spawn cut by crypto_remove_spawns has a null alg, and its link was left on a list local to
	// that function, so it must not be unlinked again.
	if (!spawn->alg)
		return;
	down_write(&crypto_alg_sem);
	list_del(&spawn->list);
	up_write(&crypto_alg_sem);
}

namespace {

// The spawn's algorithm with a reference, or -EAGAIN when it is gone or
// going (it is then marked dying so that a replacement is built).
crypto_alg *crypto_spawn_alg(crypto_spawn *spawn)
{
	down_read(&crypto_alg_sem);
	// crypto_remove_spawns clears this pointer under the write lock, so reading it and taking the
	// reference have to happen in one read hold.
	crypto_alg *alg = spawn->alg;
	bool held = alg && crypto_mod_get(alg);
	up_read(&crypto_alg_sem);

	if (held)
		return alg;
	if (alg)
		crypto_shoot_alg(alg);
	return ERR_PTR<crypto_alg>(-EAGAIN);
}

}  // namespace

crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return ERR_PTR<crypto_tfm>(PTR_ERR(alg));

	crypto_tfm *tfm = ERR_PTR<crypto_tfm>(-EINVAL);
	if (!((alg->flags ^ type) & mask))
		tfm = __crypto_alloc_tfm(alg, type, mask);
	// A type mismatch and a failed allocation both end here and return the reference. On success
	// it stays with the transform.
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn *spawn)
{
	crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return alg;

	// Needs a spawn set up by crypto_init_spawn2, which is what fills in frontend.
	void *mem = crypto_create_tfm(alg, spawn->frontend);
	if (IS_ERR(mem))
		crypto_mod_put(alg);
	return mem;
}

// ---- Dependent removal ----

void crypto_remove_spawns(crypto_alg *alg, list_link *list, crypto_alg *nalg)
{
	// Without a replacement this is alg's own flags, so the filter below finds no difference and
	// takes every spawn.
	u32 new_type = (nalg ? nalg : alg)->flags;
	crypto_spawn *spawn, *n;
	list_link top, stack, secondary;

	INIT_LIST_HEAD(&top);
	INIT_LIST_HEAD(&stack);
	INIT_LIST_HEAD(&secondary);

	list_for_each_entry_safe(spawn, n, &alg->users, list) {
		// Skips a user for which nalg is no substitute, as it differs in a bit the spawn's mask
		// covers.
		if ((spawn->alg->flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	// Depth first through the instances built on the ones found: every
	// spawn visited is cut from its algorithm, except on the way to nalg,
	// the replacement, which keeps the instances it reaches.
	list_link *spawns = &top;
	for (;;) {
		while (!list_empty(spawns)) {
			spawn = list_first_entry(spawns, crypto_spawn, list);
			// The stack is the path from alg to the current instance, newest at the head; each
			// spawn's algorithm is the instance of the spawn below it, or alg for the bottom one.
			list_move(&spawn->list, &stack);
			// Stops with spawn->alg still set, which marks the path to keep. The users of nalg
			// itself are not visited.
			if (&spawn->inst->alg == nalg)
				break;
			spawn->alg = nullptr;
			spawns = &spawn->inst->alg.users;
		}

		if (list_empty(&stack))
			break;
		spawn = stack_top(&stack);
		list_link *below = spawn->list.next;
		if (below != &stack) {
			// Restores the link cleared on the way down. If alg is used by A and A by nalg,
			// popping nalg's spawn gives A's spawn its alg back, so A survives too.
			n = list_entry(below, crypto_spawn, list);
			// The path to nalg keeps its links.
			if (spawn->alg && !n->alg)
				n->alg = below->next == &stack ? alg
							       : &list_entry(below->next, crypto_spawn, list)->inst->alg;
		}
		list_move(&spawn->list, &secondary);
		// Returns to the remaining users of the instance below, or to top when the stack has run
		// out.
		spawns = below == &stack ? &top : &list_entry(below, crypto_spawn, list)->inst->alg.users;
	}

	// A spawn that has its algorithm goes back on that algorithm's user list; one without takes
	// its instance down.
	list_for_each_entry_safe(spawn, n, &secondary, list) {
		if (spawn->alg)
			list_move(&spawn->list, &spawn->alg->users);
		else
			crypto_instance_unlink_dead(spawn->inst, list);
	}
}

// Call without crypto_alg_sem: the last put may destroy an instance, and its template's free may
// need the semaphore for writing.
void crypto_remove_final(list_link *list)
{
	crypto_alg *alg, *n;

	list_for_each_entry_safe(alg, n, list, list) {
		// Unlinked before the put, after which the record may no longer exist.
		list_del_init(&alg->list);
		crypto_alg_put(alg);
	}
}

// ---- Template arguments ----

crypto_attr_type *crypto_get_attr_type(crypto_attr_header **tb)
{
	// Slot 0 is reserved for the type attribute; the template's arguments start at slot 1.
	crypto_attr_header *attr = tb[0];

	if (!attr)
		return ERR_PTR<crypto_attr_type>(-ENOENT);
	if (attr->length < sizeof(crypto_attr_header) + sizeof(crypto_attr_type) || attr->kind != CRYPTOA_TYPE)
		return ERR_PTR<crypto_attr_type>(-EINVAL);
	return reinterpret_cast<crypto_attr_type *>(attr + 1);
}

int crypto_check_attr_type(crypto_attr_header **tb, u32 type)
{
	crypto_attr_type *algt = crypto_get_attr_type(tb);

	if (IS_ERR(algt))
		return static_cast<int>(PTR_ERR(algt));
	// Only bits set in the requester's mask count, so a mask of 0 accepts any type.
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}

const char *crypto_attr_alg_name(crypto_attr_header *attr)
{
	if (!attr)
		return ERR_PTR<const char>(-ENOENT);
	if (attr->length < sizeof(crypto_attr_header) + sizeof(crypto_attr_alg) || attr->kind != CRYPTOA_ALG)
		return ERR_PTR<const char>(-EINVAL);
	auto *alga = reinterpret_cast<crypto_attr_alg *>(attr + 1);
	// Terminates the name inside the attribute itself. The returned pointer refers to that
	// attribute and is good only as long as it is.
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}

crypto_alg *crypto_attr_alg2(crypto_attr_header *attr, const crypto_type_ops *frontend, u32 type, u32 mask)
{
	const char *name = crypto_attr_alg_name(attr);

	if (IS_ERR(name))
		return ERR_PTR<crypto_alg>(PTR_ERR(name));
	return crypto_find_alg(name, frontend, type, mask);
}

// On an error *num is left as it was.
int crypto_attr_u32(crypto_attr_header *attr, u32 *num)
{
	if (!attr)
		return -ENOENT;
	if (attr->length < sizeof(crypto_attr_header) + sizeof(crypto_attr_num) || attr->kind != CRYPTOA_U32)
		return -EINVAL;
	*num = reinterpret_cast<crypto_attr_num *>(attr + 1)->num;
	return 0;
}

}  // namespace quarn
