// The registry of text-search algorithms and the search life cycle. The
// registry list is changed only in process context and walked without a
// lock: with one processor and no kernel preemption a walk is never
// interleaved with a change. An unregistered algorithm stays readable
// until its module goes; the reference taken at prepare keeps an
// algorithm in use from going at all.
#include "textsearch.h"

#include "compiler.h"
#include "err.h"
#include "errno.h"
#include "kmod.h"
#include "module.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

LIST_HEAD(ts_ops);

// The contiguous-buffer supplier's part of the state's scratch.
struct ts_linear_state {
	const u8 *data;
	unsigned int len;
};
static_assert(sizeof(ts_linear_state) <= sizeof(textsearch_state::cb), "fits the state's scratch");

ts_linear_state *linear_state(textsearch_state *state)
{
	return reinterpret_cast<ts_linear_state *>(state->cb);
}

// Returns the algorithm with a reference on its module held, or null.
textsearch_algorithm *lookup_ts_algo(const char *name)
{
	textsearch_algorithm *o;

	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(name, o->name)) {
			if (!try_module_get(o->owner))
				o = nullptr;
			return o;
		}
	}
	return nullptr;
}

}  // namespace

int textsearch_register(textsearch_algorithm *ops)
{
	textsearch_algorithm *o;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	// The node is complete before the link that publishes it is written.
	list_add_tail(&ops->list, &ts_ops);
	return 0;
}

int textsearch_unregister(textsearch_algorithm *ops)
{
	textsearch_algorithm *o;

	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			// next stays valid for a walk standing on the node.
			__list_del_entry(&o->list);
			o->list.prev = LIST_POISON2;
			return 0;
		}
	}
	return -ENOENT;
}

unsigned int textsearch_linear_next_block(unsigned int consumed, const u8 **dst, text_search_config *,
					  textsearch_state *state)
{
	ts_linear_state *st = linear_state(state);

	if (likely(consumed < st->len)) {
		*dst = st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

unsigned int textsearch_find_continuous(text_search_config *conf, textsearch_state *state, const void *data,
					unsigned int len)
{
	ts_linear_state *st = linear_state(state);

	conf->get_next_block = textsearch_linear_next_block;
	st->data = static_cast<const u8 *>(data);
	st->len = len;
	return textsearch_find(conf, state);
}

// May sleep: the module request waits for the loader program.
text_search_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
				       int flags)
{
	text_search_config *conf;
	textsearch_algorithm *ops;

	if (len == 0)
		return ERR_PTR<text_search_config>(-EINVAL);

	ops = lookup_ts_algo(algo);
	if (!ops && (flags & TS_AUTOLOAD)) {
		// Its result is of no account: the second lookup decides.
		request_module("ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return ERR_PTR<text_search_config>(-ENOENT);

	conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		module_put(ops->owner);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(text_search_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

}  // namespace quarn
