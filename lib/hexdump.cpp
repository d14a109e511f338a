// Hex digits, hex text to and from bytes, and line-by-line hex dumps.
#include "hexdump.h"

#include "ctype.h"
#include "printk.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

extern "C" const char hex_asc[] = "0123456789abcdef";
extern "C" const char hex_asc_upper[] = "0123456789ABCDEF";

int hex_to_bin(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	ch = _tolower(ch);
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -1;
		int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -1;
		*dst++ = static_cast<u8>((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *s = static_cast<const u8 *>(src);
	while (count--)
		dst = hex_byte_pack(dst, *s++);
	return dst;
}

namespace {

template <typename T>
T load_unaligned(const u8 *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

// Prints one group of a multi-byte dump; false when it did not fit, the
// buffer then holding what snprintf cut and terminated.
bool put_group(char *linebuf, size_t linebuflen, size_t *lx, int groupsize, const u8 *p, bool first)
{
	const char *sep = first ? "" : " ";
	size_t room = linebuflen - *lx;
	int ret;

	if (groupsize == 8)
		ret = snprintf(linebuf + *lx, room, "%s%16.16llx", sep, load_unaligned<unsigned long long>(p));
	else if (groupsize == 4)
		ret = snprintf(linebuf + *lx, room, "%s%8.8x", sep, load_unaligned<u32>(p));
	else
		ret = snprintf(linebuf + *lx, room, "%s%4.4x", sep, static_cast<unsigned int>(load_unaligned<u16>(p)));
	if (ret < 0 || static_cast<size_t>(ret) >= room)
		return false;
	*lx += static_cast<size_t>(ret);
	return true;
}

}  // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	size_t lx = 0;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > static_cast<size_t>(rowsize))
		len = static_cast<size_t>(rowsize);
	if (groupsize <= 0 || (groupsize & (groupsize - 1)) || groupsize > 8)
		groupsize = 1;
	if (len % static_cast<size_t>(groupsize))
		groupsize = 1;

	const int ngroups = static_cast<int>(len) / groupsize;
	const size_t ascii_column = static_cast<size_t>(rowsize * 2 + rowsize / groupsize + 1);
	const int would_be = ascii ? static_cast<int>(ascii_column + len) : (groupsize * 2 + 1) * ngroups - 1;

	if (!linebuflen)
		return would_be;
	if (!len)
		goto done;

	if (groupsize > 1) {
		for (int j = 0; j < ngroups; j++)
			if (!put_group(linebuf, linebuflen, &lx, groupsize, ptr + j * groupsize, j == 0))
				return would_be;
	} else {
		for (size_t j = 0; j < len; j++) {
			if (linebuflen < lx + 3)
				goto cut;
			linebuf[lx++] = hex_asc_hi(ptr[j]);
			linebuf[lx++] = hex_asc_lo(ptr[j]);
			linebuf[lx++] = ' ';
		}
		lx--;  // no space after the last byte
	}

	if (!ascii)
		goto done;
	// The padding and every ASCII character keep room for the NUL.
	while (lx < ascii_column) {
		if (linebuflen < lx + 2)
			goto cut;
		linebuf[lx++] = ' ';
	}
	for (size_t j = 0; j < len; j++) {
		if (linebuflen < lx + 2)
			goto cut;
		u8 ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? static_cast<char>(ch) : '.';
	}
done:
	linebuf[lx] = '\0';
	return static_cast<int>(lx);
cut:
	linebuf[lx < linebuflen ? lx : linebuflen - 1] = '\0';
	return would_be;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	// Room for a 32-byte row in single-byte groups with its ASCII column.
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += static_cast<size_t>(rowsize)) {
		size_t remaining = len - i;
		size_t linelen = remaining < static_cast<size_t>(rowsize) ? remaining : static_cast<size_t>(rowsize);

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, static_cast<const void *>(ptr + i), linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned int>(i), linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

}  // namespace quarn
