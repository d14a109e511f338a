// Option patterns with typed captures, as mount options use them.
#pragma once

#include "types.h"

namespace quarn {

// At most this many captures per matched pattern.
constexpr int MAX_OPT_ARGS = 3;

// A table ends with an entry whose pattern is null; its token is what
// match_token returns when nothing else matches.
struct match_table_entry {
	int token;
	const char *pattern;
};

using match_table_t = const match_table_entry *;

// A captured piece of the input; end is exclusive.
struct match_substring {
	char *start;
	char *end;
};

int match_token(char *s, const match_table_entry *table, match_substring args[]);

// Sleep to allocate: not for atomic context. match_parse_int takes the
// captured text in the given base (0: from the prefix); trailing
// characters are ignored, no digits at all is -EINVAL.
int match_parse_int(match_substring *s, int *result, unsigned int base);
int match_int(match_substring *s, int *result);
int match_octal(match_substring *s, int *result);
int match_hex(match_substring *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const match_substring *src, size_t size);
char *match_strdup(const match_substring *s);

}  // namespace quarn
