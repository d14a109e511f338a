// Small networking services: the warning rate limit, the parsers of
// textual IPv4 and IPv6 addresses, incremental checksum updates after a
// header field changed, the fill-once random keys and the network event
// chain.
#include "net/utils.h"

#include "hexdump.h"
#include "irqflags.h"
#include "jiffies.h"
#include "printk.h"
#include "random.h"
#include "slab.h"
#include "string.h"
#include "workqueue.h"

namespace quarn {

DEFINE_RATELIMIT_STATE(net_warning_ratelimit, 5 * HZ, 10);

int net_ratelimit() { return ___ratelimit(&net_warning_ratelimit, "net_ratelimit"); }

u32 in_aton(const char *str)
{
	u32 l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str != '\0') {
			u32 val = 0;
			while (*str != '\0' && *str != '.' && *str != '\n') {
				val = val * 10 + static_cast<u32>(*str - '0');
				str++;
			}
			// A part above 255 spills into its neighbours.
			l |= val;
			if (*str != '\0')
				str++;
		}
	}
	return __builtin_bswap32(l);
}

namespace {

// Character classes of the address parsers, tested as bit sets.
constexpr int IN6PTON_XDIGIT = 0x00010000;
constexpr int IN6PTON_DIGIT = 0x00020000;
constexpr int IN6PTON_COLON_MASK = 0x00700000;
constexpr int IN6PTON_COLON_1 = 0x00100000;	// a single colon
constexpr int IN6PTON_COLON_2 = 0x00200000;	// the second colon of a double one
constexpr int IN6PTON_COLON_1_2 = 0x00400000;	// a colon that may start a double one
constexpr int IN6PTON_DOT = 0x00800000;
constexpr int IN6PTON_DELIM = 0x10000000;
constexpr int IN6PTON_NULL = 0x20000000;	// no word yet
constexpr int IN6PTON_UNKNOWN = 0x40000000;

int char_class(char c, int delim)
{
	if (c == delim || c == '\0')
		return IN6PTON_DELIM;
	if (c == ':')
		return IN6PTON_COLON_MASK;
	if (c == '.')
		return IN6PTON_DOT;
	int val = hex_to_bin(c);
	if (val >= 0)
		return val | IN6PTON_XDIGIT | (val < 10 ? IN6PTON_DIGIT : 0);
	if (delim == -1)
		return IN6PTON_DELIM;
	return IN6PTON_UNKNOWN;
}

}  // namespace

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	u8 dbuf[4];
	int parts = 0, digits = 0, ret = 0;
	unsigned int w = 0;
	const char *s = src;
	if (srclen < 0)
		srclen = static_cast<int>(strlen(src));
	for (;;) {
		int c = char_class(srclen > 0 ? *s : '\0', delim);
		if (!(c & (IN6PTON_DIGIT | IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)))
			goto out;
		if (c & (IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
			if (!digits || parts >= 4)
				goto out;
			dbuf[parts++] = static_cast<u8>(w);
			w = 0;
			digits = 0;
			if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
				if (parts != 4)
					goto out;
				break;
			}
			// A dot after the fourth part starts a fifth.
			if (parts >= 4)
				goto out;
		} else {
			w = w * 10 + static_cast<unsigned int>(c & 0xff);
			digits++;
			if (w > 255)
				goto out;
		}
		s++;
		srclen--;
	}
	memcpy(dst, dbuf, sizeof(dbuf));
	ret = 1;
