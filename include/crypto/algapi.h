// What algorithm providers build with: templates and their instances,
// spawns, template arguments, queues of asynchronous requests and the
// small byte helpers.
#pragma once

#include "crypto.h"

namespace quarn {

struct crypto_instance;

// Template arguments: a null-terminated array of attribute pointers whose
// element 0 is the type attribute. Each attribute is a header followed by
// its payload.
struct crypto_attr_header {
	u16 length;  // including the 4-byte header
	u16 kind;
};
constexpr u16 CRYPTOA_UNSPEC = 0;
constexpr u16 CRYPTOA_ALG = 1;
constexpr u16 CRYPTOA_TYPE = 2;
constexpr u16 CRYPTOA_U32 = 3;

struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_num {
	u32 num;
};

// A template builds instances ("cbc(aes)") from other algorithms. create
// is used instead of alloc when present.
struct crypto_template {
	list_link list;
	hash_list_head instances;
	module *owner;
	crypto_instance *(*alloc)(crypto_attr_header **tb);
	void (*free)(crypto_instance *inst);
	int (*create)(crypto_template *tmpl, crypto_attr_header **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

// An algorithm built by a template. The template's private area follows.
struct crypto_instance {
	crypto_alg alg;
	crypto_template *tmpl;
	hash_list_node list;  // in the template's instances
};

inline void *crypto_instance_ctx(crypto_instance *inst) { return inst + 1; }

// Links an instance to an algorithm it uses: removing or replacing that
// algorithm removes the instance.
struct crypto_spawn {
	list_link list;  // in the used algorithm's users
	crypto_alg *alg;  // null once it is gone
	crypto_instance *inst;
	const crypto_type_ops *frontend;
	u32 mask;
};

int crypto_register_template(crypto_template *tmpl);
void crypto_unregister_template(crypto_template *tmpl);
// The template with a module reference, or null.
crypto_template *crypto_lookup_template(const char *name);

// head bytes, then the instance with one spawn, zeroed; names composed as
// "<template>(<algorithm>)". Returns the start of the block.
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head);
crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg);
int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
int crypto_unregister_instance(crypto_instance *inst);

int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask);
int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst,
		       const crypto_type_ops *frontend);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);

// Removes the instances built on alg (those that nalg, when given, does not
// keep) onto list; called with the registry's semaphore held for writing.
void crypto_remove_spawns(crypto_alg *alg, list_link *list, crypto_alg *nalg);
// Unlinks every algorithm on the list and drops its reference.
void crypto_remove_final(list_link *list);

crypto_attr_type *crypto_get_attr_type(crypto_attr_header **tb);
int crypto_check_attr_type(crypto_attr_header **tb, u32 type);
const char *crypto_attr_alg_name(crypto_attr_header *attr);
crypto_alg *crypto_attr_alg2(crypto_attr_header *attr, const crypto_type_ops *frontend, u32 type, u32 mask);
int crypto_attr_u32(crypto_attr_header *attr, u32 *num);

// An asynchronous request; a driver's request record begins with one.
struct crypto_async_request {
	list_link list;
	void (*complete)(crypto_async_request *req, int err);
	void *data;
	crypto_tfm *tfm;
	u32 flags;  // CRYPTO_TFM_REQ_MAY_BACKLOG: may be queued over the limit
};

// A bounded queue of requests, oldest first. backlog is the first request
// that was queued over the limit, or the list head when there is none.
struct crypto_request_queue {
	list_link list;
	list_link *backlog;
	unsigned int qlen;
	unsigned int max_qlen;
};

void crypto_init_queue(crypto_request_queue *queue, unsigned int max_qlen);
// -EINPROGRESS when queued normally; -EBUSY when queued as backlog or
// refused (without CRYPTO_TFM_REQ_MAY_BACKLOG).
int crypto_enqueue_request(crypto_request_queue *queue, crypto_async_request *request);
// The oldest request's containing record (offset: where the request lies
// in it), or null when the queue is empty.
void *__crypto_dequeue_request(crypto_request_queue *queue, unsigned int offset);
crypto_async_request *crypto_dequeue_request(crypto_request_queue *queue);
int crypto_tfm_in_queue(crypto_request_queue *queue, crypto_tfm *tfm);

// 0 exactly when the buffers are equal; the time taken does not depend on
// where they differ.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
inline int crypto_memneq(const void *a, const void *b, size_t size) { return __crypto_memneq(a, b, size) != 0; }
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
// Adds 1 to the size bytes at counter, read as one big-endian number.
void crypto_inc(u8 *counter, unsigned int size);

}  // namespace quarn
