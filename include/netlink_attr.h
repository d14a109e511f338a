// Netlink attributes: a stream of type-length-value records, each starting
// on a 4-byte boundary. This is a user-visible wire format shared by every
// netlink family; lengths and types are in host byte order.
#pragma once

#include "errno.h"
#include "skbuff.h"
#include "string.h"
#include "types.h"

namespace quarn {

struct netlink_attr_header {
	u16 nla_len;	// header plus payload, at least 4
	u16 nla_type;	// bits 0-13 the type; NLA_F_NESTED, NLA_F_NET_BYTEORDER
};
static_assert(sizeof(netlink_attr_header) == 4, "netlink attribute header is 4 bytes");

constexpr u16 NLA_F_NESTED = 0x8000;
constexpr u16 NLA_F_NET_BYTEORDER = 0x4000;
constexpr u16 NLA_TYPE_MASK = static_cast<u16>(~(NLA_F_NESTED | NLA_F_NET_BYTEORDER));
constexpr int NLA_ALIGNTO = 4;
constexpr int NLA_HDRLEN = 4;

constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
// Header plus payload, without padding.
constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
// Header, payload and padding to the next attribute.
constexpr int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
constexpr int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

enum netlink_attr_policy_type : u16 {
	attr_policy_unspec,
	attr_policy_u8,
	attr_policy_u16,
	attr_policy_u32,
	attr_policy_u64,
	attr_policy_string,
	attr_policy_flag,
	attr_policy_msecs,
	attr_policy_nested,
	attr_policy_nested_compat,
	attr_policy_nul_string,
	attr_policy_binary,
	attr_policy_s8,
	attr_policy_s16,
	attr_policy_s32,
	attr_policy_s64,
	attr_policy_type_count,
};

// One entry per attribute type, indexed by type; entry 0 is unused. A
// length of 0 means the type's own minimum.
struct netlink_attr_policy {
	u16 type;
	u16 len;
};

inline int nla_type(const netlink_attr_header *nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void *nla_data(const netlink_attr_header *nla)
{
	return reinterpret_cast<u8 *>(const_cast<netlink_attr_header *>(nla)) + NLA_HDRLEN;
}
inline int nla_len(const netlink_attr_header *nla) { return nla->nla_len - NLA_HDRLEN; }
inline bool nla_ok(const netlink_attr_header *nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}
inline netlink_attr_header *nla_next(const netlink_attr_header *nla, int *remaining)
{
	int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return reinterpret_cast<netlink_attr_header *>(
		reinterpret_cast<u8 *>(const_cast<netlink_attr_header *>(nla)) + totlen);
}

#define nla_for_each_attr(pos, head, len, rem)                                  \
	for (pos = (head), rem = (len); ::quarn::nla_ok(pos, rem); pos = ::quarn::nla_next(pos, &(rem)))

// Reading. Errors are -EINVAL or -ERANGE from validation.
// One attribute against policy[its type]; types 0 and above maxtype pass.
int netlink_attr_validate_one(const netlink_attr_header *nla, int maxtype, const netlink_attr_policy *policy);
int nla_validate(const netlink_attr_header *head, int len, int maxtype, const netlink_attr_policy *policy);
int nla_parse(netlink_attr_header **table, int maxtype, const netlink_attr_header *head, int len,
	      const netlink_attr_policy *policy);
int nla_policy_len(const netlink_attr_policy *policy, int n);
netlink_attr_header *nla_find(const netlink_attr_header *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const netlink_attr_header *nla, size_t dstsize);
int nla_memcpy(void *dest, const netlink_attr_header *src, int count);
int nla_memcmp(const netlink_attr_header *nla, const void *data, size_t size);
int nla_strcmp(const netlink_attr_header *nla, const char *str);

// Writing into a socket buffer being built. The __ forms assume the room
// is there; the others give null or -EMSGSIZE and leave the buffer as it
// was when it is not.
netlink_attr_header *__nla_reserve(skbuff *skb, int attrtype, int attrlen);
netlink_attr_header *nla_reserve(skbuff *skb, int attrtype, int attrlen);
void *__nla_reserve_nohdr(skbuff *skb, int attrlen);
void *nla_reserve_nohdr(skbuff *skb, int attrlen);
void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
int nla_put_nohdr(skbuff *skb, int attrlen, const void *data);
int nla_append(skbuff *skb, int attrlen, const void *data);

// Typed payloads. A getter reads an attribute the parser has checked to
// be long enough for its type.
template <typename T>
inline T nla_get(const netlink_attr_header *nla)
{
	T v;
	__builtin_memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
inline u8 nla_get_u8(const netlink_attr_header *nla) { return *static_cast<const u8 *>(nla_data(nla)); }
inline u16 nla_get_u16(const netlink_attr_header *nla) { return nla_get<u16>(nla); }
inline u32 nla_get_u32(const netlink_attr_header *nla) { return nla_get<u32>(nla); }
inline s32 nla_get_s32(const netlink_attr_header *nla) { return nla_get<s32>(nla); }
inline u64 nla_get_u64(const netlink_attr_header *nla) { return nla_get<u64>(nla); }
// A value of fixed size: the attribute is written in place (messages
// carry many of them).
template <typename T>
inline int nla_put_value(skbuff *skb, int type, T value)
{
	constexpr int total = nla_total_size(sizeof(T));
	if (unlikely(skb_tailroom(skb) < total))
		return -EMSGSIZE;
	u8 *p = __skb_put(skb, total);
	netlink_attr_header hdr = {static_cast<u16>(nla_attr_size(sizeof(T))), static_cast<u16>(type)};
	u8 tail[total - NLA_HDRLEN] = {};
	__builtin_memcpy(tail, &value, sizeof(T));
	__builtin_memcpy(p, &hdr, sizeof(hdr));
	__builtin_memcpy(p + NLA_HDRLEN, tail, sizeof(tail));
	return 0;
}
inline int nla_put_u8(skbuff *skb, int type, u8 value) { return nla_put_value(skb, type, value); }
inline int nla_put_u16(skbuff *skb, int type, u16 value) { return nla_put_value(skb, type, value); }
inline int nla_put_u32(skbuff *skb, int type, u32 value) { return nla_put_value(skb, type, value); }
inline int nla_put_s32(skbuff *skb, int type, s32 value) { return nla_put_value(skb, type, value); }
inline int nla_put_u64(skbuff *skb, int type, u64 value) { return nla_put_value(skb, type, value); }
// The text with its terminator.
inline int nla_put_string(skbuff *skb, int type, const char *text)
{
	return nla_put(skb, type, static_cast<int>(strlen(text)) + 1, text);
}

// Nests: start opens an attribute of type (the caller adds NLA_F_NESTED
// where a format wants the mark) whose length end sets from the buffer's
// tail; cancel cuts the buffer back to it.
inline netlink_attr_header *nla_nest_start(skbuff *skb, int type)
{
	netlink_attr_header *start = reinterpret_cast<netlink_attr_header *>(skb->tail);
	if (nla_put(skb, type, 0, nullptr) < 0)
		return nullptr;
	return start;
}
inline int nla_nest_end(skbuff *skb, netlink_attr_header *start)
{
	start->nla_len = static_cast<u16>(skb->tail - reinterpret_cast<u8 *>(start));
	return static_cast<int>(skb->len);
}
inline void nla_nest_cancel(skbuff *skb, netlink_attr_header *start)
{
	if (start)
		skb_trim(skb, static_cast<unsigned int>(reinterpret_cast<u8 *>(start) - skb->data));
}

}  // namespace quarn
