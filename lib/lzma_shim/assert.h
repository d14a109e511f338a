/* Assertions are compiled out in the kernel's decoder. */
#ifndef QUARN_LZMA_SHIM_ASSERT_H
#define QUARN_LZMA_SHIM_ASSERT_H
#define assert(expr) ((void)0)
#endif
