// The text of /proc/crypto: one block of lines per registry entry,
// algorithms and larvals alike, newest first.
#include "internal.h"
#include "module.h"
#include "seq_file.h"

namespace quarn {

namespace {

// Counts from the head on each call, with 0 as the newest entry; a position at or past the end
// gives null. The caller must hold crypto_alg_sem.
crypto_alg *registry_entry_at(loff_t pos)
{
	crypto_alg *alg;

	list_for_each_entry(alg, &crypto_alg_list, list) {
		if (!pos--)
			return alg;
	}
	return nullptr;
}

}  // namespace

// The semaphore is held for reading from start to stop: registrations
// wait while a read is in progress.
void *crypto_proc_start(seq_file *, loff_t *pos)
{
	// Taken even when no entry is found, because the sequence file code calls stop after start in
	// either case.
	down_read(&crypto_alg_sem);
	return registry_entry_at(*pos);
}

void *crypto_proc_next(seq_file *, void *v, loff_t *pos)
{
	auto *alg = static_cast<crypto_alg *>(v);

	// The position moves on even at the last entry. With three entries, the call at position 2
	// stores 3 and returns null, and a later start at 3 finds nothing, so the last block is not
	// shown again.
	++*pos;
	return alg->list.next == &crypto_alg_list ? nullptr : list_entry(alg->list.next, crypto_alg, list);
}

void crypto_proc_stop(seq_file *, void *) { up_read(&crypto_alg_sem); }

int crypto_proc_show(seq_file *m, void *v)
{
	auto *alg = static_cast<crypto_alg *>(v);

	seq_printf(m, "name         : %s\n", alg->name);
	seq_printf(m, "driver       : %s\n", alg->driver_name);
	seq_printf(m, "module       : %s\n", alg->owner ? module_name(alg->owner) : "kernel");
	seq_printf(m, "priority     : %d\n", alg->priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->refcnt));
	seq_printf(m, "selftest     : %s\n", (alg->flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", (alg->flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");

	// Has to precede the type's show hook and the switch: a larval is only a placeholder and gets
	// its raw flags printed instead of type details.
	if (alg->flags & CRYPTO_ALG_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->flags);
		goto out;
	}
	// A type with a show hook prints its own details; the switch serves those without one.
	if (alg->type && alg->type->show) {
		alg->type->show(m, alg);
		goto out;
	}
	switch (alg->flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_LARVAL)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->u.cipher.min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->u.cipher.max_keysize);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}
out:
	// All paths meet here, since the blank line is what separates one entry's block from the next.
	seq_printf(m, "\n");
	return 0;
}

}  // namespace quarn
