// The crypto API as its users and its algorithm providers see it: the
// algorithm record, transforms, lookup by name and registration.
//
// An algorithm is found by its generic name ("aes") or its driver name
// ("aes-generic"); among implementations of one generic name the highest
// priority wins. A transform is the per-user object that carries the
// algorithm's context (for a cipher, the expanded key).
#pragma once

#include "atomic.h"
#include "list.h"
#include "types.h"

namespace quarn {

struct crypto_alg;
struct crypto_tfm;
struct module;
struct notifier_entry;
struct seq_file;
struct skbuff;

// Algorithm flags. Bits 0-3 are the type.
constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x00000001;
constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x00000002;
constexpr u32 CRYPTO_ALG_LARVAL = 0x00000010;
constexpr u32 CRYPTO_ALG_DEAD = 0x00000020;
constexpr u32 CRYPTO_ALG_DYING = 0x00000040;
constexpr u32 CRYPTO_ALG_ASYNC = 0x00000080;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x00000100;
constexpr u32 CRYPTO_ALG_TESTED = 0x00000400;
constexpr u32 CRYPTO_ALG_INSTANCE = 0x00000800;
// Found only by callers that name this bit in their type or mask.
constexpr u32 CRYPTO_ALG_INTERNAL = 0x00002000;

// Transform flags: the top 12 bits report results, the rest are requests.
constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000;

// Names and driver names, with their terminating NUL.
constexpr size_t CRYPTO_MAX_ALG_NAME = 64;

// The algorithm's context starts this far into a transform: the largest
// alignment the memory allocator guarantees.
constexpr unsigned int CRYPTO_TFM_CTX_OFFSET = 128;

// Messages on the registry's notifier chain.
constexpr unsigned long CRYPTO_MSG_ALG_REQUEST = 0;     // data: the request larval
constexpr unsigned long CRYPTO_MSG_ALG_REGISTER = 1;    // data: the new algorithm
constexpr unsigned long CRYPTO_MSG_ALG_UNREGISTER = 2;  // data: the algorithm
constexpr unsigned long CRYPTO_MSG_TMPL_REGISTER = 3;   // data: the template
constexpr unsigned long CRYPTO_MSG_TMPL_UNREGISTER = 4;

// A front-end type: an interface (hashes, block modes, ...) layered over
// algorithms. No front-end is built in; modules may bring one.
struct crypto_type_ops {
	unsigned int (*ctxsize)(crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(crypto_alg *alg);
	int (*init)(crypto_tfm *tfm, u32 type, u32 mask);
	int (*init_tfm)(crypto_tfm *tfm);
	void (*show)(seq_file *m, crypto_alg *alg);
	int (*report)(skbuff *skb, crypto_alg *alg);
	crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
	u32 type;
	u32 maskclear;
	u32 maskset;
	u32 tfmsize;  // bytes of front-end data before the crypto_tfm part
};

// A single-block cipher. Keys and blocks reach it aligned to the
// algorithm's alignment mask.
struct cipher_alg {
	u32 min_keysize;
	u32 max_keysize;
	int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// A compressor: dlen holds the room in dst and receives the bytes written.
struct compress_alg {
	int (*compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct crypto_alg {
	list_link list;   // in the registry, newest first
	list_link users;  // spawns of instances built on this algorithm
	u32 flags;
	u32 blocksize;
	u32 ctxsize;
	u32 alignmask;  // one less than a power of two
	int priority;
	atomic_t refcnt;
	char name[CRYPTO_MAX_ALG_NAME];
	char driver_name[CRYPTO_MAX_ALG_NAME];
	const crypto_type_ops *type;
	union {
		cipher_alg cipher;
		compress_alg compress;
	} u;
	int (*init)(crypto_tfm *tfm);
	void (*exit)(crypto_tfm *tfm);
	void (*destroy)(crypto_alg *alg);  // when the reference count reaches 0
	module *owner;                     // null for built-in algorithms
};

// The operations a transform offers, chosen at its creation.
struct cipher_tfm_ops {
	int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*encrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*decrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_tfm_ops {
	int (*compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

// A transform. The algorithm's context follows at CRYPTO_TFM_CTX_OFFSET;
// a front-end's data, if any, precedes the record.
struct crypto_tfm {
	u32 flags;
	union {
		cipher_tfm_ops cipher;
		compress_tfm_ops compress;
	} ops;
	// Set by a front-end type; when set it replaces the algorithm's exit.
	void (*exit)(crypto_tfm *tfm);
	crypto_alg *alg;
};
static_assert(sizeof(crypto_tfm) <= CRYPTO_TFM_CTX_OFFSET);

inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return reinterpret_cast<u8 *>(tfm) + CRYPTO_TFM_CTX_OFFSET; }
inline const void *crypto_tfm_ctx(const crypto_tfm *tfm)
{
	return reinterpret_cast<const u8 *>(tfm) + CRYPTO_TFM_CTX_OFFSET;
}
// The context aligned to the algorithm's mask (room was reserved for it).
inline void *crypto_tfm_ctx_aligned(crypto_tfm *tfm)
{
	uintptr_t mask = tfm->alg->alignmask;
	return reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(crypto_tfm_ctx(tfm)) + mask) & ~mask);
}
inline u32 crypto_tfm_alg_type(const crypto_tfm *tfm) { return tfm->alg->flags & CRYPTO_ALG_TYPE_MASK; }
inline unsigned int crypto_tfm_alg_blocksize(const crypto_tfm *tfm) { return tfm->alg->blocksize; }
inline u32 crypto_tfm_get_flags(const crypto_tfm *tfm) { return tfm->flags; }
inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 flags) { tfm->flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 flags) { tfm->flags &= ~flags; }

// Transforms. Errors come back in pointer form.
crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask);
crypto_tfm *__crypto_alloc_tfm(crypto_alg *alg, u32 type, u32 mask);
void *crypto_alloc_tfm(const char *name, const crypto_type_ops *frontend, u32 type, u32 mask);
void *crypto_create_tfm(crypto_alg *alg, const crypto_type_ops *frontend);
// mem is where the allocation starts (the transform itself without a
// front-end); clears and frees it. Nothing for a null mem.
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);
inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }

// Lookups return the algorithm with a reference (crypto_mod_put drops it).
crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
crypto_alg *crypto_find_alg(const char *name, const crypto_type_ops *frontend, u32 type, u32 mask);
// 1 when an algorithm of that name, type and mask can be had, else 0.
int crypto_has_alg(const char *name, u32 type, u32 mask);

int crypto_register_alg(crypto_alg *alg);
int crypto_register_algs(crypto_alg *algs, int count);
int crypto_unregister_alg(crypto_alg *alg);
int crypto_unregister_algs(crypto_alg *algs, int count);

crypto_alg *crypto_mod_get(crypto_alg *alg);
void crypto_mod_put(crypto_alg *alg);
// Marks the algorithm dying: current users keep it, new lookups skip it.
void crypto_shoot_alg(crypto_alg *alg);

int crypto_register_notifier(notifier_entry *nb);
int crypto_unregister_notifier(notifier_entry *nb);
// Sends msg on the chain; asks for the crypto manager module when nobody
// answers, and sends again.
int crypto_probing_notify(unsigned long msg, void *data);

// The test result for the algorithm registered under that driver name.
void crypto_alg_tested(const char *driver_name, int err);

// Single-block ciphers.
inline crypto_tfm *crypto_alloc_cipher(const char *name, u32 type, u32 mask)
{
	return crypto_alloc_base(name, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER,
				 mask | CRYPTO_ALG_TYPE_MASK);
}
inline void crypto_free_cipher(crypto_tfm *tfm) { crypto_free_tfm(tfm); }
inline int crypto_cipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->ops.cipher.setkey(tfm, key, keylen);
}
inline void crypto_cipher_encrypt_one(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	tfm->ops.cipher.encrypt_one(tfm, dst, src);
}
inline void crypto_cipher_decrypt_one(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	tfm->ops.cipher.decrypt_one(tfm, dst, src);
}

// Compressors.
inline int crypto_comp_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->ops.compress.compress(tfm, src, slen, dst, dlen);
}
inline int crypto_comp_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
				  unsigned int *dlen)
{
	return tfm->ops.compress.decompress(tfm, src, slen, dst, dlen);
}

// Installed by __crypto_alloc_tfm by the algorithm's type; 0.
int cipher_tfm_ops_init(crypto_tfm *tfm);
int compress_tfm_ops_init(crypto_tfm *tfm);

}  // namespace quarn
