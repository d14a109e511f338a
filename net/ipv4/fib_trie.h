// The trie's node layout, private to the FIB.
#pragma once

#include "net/ip_fib.h"

namespace quarn {

// A node's key vector: the part lookups read. A leaf (bits 0) holds the
// head of its alias list; an internal node 2^bits child slots.
struct trie_key_vector {
	u32 key;
	u8 pos;  // bit position of the index field
	u8 bits;  // width of the index field; 0 for a leaf
	u8 slen;  // largest suffix length at or below this node
	u8 pad;
	union {
		hash_list_head leaf;
		trie_key_vector *tnode[1];
	};
};

struct trie_node {
	rcu_head rcu;
	u32 empty_children;
	u32 full_children;
	trie_key_vector *parent;
	trie_key_vector kv[1];
};

constexpr unsigned int trie_key_length = 32;

inline bool trie_is_root(const trie_key_vector *n) { return n->pos >= trie_key_length; }
inline bool trie_is_leaf(const trie_key_vector *n) { return !n->bits; }
inline bool trie_is_tnode(const trie_key_vector *n) { return n->bits; }

trie_key_vector *trie_find_leaf(trie_key_vector *trie, u32 key, trie_key_vector **parent);
fib_route_alias *trie_find_alias(hash_list_head *list, u8 slen, u8 tos, u32 priority, u32 table_id);
int trie_insert_alias(trie_key_vector *trie, trie_key_vector *parent, trie_key_vector *leaf, fib_route_alias *alias,
                      fib_route_alias *position, u32 key);
trie_key_vector *trie_next_leaf(trie_key_vector **cursor, u32 key);

}  // namespace quarn
