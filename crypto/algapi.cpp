// Registration and unregistration of algorithms, and the test result that
// releases a newly registered one to its users.
#include "crypto/algapi.h"
#include "err.h"
#include "internal.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

// Takes algorithm records through validation into the shared registry list and out again.
// crypto_register_alg checks the record, then inserts it with a test larval under the write side
// of crypto_alg_sem, and waits for the verdict only after releasing the semaphore.
// crypto_alg_tested finds that larval by driver name, marks the algorithm tested and wakes the
// waiters. Removal unlinks the record under the semaphore, but finishes the collected dependents
// after it is released.
int crypto_check_alg(crypto_alg *alg)
{
	// A mask must be one less than a power of two: 3 & 4 is 0 and passes, 5 & 6 is 4 and fails.
	if (alg->alignmask & (alg->alignmask + 1))
		return -EINVAL;
	// Cipher bounce buffers live on the stack.
	if (alg->blocksize > PAGE_SIZE / 8)
		return -EINVAL;
	// crypto_alg_find_best relies on this: request larvals rank at -1, below every registered
	// algorithm.
	if (alg->priority < 0)
		return -EINVAL;

	atomic_set(&alg->refcnt, 1);

	if (!alg->driver_name[0]) {
		static constexpr char suffix[] = "-generic";
		// sizeof counts the terminator, so the joined name fits whole: "aes" needs 3 + 9 = 12
		// bytes for "aes-generic".
		if (strlen(alg->name) + sizeof(suffix) > CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
		strlcpy(alg->driver_name, alg->name, CRYPTO_MAX_ALG_NAME);
		strlcat(alg->driver_name, suffix, CRYPTO_MAX_ALG_NAME);
	}
	return 0;
}

// The caller holds crypto_alg_sem for writing. The new record loses CRYPTO_ALG_TESTED while its
// larval carries the flag, so a lookup for tested algorithms matches the larval and waits. The
// larval keeps its own reference on the algorithm.
crypto_larval *__crypto_register_alg(crypto_alg *alg)
{
	crypto_alg *q;

	if (crypto_is_dead(alg))
		return ERR_PTR<crypto_larval>(-EAGAIN);

	INIT_LIST_HEAD(&alg->users);
	alg->flags &= ~CRYPTO_ALG_TESTED;

	list_for_each_entry(q, &crypto_alg_list, list) {
		if (q == alg)
			return ERR_PTR<crypto_larval>(-EEXIST);
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->driver_name, q->driver_name))
				return ERR_PTR<crypto_larval>(-EEXIST);
			continue;
		}
		// A generic name and a driver name must never be confused.
		if (!strcmp(q->driver_name, alg->name) || !strcmp(q->name, alg->driver_name))
			return ERR_PTR<crypto_larval>(-EEXIST);
	}

	crypto_larval *larval = crypto_larval_alloc(alg->name, alg->flags | CRYPTO_ALG_TESTED, 0);
	if (IS_ERR(larval))
		return larval;
	larval->adult = crypto_mod_get(alg);
	if (!larval->adult) {
		kfree(larval);
		return ERR_PTR<crypto_larval>(-ENOENT);
	}
	// This single reference belongs to the registry; crypto_larval_kill drops it.
	atomic_set(&larval->alg.refcnt, 1);
	memcpy(larval->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.priority = alg->priority;

	// The larval goes in front, so that lookups find it and wait.
	list_add(&alg->list, &crypto_alg_list);
	list_add(&larval->alg.list, &crypto_alg_list);
	return larval;
}

// Must run without crypto_alg_sem, because both crypto_alg_tested and crypto_larval_kill take it
// for writing.
void crypto_wait_for_test(crypto_larval *larval)
{
	int answer = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);

	if (answer == NOTIFY_STOP) {
		// A test thread runs; a kill only cuts the wait short.
		wait_for_completion_killable(&larval->done);
	} else if (answer == NOTIFY_DONE) {
		// Nobody tests algorithms here: take them as they are.
		crypto_alg_tested(larval->alg.driver_name, 0);
	}
	crypto_larval_kill(&larval->alg);
}

