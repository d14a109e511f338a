// Small compiler helpers: branch hints, array sizes, and the one checked
// way back from an embedded node to the record that holds it.
#pragma once

#include "types.h"

namespace quarn {

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

template <typename T, size_t N>
constexpr size_t array_size(const T (&)[N]) { return N; }

template <typename T>
struct pointee;
template <typename T>
struct pointee<T *> {
	using type = T;
};
template <typename T>
using pointee_t = typename pointee<T>::type;

// The record that embeds `member` at a fixed offset. The member pointer
// type ties the node's type to the record's field, so a list node cannot be
// turned into a record whose field of that name has another type.
template <typename Record, typename Node>
inline Record *container_of(Node *node, Node Record::*member)
{
	// Offset taken on storage of the record's size and alignment: no object
	// is formed, and the compiler folds the difference into a constant.
	alignas(Record) static unsigned char probe_storage[sizeof(Record)];
	const Record *probe = reinterpret_cast<const Record *>(probe_storage);
	const size_t offset = static_cast<size_t>(
		reinterpret_cast<const unsigned char *>(&(probe->*member)) - probe_storage);
	return reinterpret_cast<Record *>(reinterpret_cast<char *>(node) - offset);
}

template <typename Record, typename Node>
inline const Record *container_of(const Node *node, Node Record::*member)
{
	return container_of(const_cast<Node *>(node), member);
}

}  // namespace quarn