out:
	if (end)
		*end = s;
	return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	u8 dbuf[16] = {};
	u8 *d = dbuf, *dc = nullptr;
	u8 *const dend = dbuf + sizeof(dbuf);
	const char *s = src, *tok = src;
	int ret = 0;
	int state = IN6PTON_COLON_1_2 | IN6PTON_XDIGIT | IN6PTON_NULL;
	unsigned int w = 0;
	int digits = 0;
	if (srclen < 0)
		srclen = static_cast<int>(strlen(src));
	for (;;) {
		int c = char_class(srclen > 0 ? *s : '\0', delim);
		if (!(c & state))
			goto out;
		if (c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
			// One 16-bit word ends.
			if (!(state & IN6PTON_NULL)) {
				*d++ = static_cast<u8>(w >> 8);
				*d++ = static_cast<u8>(w);
			}
			w = 0;
			digits = 0;
			if (c & IN6PTON_DELIM)
				break;
			switch (state & IN6PTON_COLON_MASK) {
			case IN6PTON_COLON_2:
				dc = d;
				state = IN6PTON_XDIGIT | IN6PTON_DELIM;
				if (dc >= dend)
					state |= IN6PTON_NULL;
				break;
			case IN6PTON_COLON_1 | IN6PTON_COLON_1_2:
				state = IN6PTON_XDIGIT | IN6PTON_COLON_2;
				break;
			case IN6PTON_COLON_1:
				state = IN6PTON_XDIGIT;
				break;
			case IN6PTON_COLON_1_2:
				state = IN6PTON_COLON_2;
				break;
			default:
				state = 0;
			}
			tok = s + 1;
		} else if (c & IN6PTON_DOT) {
			// A dotted IPv4 tail from the start of this word.
			ret = in4_pton(tok, srclen + static_cast<int>(s - tok), d, delim, &s);
			if (ret > 0) {
				d += 4;
				break;
			}
			goto out;
		} else {
			w = (w << 4) | static_cast<unsigned int>(c & 0xff);
			digits++;
			state = IN6PTON_COLON_1 | IN6PTON_DELIM;
			if (digits < 4)
				state |= IN6PTON_XDIGIT;
			if (!dc && d + 2 < dend) {
				state |= IN6PTON_COLON_1_2;
				state &= ~IN6PTON_DELIM;
			}
			if (d + 2 >= dend)
				state &= ~(IN6PTON_COLON_1 | IN6PTON_COLON_1_2);
		}
		if ((dc && d + 4 < dend) || d + 4 == dend)
			state |= IN6PTON_DOT;
		if (d >= dend)
			state &= ~(IN6PTON_XDIGIT | IN6PTON_COLON_MASK);
		s++;
		srclen--;
	}
	if (dc) {
		// The words after the double colon go to the end.
		size_t tail = static_cast<size_t>(d - dc);
		memset(dst, 0, 16);
		memcpy(dst, dbuf, static_cast<size_t>(dc - dbuf));
		memcpy(dst + 16 - tail, dc, tail);
	} else {
		memcpy(dst, dbuf, sizeof(dbuf));
	}
	ret = 1;
out:
	if (end)
		*end = s;
	return ret;
}

// ---- Checksum updates ----------------------------------------------------------------------

void inet_proto_csum_replace4(u16 *sum, skbuff *skb, u32 from, u32 to, bool pseudohdr)
{
	u32 diff[] = {~from, to};
	if (skb->checksum_state != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(*sum)));
		if (skb->checksum_state == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
	} else if (pseudohdr) {
		*sum = static_cast<u16>(~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum))));
	}
}

void inet_proto_csum_replace16(u16 *sum, skbuff *skb, const u32 *from, const u32 *to, bool pseudohdr)
{
	u32 diff[] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
	if (skb->checksum_state != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_partial(diff, sizeof(diff), ~csum_unfold(*sum)));
		if (skb->checksum_state == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
	} else if (pseudohdr) {
		*sum = static_cast<u16>(~csum_fold(csum_partial(diff, sizeof(diff), csum_unfold(*sum))));
	}
}

// ---- Fill-once random keys -------------------------------------------------------------------

namespace {

struct random_once_work {
	work_struct work;
	random_once_key *key;
};

void random_once_deferred(work_struct *w)
{
	auto *work = container_of(w, &random_once_work::work);
	// From now on the call site's inline front skips the call.
	atomic_dec(&work->key->enabled);
	kfree(work);
}

}  // namespace

bool __net_get_random_once(void *buf, int nbytes, bool *done, random_once_key *key)
{
	// Set once the bytes are in and never cleared: until the deferred work
	// turns the call site's key off, later callers see it set and need not
	// mask interrupts to learn so.
	if (__atomic_load_n(done, __ATOMIC_ACQUIRE))
		return false;
	unsigned long flags = arch_local_irq_save();
	if (*done) {
		arch_local_irq_restore(flags);
		return false;
	}
	get_random_bytes(buf, nbytes);
	__atomic_store_n(done, true, __ATOMIC_RELEASE);
	arch_local_irq_restore(flags);
	auto *w = static_cast<random_once_work *>(kmalloc(sizeof(random_once_work), GFP_ATOMIC));
	if (w) {
		INIT_WORK(&w->work, random_once_deferred);
		w->key = key;
		schedule_work(&w->work);
	}
	return true;
}

// ---- Network events --------------------------------------------------------------------------

namespace {

ATOMIC_NOTIFIER_HEAD(netevent_chain);

}  // namespace

int register_netevent_notifier(notifier_entry *nb) { return atomic_notifier_chain_register(&netevent_chain, nb); }
int unregister_netevent_notifier(notifier_entry *nb) { return atomic_notifier_chain_unregister(&netevent_chain, nb); }
int call_netevent_notifiers(unsigned long val, void *v) { return atomic_notifier_call_chain(&netevent_chain, val, v); }

}  // namespace quarn