int crypto_register_alg(crypto_alg *alg)
{
	int err = crypto_check_alg(alg);
	if (err)
		return err;

	down_write(&crypto_alg_sem);
	crypto_larval *larval = __crypto_register_alg(alg);
	up_write(&crypto_alg_sem);
	if (IS_ERR(larval))
		return static_cast<int>(PTR_ERR(larval));

	crypto_wait_for_test(larval);
	return 0;
}

int crypto_register_algs(crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int err = crypto_register_alg(&algs[i]);
		if (err) {
			// Undo the earlier registrations, newest first: a failure at index 2 unregisters 1,
			// then 0.
			while (--i >= 0)
				crypto_unregister_alg(&algs[i]);
			return err;
		}
	}
	return 0;
}

void crypto_alg_tested(const char *driver_name, int err)
{
	crypto_larval *test = nullptr;
	crypto_alg *q;
	list_link removals;

	INIT_LIST_HEAD(&removals);
	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		if (!strcmp(q->driver_name, driver_name)) {
			test = crypto_larval_of(q);
			break;
		}
	}
	if (!test) {
		pr_err("alg: Unexpected test result for %s: %d\n", driver_name, err);
		goto unlock;
	}

	// The larval cannot be freed while this function uses it, since crypto_larval_kill needs the
	// semaphore to unlink it before dropping the registry's reference.
	test->alg.flags |= CRYPTO_ALG_DEAD;
	{
		crypto_alg *alg = test->adult;
		// An empty link means crypto_remove_alg took the algorithm out during the test. Waiters
		// are still woken, but get -EAGAIN because the tested flag stays clear.
		if (err || list_empty(&alg->list))
			goto complete;

		alg->flags |= CRYPTO_ALG_TESTED;
		list_for_each_entry(q, &crypto_alg_list, list) {
			if (q == alg || crypto_is_moribund(q))
				continue;
			if (crypto_is_larval(q)) {
				// Requesters waiting for this name get it now.
				crypto_larval *larval = crypto_larval_of(q);
				if (strcmp(alg->name, q->name) && strcmp(alg->driver_name, q->name))
					continue;
				// The first algorithm to satisfy a request keeps it, and its flags must agree with
				// the request in every bit of the mask.
				if (larval->adult || ((q->flags ^ alg->flags) & larval->mask))
					continue;
				if (!crypto_mod_get(alg))
					continue;
				larval->adult = alg;
				continue;
			}
			if (strcmp(alg->name, q->name))
				continue;
			// A better implementation of the name keeps its instances.
			if (strcmp(alg->driver_name, q->driver_name) && q->priority > alg->priority)
				continue;
			crypto_remove_spawns(q, &removals, alg);
		}
	}

complete:
	complete_all(&test->done);
unlock:
	up_write(&crypto_alg_sem);
	crypto_remove_final(&removals);
}

// The caller holds crypto_alg_sem for writing. Membership is decided by address, so a record that
// is not on the list gives -ENOENT without its link being touched.
int crypto_remove_alg(crypto_alg *alg, list_link *list)
{
	crypto_alg *q;
	bool registered = false;

	list_for_each_entry(q, &crypto_alg_list, list) {
		if (q == alg) {
			registered = true;
			break;
		}
	}
	if (!registered)
		return -ENOENT;

	alg->flags |= CRYPTO_ALG_DEAD;
	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->list);
	crypto_remove_spawns(alg, list, nullptr);
	return 0;
}

int crypto_unregister_alg(crypto_alg *alg)
{
	list_link removals;

	INIT_LIST_HEAD(&removals);
	down_write(&crypto_alg_sem);
	int err = crypto_remove_alg(alg, &removals);
	up_write(&crypto_alg_sem);
	if (err)
		return err;

	if (alg->destroy)
		alg->destroy(alg);
	crypto_remove_final(&removals);
	return 0;
}

int crypto_unregister_algs(crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int err = crypto_unregister_alg(&algs[i]);
		if (err)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].driver_name, algs[i].name, err);
	}
	return 0;
}

}  // namespace quarn
