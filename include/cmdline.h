// Integers, lists, sizes and argument vectors from option text.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

// 0: nothing parsed; 1: a number; 2: a number and a ',' (consumed);
// 3: a number followed by '-' (not consumed).
int get_option(char **str, int *pint);
// ints[0] receives the count stored from ints[1] on; returns where the
// parse stopped. Ranges a-b expand to every value between.
char *get_options(const char *str, int nints, int *ints);
// A number with an optional K, M, G, T, P or E suffix (powers of 1024).
unsigned long long memparse(const char *ptr, char **retptr);

// Splits on white space into a NULL-terminated vector that owns a private
// copy of the text; free it with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);

}  // namespace quarn
