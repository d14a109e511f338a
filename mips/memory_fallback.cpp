// Plain C++ stand-ins for the processor layer's block copy and fill
// engines, until the hand-scheduled ones (with their user-copy fixups) are
// in place. Weak, so that those replace them without a link conflict. Kernel
// memory only: nothing here checks an address.
#include "string.h"

extern "C" {

__attribute__((weak)) void *memcpy(void *dst, const void *src, size_t n) noexcept
{
	auto *d = static_cast<unsigned char *>(dst);
	auto *s = static_cast<const unsigned char *>(src);
	// Word copies when both sides share their alignment.
	if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
		while (n && (reinterpret_cast<uintptr_t>(d) & 3)) {
			*d++ = *s++;
			n--;
		}
		for (; n >= 4; n -= 4, d += 4, s += 4)
			*reinterpret_cast<quarn::u32 *>(d) = *reinterpret_cast<const quarn::u32 *>(s);
	}
	while (n--)
		*d++ = *s++;
	return dst;
}

__attribute__((weak)) void *memmove(void *dst, const void *src, size_t n) noexcept
{
	auto *d = static_cast<unsigned char *>(dst);
	auto *s = static_cast<const unsigned char *>(src);
	if (d + n <= s || s + n <= d)
		return memcpy(dst, src, n);
	// Overlapping: byte by byte in the direction that reads before it writes.
	if (s < d) {
		while (n--)
			d[n] = s[n];
	} else {
		for (size_t i = 0; i < n; i++)
			d[i] = s[i];
	}
	return dst;
}

__attribute__((weak)) void *memset(void *dst, int c, size_t n) noexcept
{
	auto *d = static_cast<unsigned char *>(dst);
	auto byte = static_cast<unsigned char>(c);
	while (n && (reinterpret_cast<uintptr_t>(d) & 3)) {
		*d++ = byte;
		n--;
	}
	quarn::u32 word = byte * 0x01010101u;
	for (; n >= 4; n -= 4, d += 4)
		*reinterpret_cast<quarn::u32 *>(d) = word;
	while (n--)
		*d++ = byte;
	return dst;
}

}  // extern "C"
