// Text to integers: the shared digit parser, the strict kstrto* family
// and the lenient simple_strto* family.
#include "kstrtox.h"

#include "compiler.h"
#include "ctype.h"
#include "errno.h"

namespace quarn {

const char *int_parse_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int int_parse_digits(const char *s, unsigned int base, u64 *p)
{
	u64 res = 0;
	unsigned int count = 0;
	bool overflow = false;

	for (;; s++, count++) {
		unsigned int c = static_cast<unsigned char>(*s);
		unsigned int val;

		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (_tolower(static_cast<char>(c)) >= 'a' && _tolower(static_cast<char>(c)) <= 'f')
			val = static_cast<unsigned int>(_tolower(static_cast<char>(c)) - 'a' + 10);
		else
			break;
		if (val >= base)
			break;
		// Below 2^60 no base up to 16 can carry out of 64 bits, so the
		// division is only paid for near the top.
		if (unlikely(res & (0xFULL << 60))) {
			if (res > (~0ULL - val) / base)
				overflow = true;
		}
		res = res * base + val;  // wraps on overflow; the count stays true
	}
	*p = res;
	return count | (overflow ? INT_PARSE_OVERFLOW : 0);
}

int int_parse_u64_strict(const char *s, unsigned int base, u64 *res)
{
	u64 value;

	s = int_parse_radix(s, &base);
	unsigned int rv = int_parse_digits(s, base, &value);
	if (rv & INT_PARSE_OVERFLOW)
		return -ERANGE;
	rv &= ~INT_PARSE_OVERFLOW;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return int_parse_u64_strict(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long mag;
	int rv;

	if (s[0] == '-') {
		rv = int_parse_u64_strict(s + 1, base, &mag);
		if (rv < 0)
			return rv;
		// "-0" is zero; any other magnitude must negate into the negative
		// range, 2^63 included.
		long long value = static_cast<long long>(0ULL - mag);
		if (mag != 0 && value >= 0)
			return -ERANGE;
		*res = value;
	} else {
		rv = kstrtoull(s, base, &mag);
		if (rv < 0)
			return rv;
		if (static_cast<long long>(mag) < 0)
			return -ERANGE;
		*res = static_cast<long long>(mag);
	}
	return 0;
}

namespace {

// Parse as the wide type, then require the value to survive the narrowing.
template <typename Narrow>
int kstrtou_narrow(const char *s, unsigned int base, Narrow *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<Narrow>(tmp))
		return -ERANGE;
	*res = static_cast<Narrow>(tmp);
	return 0;
}

template <typename Narrow>
int kstrtos_narrow(const char *s, unsigned int base, Narrow *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<Narrow>(tmp))
		return -ERANGE;
	*res = static_cast<Narrow>(tmp);
	return 0;
}

}  // namespace

int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrtou_narrow(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrtos_narrow(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrtou_narrow(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrtos_narrow(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrtou_narrow(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrtos_narrow(s, base, res); }

// long is 32 bits here: these are the int parsers under their long names.
static_assert(sizeof(long) == sizeof(int));

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned int tmp;
	int rv = kstrtouint(s, base, &tmp);
	if (rv == 0)
		*res = tmp;
	return rv;
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	int tmp;
	int rv = kstrtoint(s, base, &tmp);
	if (rv == 0)
		*res = tmp;
	return rv;
}

namespace {

// N is the widest text the type can need: a sign, one binary digit per bit
// and a newline. Anything longer cannot be a valid number of the type, so
// it is refused rather than judged on its first N bytes.
template <size_t N, typename T>
int kstrto_from_user(user_ptr<const char> s, size_t count, unsigned int base, T *res,
		     int (*parse)(const char *, unsigned int, T *))
{
	char buf[N + 1];

	if (count > N)
		return -EINVAL;
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return parse(buf, base, res);
}

}  // namespace

int kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long long *res)
{
	return kstrto_from_user<66>(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base, long long *res)
{
	return kstrto_from_user<66>(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned long *res)
{
	return kstrto_from_user<34>(s, count, base, res, _kstrtoul);
}

int kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base, long *res)
{
	return kstrto_from_user<34>(s, count, base, res, _kstrtol);
}

int kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base, unsigned int *res)
{
	return kstrto_from_user<34>(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base, int *res)
{
	return kstrto_from_user<34>(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base, u16 *res)
{
	return kstrto_from_user<18>(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base, s16 *res)
{
	return kstrto_from_user<18>(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base, u8 *res)
{
	return kstrto_from_user<10>(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base, s8 *res)
{
	return kstrto_from_user<10>(s, count, base, res, kstrtos8);
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	u64 result;

	cp = int_parse_radix(cp, &base);
	unsigned int rv = int_parse_digits(cp, base, &result);
	// Overflow is not reported: the lenient family wraps.
	cp += rv & ~INT_PARSE_OVERFLOW;
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp != '-')
		return static_cast<long long>(simple_strtoull(cp, endp, base));

	char *end;
	unsigned long long magnitude = simple_strtoull(cp + 1, &end, base);
	// A lone minus is garbage like any other: end stays at the start, so
	// callers that test for progress see none.
	if (endp)
		*endp = end == cp + 1 ? const_cast<char *>(cp) : end;
	return static_cast<long long>(0ULL - magnitude);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return static_cast<long>(simple_strtoll(cp, endp, base));
}

}  // namespace quarn
