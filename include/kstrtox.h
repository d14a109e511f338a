// Text to integers. The strict family (kstrto*) takes a whole string that
// is exactly one number, optionally followed by one newline, and writes the
// result only on success. The lenient family (simple_strto*, sscanf)
// parses as far as it can, lets overflow wrap, and says where it stopped.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

// Set in int_parse_digits' count when the value did not fit in 64 bits.
constexpr unsigned int INT_PARSE_OVERFLOW = 1u << 31;

// Settles *base from the prefix when it is 0 (0x and a hex digit: 16,
// another leading 0: 8, else 10) and returns the position to parse from;
// with base 16 a leading 0x or 0X is skipped.
const char *int_parse_radix(const char *s, unsigned int *base);
// The count of digits taken, with INT_PARSE_OVERFLOW or-ed in on overflow.
unsigned int int_parse_digits(const char *s, unsigned int base, u64 *res);
int int_parse_u64_strict(const char *s, unsigned int base, u64 *res);

int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int _kstrtol(const char *s, unsigned int base, long *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtos16(const char *s, unsigned int base, s16 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtos8(const char *s, unsigned int base, s8 *res);

inline int kstrtoul(const char *s, unsigned int base, unsigned long *res) { return _kstrtoul(s, base, res); }
inline int kstrtol(const char *s, unsigned int base, long *res) { return _kstrtol(s, base, res); }
inline int kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return kstrtoull(s, base, reinterpret_cast<unsigned long long *>(res));
}
inline int kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return kstrtoll(s, base, reinterpret_cast<long long *>(res));
}
inline int kstrtou32(const char *s, unsigned int base, u32 *res) { return kstrtouint(s, base, res); }
inline int kstrtos32(const char *s, unsigned int base, s32 *res) { return kstrtoint(s, base, res); }

// Copy at most count bytes of user text and parse it strictly. Text longer
// than the widest number of the type (plus sign and newline) is refused
// with -EINVAL; an unreadable buffer gives -EFAULT.
int kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long long *res);
int kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base, long long *res);
int kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long *res);
int kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base, long *res);
int kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned int *res);
int kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base, int *res);
int kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base, u16 *res);
int kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base, s16 *res);
int kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base, u8 *res);
int kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base, s8 *res);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

// The number of conversions that stored a value.
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace quarn
