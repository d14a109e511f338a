// Small networking services: the warning rate limit, textual IPv4 and
// IPv6 address parsing, incremental checksum updates, the fill-once
// random keys and the network event chain.
#pragma once

#include "notifier.h"
#include "ratelimit.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

extern ratelimit_window net_warning_ratelimit;
// Nonzero when a networking warning may be printed: 10 per 5 s.
int net_ratelimit();
#define net_warn_ratelimited(fmt, ...)                             \
	do {                                                       \
		if (::quarn::net_ratelimit())                      \
			::quarn::printk(KERN_WARNING fmt, ##__VA_ARGS__); \
	} while (0)

u32 in_aton(const char *str);
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);

// 16-bit field at field, in a packet whose checksum state is skb's.
void inet_proto_csum_replace4(u16 *sum, skbuff *skb, u32 from, u32 to, bool pseudohdr);
void inet_proto_csum_replace16(u16 *sum, skbuff *skb, const u32 *from, const u32 *to, bool pseudohdr);
inline void csum_replace4(u16 *sum, u32 from, u32 to)
{
	u32 tmp = csum_add(csum_sub(~static_cast<u32>(*sum), from), to);
	*sum = csum_fold(tmp);
}

struct random_once_key {
	atomic_t enabled;  // 1 until the call site filled its bytes
};
bool __net_get_random_once(void *buf, int nbytes, bool *done, random_once_key *key);
#define net_get_random_once(buf, nbytes)                                            \
	({                                                                          \
		static bool ___done = false;                                        \
		static ::quarn::random_once_key ___key = {ATOMIC_INIT(1)};          \
		bool ___ret = false;                                                \
		if (::quarn::atomic_read(&___key.enabled) > 0)                      \
			___ret = ::quarn::__net_get_random_once(buf, nbytes, &___done, &___key); \
		___ret;                                                             \
	})

constexpr unsigned long NETEVENT_NEIGH_UPDATE = 1;
constexpr unsigned long NETEVENT_REDIRECT = 2;
int register_netevent_notifier(notifier_entry *nb);
int unregister_netevent_notifier(notifier_entry *nb);
int call_netevent_notifiers(unsigned long val, void *v);

}  // namespace quarn
