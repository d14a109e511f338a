// Pluggable text-search algorithms, looked up by name, searching a pattern
// in data that may come in several blocks. No algorithm is built in: one
// must register (usually from a module "ts_<name>") before a search can
// succeed.
#pragma once

#include "gfp.h"
#include "list.h"
#include "types.h"

namespace quarn {

struct module;
struct text_search_config;

constexpr int TS_AUTOLOAD = 1;	// request the module "ts_<name>" if missing
constexpr int TS_REQUEST_MODULE = TS_AUTOLOAD;
constexpr int TS_IGNORECASE = 2;
constexpr unsigned int UINT_MAX_MATCH = 0xFFFFFFFFu;	// find: no (further) match

// Search position and the block supplier's scratch.
struct textsearch_state {
	unsigned int offset;
	char cb[40];
};

// Supplied by an algorithm; static, fields in this order.
struct textsearch_algorithm {
	const char *name;
	text_search_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(text_search_config *conf, textsearch_state *state);
	void (*destroy)(text_search_config *conf);
	void *(*get_pattern)(text_search_config *conf);
	unsigned int (*get_pattern_len)(text_search_config *conf);
	module *owner;
	list_link list;
};

// Built by the algorithm's init with its private pattern data after it,
// freed by textsearch_destroy.
struct text_search_config {
	textsearch_algorithm *ops;
	int flags;
	// Returns the length of the next block at *dst, 0 at the end; consumed
	// is the number of bytes of data already handed out.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, text_search_config *conf,
				       textsearch_state *state);
	void (*finish)(text_search_config *conf, textsearch_state *state);
};

int textsearch_register(textsearch_algorithm *ops);
int textsearch_unregister(textsearch_algorithm *ops);
text_search_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
				       int flags);
void textsearch_destroy(text_search_config *conf);
unsigned int textsearch_find_continuous(text_search_config *conf, textsearch_state *state, const void *data,
					unsigned int len);
unsigned int textsearch_linear_next_block(unsigned int consumed, const u8 **dst, text_search_config *conf,
					  textsearch_state *state);

// The next match after the previous one, with the same state.
inline unsigned int textsearch_next(text_search_config *conf, textsearch_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);

	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

// The first match from the start of the blocks.
inline unsigned int textsearch_find(text_search_config *conf, textsearch_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

inline void *textsearch_get_pattern(text_search_config *conf) { return conf->ops->get_pattern(conf); }
inline unsigned int textsearch_get_pattern_len(text_search_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

}  // namespace quarn
