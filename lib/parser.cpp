// Option patterns: literal text with %s, %d, %u, %o and %x captures.
#include "parser.h"

#include "ctype.h"
#include "errno.h"
#include "gfp.h"
#include "kstrtox.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// True when the whole of s matches p; captures go into args, at most
// MAX_OPT_ARGS of them, and may remain partly written on a failure.
bool match_one(char *s, const char *p, match_substring args[])
{
	int argc = 0;

	// A null pattern matches any string, which makes the entry holding it the catch-all that ends
	// a table in match_token.
	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		size_t lit = static_cast<size_t>(meta - p);
		if (strncmp(p, s, lit))
			return false;
		s += lit;
		p = meta + 1;

		// -1 stands for no width; only %s looks at the width.
		int len = -1;
		if (isdigit(*p))
			len = static_cast<int>(simple_strtoul(p, const_cast<char **>(&p), 10));
		if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].start = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			// "%3s" on "abcdef" captures "abc" and leaves "def" for the rest of the pattern. A
			// width beyond the string is cut to its length, and without a width the capture runs
			// to the end.
			if (len == -1 || static_cast<size_t>(len) > str_len)
				len = static_cast<int>(str_len);
			args[argc].end = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].end, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].end, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].end, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].end, 16);
		num:
			// No digit was consumed, so the conversion left end where it began.
			if (args[argc].end == args[argc].start)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].end;
		argc++;
	}
}

}  // namespace

// Always a sleeping allocation: the callers parse mount options in
// process context.
int match_parse_int(match_substring *s, int *result, unsigned int base)
{
	size_t len = static_cast<size_t>(s->end - s->start);
	char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	char *endp;
	int ret = 0;

	if (!buf)
		return -ENOMEM;
	// A capture points into the option string and has no terminator of its own. Parsing a copy
	// keeps the conversion from reading on into the text behind it.
	memcpy(buf, s->start, len);
	buf[len] = '\0';

	long val = simple_strtol(buf, &endp, base);
	if (endp == buf)
		ret = -EINVAL;
	else
		*result = static_cast<int>(val);
	kfree(buf);
	return ret;
}

int match_token(char *s, const match_table_entry *table, match_substring args[])
{
	const match_table_entry *p;

	// The first match wins, so a specific pattern must stand before a broader one. The table must
	// end with a null pattern, because nothing else stops the loop.
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(match_substring *s, int *result) { return match_parse_int(s, result, 0); }
int match_octal(match_substring *s, int *result) { return match_parse_int(s, result, 8); }
int match_hex(match_substring *s, int *result) { return match_parse_int(s, result, 16); }

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				// Only the latest '*' is retried, one character further on.
				if (!star)
					return false;
				// Pattern "*ab" on "aab" fails at the second 'a'; the tail "ab" then starts afresh
				// one character on and matches.
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	if (*p == '*')
		++p;
	return !*p;
}

// Returns the full capture length even when the copy was cut, so a result of size or more means
// truncation. A size of 0 writes nothing.
size_t match_strlcpy(char *dest, const match_substring *src, size_t size)
{
	size_t ret = static_cast<size_t>(src->end - src->start);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->start, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const match_substring *s)
{
	size_t sz = static_cast<size_t>(s->end - s->start) + 1;
	char *p = static_cast<char *>(kmalloc(sz, GFP_KERNEL));
	if (p)
		match_strlcpy(p, s, sz);
	return p;
}

}  // namespace quarn
