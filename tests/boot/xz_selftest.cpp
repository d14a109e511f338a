// Self-test kernel for the xz decoder: liblzma as the kernel builds it
// (lzma_kernel) unpacks the built-in archive that mkinitramfs wrote, with
// an allocator of the kernel's own and no C library, and the result is the
// "newc" archive that went in. A corrupted copy must be refused by the
// stream's integrity check. Reports over the serial port and restarts.
//
// Linked with --wrap=boot_main_sequence: this runs in place of the start
// routine, right after the kernel entry.
#include <lzma.h>

#include "sections.h"
#include "setup.h"
#include "types.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace {

using quarn::u32;
using quarn::u8;

// The RC32434's UART (registers 4 bytes apart) and reset register, through
// the uncached segment.
volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
constexpr int UART_THR = 0, UART_LSR = 5;
constexpr u32 LSR_THRE = 0x20, LSR_TEMT = 0x40;
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

void put_char(char c)
{
	while (!(uart[UART_LSR] & LSR_THRE))
		;
	uart[UART_THR] = static_cast<u8>(c);
}

void put_text(const char *s)
{
	while (*s) {
		if (*s == '\n')
			put_char('\r');
		put_char(*s++);
	}
}

void put_number(unsigned long v)
{
	char digits[12];
	int n = 0;
	do
		digits[n++] = static_cast<char>('0' + v % 10);
	while (v /= 10);
	while (n)
		put_char(digits[--n]);
}

int passed, failed;

void check(bool ok, const char *name, unsigned long expected, unsigned long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	put_text("FAIL ");
	put_text(name);
	put_text(": expected ");
	put_number(expected);
	put_text(" got ");
	put_number(actual);
	put_text("\n");
}

// The decoder's memory: a bump allocator over a static arena; freeing is
// a no-op, the arena is reset between runs.
alignas(8) u8 arena[1 << 20];
size_t arena_used;

void *arena_alloc(void *, size_t count, size_t size)
{
	size_t n = (count * size + 7) & ~size_t(7);
	if (n > sizeof(arena) - arena_used)
		return nullptr;
	void *p = arena + arena_used;
	arena_used += n;
	return p;
}

void arena_free(void *, void *) {}

const lzma_allocator kernel_allocator = {arena_alloc, arena_free, nullptr};

u8 output[256 * 1024];
u8 corrupted[64 * 1024];

lzma_ret decode(const u8 *in, size_t in_size, size_t *in_pos, size_t *out_pos)
{
	uint64_t limit = UINT64_MAX;
	arena_used = 0;
	*in_pos = 0;
	*out_pos = 0;
	return lzma_stream_buffer_decode(&limit, 0, &kernel_allocator, in, in_pos, in_size, output,
					 out_pos, sizeof(output));
}

bool contains(const u8 *data, size_t size, const char *text)
{
	size_t n = 0;
	while (text[n])
		n++;
	for (size_t i = 0; i + n <= size; i++) {
		size_t j = 0;
		while (j < n && data[i + j] == static_cast<u8>(text[j]))
			j++;
		if (j == n)
			return true;
	}
	return false;
}

}  // namespace

void __wrap_boot_main_sequence()
{
	const u8 *in = reinterpret_cast<const u8 *>(initramfs_start);
	size_t in_size = static_cast<size_t>(initramfs_end - initramfs_start);
	size_t in_pos, out_pos;

	check(in_size > 32, "the built-in archive is present", 33, in_size);
	lzma_ret r = decode(in, in_size, &in_pos, &out_pos);
	check(r == LZMA_OK, "the archive decodes", LZMA_OK, r);
	check(in_pos == in_size, "all input consumed", in_size, in_pos);
	check(out_pos % 512 == 0 && out_pos > 0, "cpio output padded to 512 bytes", 0, out_pos % 512);
	check(contains(output, 6, "070701"), "first record is newc", 1, 0);
	check(contains(output, out_pos, "greeting.txt"), "file name present", 1, 0);
	check(contains(output, out_pos, "hello from the built-in archive"), "file data present", 1,
	      0);
	check(contains(output, out_pos, "TRAILER!!!"), "trailer present", 1, 0);

	// Flip one bit in the middle of the compressed data: the CRC32 check
	// (or the LZMA2 decoder itself) must refuse the stream.
	if (in_size <= sizeof(corrupted)) {
		for (size_t i = 0; i < in_size; i++)
			corrupted[i] = in[i];
		corrupted[in_size / 2] ^= 0x10;
		r = decode(corrupted, in_size, &in_pos, &out_pos);
		check(r == LZMA_DATA_ERROR || r == LZMA_BUF_ERROR, "corrupted stream refused",
		      LZMA_DATA_ERROR, r);
	} else {
		check(false, "archive fits the corruption buffer", sizeof(corrupted), in_size);
	}
	// Without an allocator the decoder has no memory to fall back on.
	uint64_t limit = UINT64_MAX;
	in_pos = out_pos = 0;
	r = lzma_stream_buffer_decode(&limit, 0, nullptr, in, &in_pos, in_size, output, &out_pos,
				      sizeof(output));
	check(r == LZMA_MEM_ERROR, "no allocator: memory error", LZMA_MEM_ERROR, r);

	put_number(static_cast<unsigned long>(passed));
	put_text(" passed, ");
	put_number(static_cast<unsigned long>(failed));
	put_text(" failed\n");
	while (!(uart[UART_LSR] & LSR_TEMT))
		;
	*reset_register = 0x80000001;
	quarn::arch_halt();
}
