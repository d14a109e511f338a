// The registry's own records, shared by the crypto core's files.
#pragma once

#include "completion.h"
#include "crypto.h"
#include "notifier.h"
#include "jiffies.h"
#include "semaphore.h"

namespace quarn {

// A placeholder in the registry. A request larval (empty driver name)
// stands for an algorithm that a lookup is waiting for; a test larval
// (driver name of its adult) holds a newly registered algorithm back until
// its test result arrives.
struct crypto_larval {
	crypto_alg alg;
	crypto_alg *adult;  // the algorithm that satisfies it, with a reference
	completion done;
	u32 mask;           // what the requester asked with
};

// Newest first. Readers look up under crypto_alg_sem held for reading;
// every change to the list or to an entry's flags holds it for writing.
extern list_link crypto_alg_list;
extern rwsem crypto_alg_sem;
extern blocking_notifier_chain crypto_chain;

// How long a lookup waits for a larval: 60 s.
constexpr unsigned long CRYPTO_LARVAL_TIMEOUT = 60 * HZ;

inline bool crypto_is_larval(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_LARVAL; }
inline bool crypto_is_dead(const crypto_alg *alg) { return alg->flags & CRYPTO_ALG_DEAD; }
inline bool crypto_is_moribund(const crypto_alg *alg) { return alg->flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING); }
inline crypto_larval *crypto_larval_of(crypto_alg *alg) { return container_of(alg, &crypto_larval::alg); }
inline bool crypto_is_test_larval(const crypto_larval *larval) { return larval->alg.driver_name[0] != 0; }

// A reference on the record alone (no module reference).
inline crypto_alg *crypto_alg_get(crypto_alg *alg)
{
	atomic_inc(&alg->refcnt);
	return alg;
}
void crypto_alg_put(crypto_alg *alg);

// The best live entry for name under type and mask, with a reference, or
// null. The caller holds crypto_alg_sem.
crypto_alg *crypto_alg_find_best(const char *name, u32 type, u32 mask);
crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg *alg);
// Waits for the larval and drops the caller's reference on it.
crypto_alg *crypto_larval_await(crypto_alg *alg);

// The registration checks, the default driver name, and the insertion with
// a test larval (caller holds crypto_alg_sem for writing).
int crypto_check_alg(crypto_alg *alg);
crypto_larval *__crypto_register_alg(crypto_alg *alg);
void crypto_wait_for_test(crypto_larval *larval);
// Unlinks alg (marking it dead) and collects the instances built on it;
// -ENOENT when it is not registered. Caller holds the semaphore for writing.
int crypto_remove_alg(crypto_alg *alg, list_link *list);
// Sends msg on the chain with no module request.
int crypto_notify(unsigned long msg, void *data);

// The cipher operations a transform gets when its algorithm needs aligned
// keys and blocks.
int cipher_setkey_checked(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
void cipher_encrypt_one_checked(crypto_tfm *tfm, u8 *dst, const u8 *src);
void cipher_decrypt_one_checked(crypto_tfm *tfm, u8 *dst, const u8 *src);

// A module request that fails quietly while the module loader is missing.
int crypto_request_module(const char *fmt, const char *name);

// The manager's self test: 0, or an error when the algorithm fails its
// known-answer vectors.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
// Start-up: the crypto manager on the chain.
int cryptomgr_init_notifier();
int cryptomgr_event(notifier_entry *nb, unsigned long msg, void *data);

// /proc/crypto's iterator: start takes crypto_alg_sem for reading, stop
// releases it.
void *crypto_proc_start(seq_file *m, loff_t *pos);
void *crypto_proc_next(seq_file *m, void *v, loff_t *pos);
void crypto_proc_stop(seq_file *m, void *v);
int crypto_proc_show(seq_file *m, void *v);

}  // namespace quarn
