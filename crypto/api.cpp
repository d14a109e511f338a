// The algorithm registry: lookup by name and priority, larvals, module
// requests, and the creation and destruction of transforms.
#include "crypto/algapi.h"
#include "err.h"
#include "internal.h"
#include "kmod.h"
#include "module.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"

namespace quarn {

// Finds algorithms by name, loads modules or asks the notifier chain when none is registered, and
// builds transforms on the result. The list, guarded by crypto_alg_sem, holds both algorithms and
// larvals, which are placeholders that requesters sleep on. A lookup returns a referenced
// algorithm or an error; the transform built from it inherits that reference, and
// crypto_destroy_tfm gives it back. When something found is going away, -EAGAIN travels up to the
// allocation loops, which search again.
list_link crypto_alg_list = LIST_HEAD_INIT(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

int crypto_request_module(const char *fmt, const char *name)
{
	return __request_module(true, fmt, name);
}

// A reference on an algorithm comes with one on its owner, taken first. Null means the owner could
// not be held, and no count was changed.
crypto_alg *crypto_mod_get(crypto_alg *alg)
{
	return module_get_if_module(alg->owner) ? crypto_alg_get(alg) : nullptr;
}

void crypto_alg_put(crypto_alg *alg)
{
	if (atomic_dec_and_test(&alg->refcnt) && alg->destroy)
		alg->destroy(alg);
}

void crypto_mod_put(crypto_alg *alg)
{
	// The destroy hook may free the record: read the owner first.
	module *owner = alg->owner;

	crypto_alg_put(alg);
	module_put_if_module(owner);
}

// The caller holds crypto_alg_sem; the result carries a reference. A driver name match ends the
// search at once, whatever its priority, while a generic name goes to the highest priority: of two
// "aes" entries at 100 and 300, the latter wins. On a tie the entry nearer the head stays, which
// lets a test larval win over its own algorithm.
crypto_alg *crypto_alg_find_best(const char *name, u32 type, u32 mask)
{
	crypto_alg *q, *found = nullptr;
	// Starts below -1 so that a request larval can still be found when nothing better exists.
	int best = -2;

	list_for_each_entry(q, &crypto_alg_list, list) {
		if (crypto_is_moribund(q) || ((q->flags ^ type) & mask))
			continue;
		// A request larval serves only requesters that asked alike; a
		// test larval serves everyone who would get its adult.
		if (crypto_is_larval(q) && !crypto_is_test_larval(crypto_larval_of(q)) &&
		    crypto_larval_of(q)->mask != mask)
			continue;

		bool exact = !strcmp(q->driver_name, name);
		bool fuzzy = !strcmp(q->name, name);
		if (!exact && !(fuzzy && q->priority > best))
			continue;
		// An entry that cannot be held leaves best unchanged, so a lower priority one may still
		// serve.
		if (!crypto_mod_get(q))
			continue;

		best = q->priority;
		if (found)
			crypto_mod_put(found);
		found = q;
		if (exact)
			break;
	}
	return found;
}

crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	down_read(&crypto_alg_sem);
	crypto_alg *alg = crypto_alg_find_best(name, type, mask);
	up_read(&crypto_alg_sem);
	return alg;
}

namespace {

void crypto_larval_destroy(crypto_alg *alg)
{
	crypto_larval *larval = crypto_larval_of(alg);

	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}

// Puts a new request larval at the head of the registry unless the
// algorithm turned up meanwhile.
crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	crypto_larval *larval = crypto_larval_alloc(name, type, mask);
	if (IS_ERR(larval))
		return ERR_PTR<crypto_alg>(PTR_ERR(larval));

	// One reference for the registry, one for the requester.
	atomic_set(&larval->alg.refcnt, 2);

	down_write(&crypto_alg_sem);
	// Search again under the write lock: another requester may have added the same name since the
	// first lookup.
	crypto_alg *alg = crypto_alg_find_best(name, type, mask);
	if (!alg) {
		alg = &larval->alg;
		list_add(&alg->list, &crypto_alg_list);
	}
	up_write(&crypto_alg_sem);

	if (alg != &larval->alg) {
		// This larval was never on the list and has no adult, so it is freed directly instead of
		// through its reference count.
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_await(alg);
	}
	return alg;
}

}  // namespace

// The reference count is left at zero for the caller to set before the larval is published: 2 for
// a request, 1 for a test.
crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	auto *larval = static_cast<crypto_larval *>(kzalloc(sizeof(crypto_larval), GFP_KERNEL));
	if (!larval)
		return ERR_PTR<crypto_larval>(-ENOMEM);

	larval->mask = mask;
	larval->alg.flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.priority = -1;
	larval->alg.destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.users);
	strlcpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->done);
	return larval;
}

