// Netlink attribute streams: parsing against a policy, searching,
// comparing, and appending attributes to a socket buffer being built.
// Every length read from a stream comes from user space or the wire and
// is checked against the bytes that remain before it is trusted.
#include "netlink_attr.h"

#include "compiler.h"
#include "errno.h"
#include "exec.h"
#include "printk.h"
#include "ratelimit.h"
#include "sched.h"
#include "string.h"

namespace quarn {

namespace {

// Minimum payload of each policy type when the entry gives no length; 0
// for the types with a rule of their own.
const u8 nla_attr_minlen[attr_policy_type_count] = {
	0,	// unspec
	sizeof(u8),	// u8
	sizeof(u16),	// u16
	sizeof(u32),	// u32
	sizeof(u64),	// u64
	0,	// string
	0,	// flag
	sizeof(u64),	// msecs
	NLA_HDRLEN,	// nested
	0,	// nested_compat
	0,	// nul_string
	0,	// binary
	sizeof(s8),	// s8
	sizeof(s16),	// s16
	sizeof(s32),	// s32
	sizeof(s64),	// s64
};

DEFINE_RATELIMIT_STATE(nla_parse_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int nla_minlen_of(u16 type)
{
	return type < attr_policy_type_count ? nla_attr_minlen[type] : 0;
}

// Payload length without one trailing NUL.
int nla_text_len(const netlink_attr_header *nla)
{
	int len = nla_len(nla);
	const char *data = static_cast<const char *>(nla_data(nla));

	if (len > 0 && data[len - 1] == '\0')
		len--;
	return len;
}

}  // namespace

int netlink_attr_validate_one(const netlink_attr_header *nla, int maxtype, const netlink_attr_policy *policy)
{
	const netlink_attr_policy *pt;
	int minlen = 0, attrlen = nla_len(nla), type = nla_type(nla);

	if (type <= 0 || type > maxtype)
		return 0;

	pt = &policy[type];

	switch (pt->type) {
	case attr_policy_flag:
		if (attrlen > 0)
			return -ERANGE;
		break;

	case attr_policy_nul_string: {
		int maxlen = pt->len ? (attrlen < pt->len + 1 ? attrlen : pt->len + 1) : attrlen;

		if (!maxlen || !memchr(nla_data(nla), '\0', maxlen))
			return -EINVAL;
	}
		[[fallthrough]];

	case attr_policy_string:
		if (attrlen < 1)
			return -ERANGE;
		if (pt->len && nla_text_len(nla) > pt->len)
			return -ERANGE;
		break;

	case attr_policy_binary:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		break;

	case attr_policy_nested_compat: {
		// A fixed structure of pt->len bytes, optionally followed by
		// nested attributes at the next aligned offset.
		if (attrlen < pt->len)
			return -ERANGE;
		if (attrlen < NLA_ALIGN(pt->len))
			break;
		if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN)
			return -ERANGE;
		const netlink_attr_header *inner = reinterpret_cast<const netlink_attr_header *>(
			static_cast<const u8 *>(nla_data(nla)) + NLA_ALIGN(pt->len));
		if (attrlen < NLA_ALIGN(pt->len) + inner->nla_len)
			return -ERANGE;
		break;
	}

	case attr_policy_nested:
		// An empty nest is allowed.
		if (attrlen == 0)
			break;
		[[fallthrough]];

	default:
		minlen = pt->len ? pt->len : nla_minlen_of(pt->type);
		if (attrlen < minlen)
			return -ERANGE;
	}

	return 0;
}

int nla_validate(const netlink_attr_header *head, int len, int maxtype, const netlink_attr_policy *policy)
{
	const netlink_attr_header *nla;
	int rem, err;

	nla_for_each_attr(nla, head, len, rem) {
		err = netlink_attr_validate_one(nla, maxtype, policy);
		if (err < 0)
			return err;
	}
	return 0;
}

int nla_policy_len(const netlink_attr_policy *p, int n)
{
	int i, len = 0;

	for (i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_minlen_of(p->type))
			len += nla_total_size(nla_minlen_of(p->type));
	}
	return len;
}

// Called in process context: the leftover warning names the current task.
int nla_parse(netlink_attr_header **table, int maxtype, const netlink_attr_header *head, int len,
	      const netlink_attr_policy *policy)
{
	const netlink_attr_header *nla;
	int rem, err;

	memset(table, 0, sizeof(*table) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		u16 type = static_cast<u16>(nla_type(nla));

		if (type > 0 && type <= maxtype) {
			if (policy) {
				err = netlink_attr_validate_one(nla, maxtype, policy);
				if (err < 0)
					return err;
			}
			table[type] = const_cast<netlink_attr_header *>(nla);
		}
	}

	if (unlikely(rem > 0) && ___ratelimit(&nla_parse_ratelimit, "nla_parse")) {
		char comm[TASK_COMM_LEN];
		get_task_comm(comm, get_current());
		printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
		       comm);
	}
	return 0;
}

netlink_attr_header *nla_find(const netlink_attr_header *head, int len, int attrtype)
{
	const netlink_attr_header *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return const_cast<netlink_attr_header *>(nla);
	return nullptr;
}

size_t nla_strlcpy(char *dst, const netlink_attr_header *nla, size_t dstsize)
{
	size_t srclen = static_cast<size_t>(nla_text_len(nla));

	if (dstsize > 0) {
		size_t len = srclen >= dstsize ? dstsize - 1 : srclen;

		memset(dst, 0, dstsize);
		memcpy(dst, nla_data(nla), len);
	}
	return srclen;
}

int nla_memcpy(void *dest, const netlink_attr_header *src, int count)
{
	int minlen = count < nla_len(src) ? count : nla_len(src);

	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset(static_cast<u8 *>(dest) + minlen, 0, count - minlen);
	return minlen;
}

int nla_memcmp(const netlink_attr_header *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - static_cast<int>(size);

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const netlink_attr_header *nla, const char *str)
{
	int len = static_cast<int>(strlen(str));
	int attrlen = nla_text_len(nla);
	int d = attrlen - len;

	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

netlink_attr_header *__nla_reserve(skbuff *skb, int attrtype, int attrlen)
{
	netlink_attr_header *nla = reinterpret_cast<netlink_attr_header *>(skb_put(skb, nla_total_size(attrlen)));

	nla->nla_type = static_cast<u16>(attrtype);
	nla->nla_len = static_cast<u16>(nla_attr_size(attrlen));
	// At most three bytes of padding, each stored: a call to memset
	// cost more than the stores.
	u8 *pad = reinterpret_cast<u8 *>(nla) + nla_attr_size(attrlen);
	switch (nla_padlen(attrlen)) {
	case 3:
		pad[2] = 0;
		[[fallthrough]];
	case 2:
		pad[1] = 0;
		[[fallthrough]];
	case 1:
		pad[0] = 0;
		break;
	default:
		break;
	}
	return nla;
}

void *__nla_reserve_nohdr(skbuff *skb, int attrlen)
{
	void *start = skb_put(skb, NLA_ALIGN(attrlen));

	memset(start, 0, NLA_ALIGN(attrlen));
	return start;
}

netlink_attr_header *nla_reserve(skbuff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(skbuff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(skbuff *skb, int attrtype, int attrlen, const void *data)
{
	netlink_attr_header *nla = __nla_reserve(skb, attrtype, attrlen);

	memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_nohdr(skbuff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);

	memcpy(start, data, attrlen);
}

int nla_put(skbuff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_nohdr(skbuff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

// Appends exactly attrlen bytes: the caller pads.
int nla_append(skbuff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}

}  // namespace quarn
