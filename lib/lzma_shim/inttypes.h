/* Fixed-width types from the compiler, and the format macros liblzma's
 * headers name (this is a 32-bit target: long is 32 bits). */
#ifndef QUARN_LZMA_SHIM_INTTYPES_H
#define QUARN_LZMA_SHIM_INTTYPES_H

#include <stdint.h>

#define PRIu32 "u"
#define PRIx32 "x"
#define PRIX32 "X"
#define PRIu64 "llu"
#define PRIx64 "llx"
#define PRIX64 "llX"

#endif