// Takes the semaphore itself and consumes the registry's reference. Waiters woken here without an
// adult get -ENOENT.
void crypto_larval_kill(crypto_alg *alg)
{
	crypto_larval *larval = crypto_larval_of(alg);

	down_write(&crypto_alg_sem);
	list_del_init(&alg->list);
	up_write(&crypto_alg_sem);
	complete_all(&larval->done);
	crypto_alg_put(alg);
}

// Consumes the caller's reference on the larval and returns the adult with a new one, or an error.
crypto_alg *crypto_larval_await(crypto_alg *alg)
{
	crypto_larval *larval = crypto_larval_of(alg);
	long left = wait_for_completion_killable_timeout(&larval->done, CRYPTO_LARVAL_TIMEOUT);

	alg = larval->adult;
	if (left < 0)
		alg = ERR_PTR<crypto_alg>(-EINTR);
	else if (!left)
		alg = ERR_PTR<crypto_alg>(-ETIMEDOUT);
	else if (!alg)
		alg = ERR_PTR<crypto_alg>(-ENOENT);
	else if (crypto_is_test_larval(larval) && !(alg->flags & CRYPTO_ALG_TESTED))
		alg = ERR_PTR<crypto_alg>(-EAGAIN);
	else if (!crypto_mod_get(alg))
		alg = ERR_PTR<crypto_alg>(-EAGAIN);
	// Last, because freeing the larval also drops its hold on the adult; the caller's own
	// reference must exist by then.
	crypto_mod_put(&larval->alg);
	return alg;
}

crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	if (!name)
		return ERR_PTR<crypto_alg>(-ENOENT);

	// Larvals have to match here so that requests can wait on them. Cutting type down to mask
	// keeps bits the caller does not care about out of a new larval's flags.
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	type &= mask;

	crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		crypto_request_module("crypto-%s", name);
		// A caller that excludes algorithms needing a fallback does not
		// want the modules that provide every variant.
		if (!((mask & CRYPTO_ALG_NEED_FALLBACK) && !(type & CRYPTO_ALG_NEED_FALLBACK)))
			crypto_request_module("crypto-%s-all", name);
		alg = crypto_alg_lookup(name, type, mask);
	}

	// Larvals found by a lookup are waited for here, so a larval handed back to the caller is one
	// it has just added and must get filled.
	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_await(alg) : alg;
	return crypto_larval_add(name, type, mask);
}

int crypto_notify(unsigned long msg, void *data)
{
	return blocking_notifier_call_chain(&crypto_chain, msg, data);
}

int crypto_probing_notify(unsigned long msg, void *data)
{
	int ok = crypto_notify(msg, data);

	// No listener answered: load the manager module and ask once more. A second NOTIFY_DONE goes
	// back to the caller.
	if (ok == NOTIFY_DONE) {
		crypto_request_module("%s", "cryptomgr");
		ok = crypto_notify(msg, data);
	}
	return ok;
}

crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	// Unless the caller says otherwise, only tested algorithms serve, and
	// internal ones are left to those who ask for them.
	if (!((type | mask) & CRYPTO_ALG_TESTED)) {
		type |= CRYPTO_ALG_TESTED;
		mask |= CRYPTO_ALG_TESTED;
	}
	if (!((type | mask) & CRYPTO_ALG_INTERNAL))
		mask |= CRYPTO_ALG_INTERNAL;

	crypto_alg *larval = crypto_larval_lookup(name, type, mask);
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;

	crypto_alg *alg;
	// The new larval has two references. The requester's goes in the wait or in the put below, the
	// registry's in crypto_larval_kill, which also releases others waiting for this name.
	if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
		alg = crypto_larval_await(larval);
	} else {
		crypto_mod_put(larval);
		alg = ERR_PTR<crypto_alg>(-ENOENT);
	}
	crypto_larval_kill(larval);
	return alg;
}

crypto_alg *crypto_find_alg(const char *name, const crypto_type_ops *frontend, u32 type, u32 mask)
{
	// The front-end's bits override the caller's: its maskclear strips them first, then its own
	// type and mask are added.
	if (frontend) {
		type &= frontend->maskclear;
		mask &= frontend->maskclear;
		type |= frontend->type;
		mask |= frontend->maskset;
		if (frontend->lookup)
			return frontend->lookup(name, type, mask);
	}
	return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);

	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

void crypto_shoot_alg(crypto_alg *alg)
{
	down_write(&crypto_alg_sem);
	alg->flags |= CRYPTO_ALG_DYING;
	up_write(&crypto_alg_sem);
}

int crypto_register_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }

