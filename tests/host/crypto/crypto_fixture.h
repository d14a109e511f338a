// The fixture of the crypto host tests: the crypto manager on the chain,
// fresh algorithm records, and a registry left empty after every test.
#pragma once

#include "../kernel_errno.h"

#include <memory>
#include <string>
#include <vector>

#include "../../../crypto/internal.h"
#include "crypto/aes.h"
#include "crypto/algapi.h"
#include "err.h"
#include "fake_crypto_env.h"
#include "../fakes.h"
#include "slab.h"

namespace crypto_test {

// The names of the registry's entries, head first, with an L for larvals.
inline std::vector<std::string> registry_names()
{
	std::vector<std::string> names;
	quarn::crypto_alg *alg;
	list_for_each_entry(alg, &quarn::crypto_alg_list, list)
		names.push_back(std::string(quarn::crypto_is_larval(alg) ? "L:" : "") + alg->driver_name);
	return names;
}

// The driver name of what a lookup finds, or the error.
inline std::string lookup(const char *name, quarn::u32 type = 0, quarn::u32 mask = 0)
{
	quarn::crypto_alg *alg = quarn::crypto_alg_mod_lookup(name, type, mask);
	if (quarn::IS_ERR(alg))
		return "error " + std::to_string(quarn::PTR_ERR(alg));
	std::string found = alg->driver_name;
	quarn::crypto_mod_put(alg);
	return found;
}

inline std::string error(int err) { return "error " + std::to_string(err); }

// The /proc/crypto text, read through the iterator in one pass.
inline std::string proc_crypto_text()
{
	fake_crypto::seq_text().clear();
	quarn::loff_t pos = 0;
	void *v = quarn::crypto_proc_start(nullptr, &pos);
	while (v) {
		quarn::crypto_proc_show(nullptr, v);
		v = quarn::crypto_proc_next(nullptr, v, &pos);
	}
	quarn::crypto_proc_stop(nullptr, v);
	return fake_crypto::seq_text();
}

// A cipher that copies its input, or one that gets every block wrong.
void copy_block(quarn::crypto_tfm *, quarn::u8 *dst, const quarn::u8 *src);
int accept_key(quarn::crypto_tfm *, const quarn::u8 *, unsigned int);

inline std::unique_ptr<quarn::crypto_alg> new_cipher(const char *name, const char *driver, int priority)
{
	auto alg = std::make_unique<quarn::crypto_alg>();
	alg->flags = quarn::CRYPTO_ALG_TYPE_CIPHER;
	alg->blocksize = 16;
	alg->ctxsize = 16;
	alg->priority = priority;
	snprintf(alg->name, sizeof(alg->name), "%s", name);
	snprintf(alg->driver_name, sizeof(alg->driver_name), "%s", driver);
	alg->u.cipher = { 16, 32, accept_key, copy_block, copy_block };
	return alg;
}

class CryptoTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_crypto::reset();
		fakes::clear_kernel_log();
		manager_entry = { quarn::cryptomgr_event, nullptr, 0 };
		ASSERT_EQ(0, quarn::crypto_register_notifier(&manager_entry));
	}

	void TearDown() override
	{
		fake_crypto::run_held_threads();
		for (auto it = registered.rbegin(); it != registered.rend(); ++it)
			quarn::crypto_unregister_alg(*it);
		quarn::crypto_unregister_notifier(&manager_entry);
		EXPECT_EQ(std::vector<std::string>{}, registry_names()) << "the registry is left empty";
		EXPECT_EQ(0, quarn::crypto_alg_sem.activity) << "the registry's semaphore is released";
	}

	// Records that live until the end of the test: a cipher that copies
	// blocks, or a fresh copy of the AES record (a record cannot be
	// registered again once it has been removed).
	quarn::crypto_alg *make_cipher(const char *name, const char *driver, int priority)
	{
		owned.push_back(new_cipher(name, driver, priority));
		return owned.back().get();
	}
	quarn::crypto_alg *make_aes()
	{
		owned.push_back(std::make_unique<quarn::crypto_alg>(quarn::aes_generic_alg));
		return owned.back().get();
	}

	// Registers and remembers the record for the teardown.
	int add(quarn::crypto_alg *alg)
	{
		int err = quarn::crypto_register_alg(alg);
		if (!err)
			registered.push_back(alg);
		return err;
	}

	quarn::notifier_entry manager_entry;
	std::vector<quarn::crypto_alg *> registered;
	std::vector<std::unique_ptr<quarn::crypto_alg>> owned;
};

}  // namespace crypto_test