int crypto_unregister_notifier(notifier_entry *nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

// ---- Transforms ----

namespace {

// The front-end, if there is one, decides the context size; the record's ctxsize counts only
// without one.
unsigned int crypto_ctxsize(crypto_alg *alg, u32 type, u32 mask)
{
	// Room to align the context beyond what the allocator guarantees.
	unsigned int len = alg->alignmask & ~(CRYPTO_TFM_CTX_OFFSET - 1);

	if (alg->type)
		return len + alg->type->ctxsize(alg, type, mask);
	return len + alg->ctxsize;
}

int crypto_init_ops(crypto_tfm *tfm, u32 type, u32 mask)
{
	const crypto_type_ops *frontend = tfm->alg->type;

	if (frontend)
		return frontend->init(tfm, type, mask);
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		return cipher_tfm_ops_init(tfm);
	case CRYPTO_ALG_TYPE_COMPRESS:
		return compress_tfm_ops_init(tfm);
	default:
		// Other types belong to front-ends; without one there are no
		// operations to install.
		return -EINVAL;
	}
}

// Cipher and compression transforms have nothing to undo.
void crypto_exit_ops(crypto_tfm *tfm)
{
	if (tfm->alg->type && tfm->exit)
		tfm->exit(tfm);
}

// The algorithm's own init, unless a front-end took over its life cycle.
int crypto_init_alg_hook(crypto_tfm *tfm)
{
	crypto_alg *alg = tfm->alg;

	if (tfm->exit || !alg->init)
		return 0;
	return alg->init(tfm);
}

}  // namespace

// On success the transform takes over the caller's reference on the algorithm. On failure the
// caller still owns it and must put it.
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask)
{
	unsigned int size = CRYPTO_TFM_CTX_OFFSET + crypto_ctxsize(alg, type, mask);
	int err;

	auto *tfm = static_cast<crypto_tfm *>(kzalloc(size, GFP_KERNEL));
	if (!tfm)
		return ERR_PTR<crypto_tfm>(-ENOMEM);

	tfm->alg = alg;
	err = crypto_init_ops(tfm, type, mask);
	if (err)
		goto free_tfm;
	err = crypto_init_alg_hook(tfm);
	if (err)
		goto exit_ops;
	return tfm;

exit_ops:
	crypto_exit_ops(tfm);
free_tfm:
	// The algorithm is going away: let the next lookup find a successor.
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(tfm);
	return ERR_PTR<crypto_tfm>(err);
}

// One allocation holds the front-end's part, then the crypto_tfm, then the context: with a tfmsize
// of 16 the crypto_tfm starts at byte 16. The start of the block is returned, and frontend must
// not be null. References pass as in __crypto_alloc_tfm.
void *crypto_create_tfm(crypto_alg *alg, const crypto_type_ops *frontend)
{
	unsigned int total = frontend->tfmsize + CRYPTO_TFM_CTX_OFFSET + frontend->extsize(alg);
	int err;

	auto *mem = static_cast<u8 *>(kzalloc(total, GFP_KERNEL));
	if (!mem)
		return ERR_PTR(-ENOMEM);

	auto *tfm = reinterpret_cast<crypto_tfm *>(mem + frontend->tfmsize);
	tfm->alg = alg;
	err = frontend->init_tfm(tfm);
	if (err)
		goto free_mem;
	err = crypto_init_alg_hook(tfm);
	if (err)
		goto exit_ops;
	return mem;

exit_ops:
	crypto_exit_ops(tfm);
free_mem:
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(mem);
	return ERR_PTR(err);
}

crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask)
{
	int err;

	for (;;) {
		crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
		if (IS_ERR(alg)) {
			err = static_cast<int>(PTR_ERR(alg));
		} else {
			crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = static_cast<int>(PTR_ERR(tfm));
		}
		// EAGAIN: what was found is going away; try for its successor.
		if (err != -EAGAIN)
			break;
		// Checked before each retry, so a killed task does not keep looping while algorithms come
		// and go.
		if (fatal_signal_pending(get_current())) {
			err = -EINTR;
			break;
		}
	}
	return ERR_PTR<crypto_tfm>(err);
}

void *crypto_alloc_tfm(const char *name, const crypto_type_ops *frontend, u32 type, u32 mask)
{
	int err;

	for (;;) {
		crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
		if (IS_ERR(alg)) {
			err = static_cast<int>(PTR_ERR(alg));
		} else {
			void *mem = crypto_create_tfm(alg, frontend);
			if (!IS_ERR(mem))
				return mem;
			crypto_mod_put(alg);
			err = static_cast<int>(PTR_ERR(mem));
		}
		if (err != -EAGAIN)
			break;
		if (fatal_signal_pending(get_current())) {
			err = -EINTR;
			break;
		}
	}
	return ERR_PTR(err);
}

// mem is the start of the allocation and tfm the transform inside it. A null mem is ignored.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm)
{
	if (!mem)
		return;

	crypto_alg *alg = tfm->alg;
	// Mirrors crypto_init_alg_hook: the algorithm's exit is called only when no front-end
	// installed its own. It comes before crypto_exit_ops, the reverse of the set-up order.
	if (!tfm->exit && alg->exit)
		alg->exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	// The context holds key material.
	kzfree(mem);
}

}  // namespace quarn
