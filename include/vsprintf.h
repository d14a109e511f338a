// The kernel's text formatter: printf-style output into bounded buffers,
// with %p extensions that print kernel objects. No floating point, no %n.
#pragma once

#include <stdarg.h>

#include "gfp.h"
#include "types.h"

namespace quarn {

// ---- Public interface -------------------------------------------------

// The length the whole text would have had, whatever was cut. With size 0
// nothing is written (buf may be null); with size above INT_MAX nothing is
// written and 0 is returned; otherwise the output is always terminated.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
	__attribute__((format(printf, 3, 0)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The characters actually stored (never counting the NUL).
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
	__attribute__((format(printf, 3, 0)));
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Unbounded: the caller knows the text fits.
int vsprintf(char *buf, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A freshly allocated string holding the text, or null when memory is
// short; the caller frees it with kfree.
char *kvasprintf(gfp_t gfp_mask, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
char *kasprintf(gfp_t gfp_mask, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The decimal digits of value (no NUL), right-aligned with leading spaces
// in at least width columns; the count written, or 0 and nothing written
// when that does not fit in size bytes.
int format_u64_decimal_to_buffer(char *buf, unsigned int size, u64 value, unsigned int width = 0);

// Argument of %pV: a format and the argument list it consumes.
struct nested_format {
	const char *fmt;
	va_list *va;
};

// %pK policy (sysctl kernel/kptr_restrict): 0 plain, 1 only for syslog-
// capable tasks whose real and effective ids match, 2 never.
extern int kptr_restrict;

// ---- The engine's building blocks, shared with the %p extensions --------

enum fmt_kind : u8 {
	FMT_KIND_NONE,		// literal text
	FMT_KIND_WIDTH,		// '*' width, taken from the next int argument
	FMT_KIND_PRECISION,	// '.*' precision, likewise
	FMT_KIND_CHAR,
	FMT_KIND_STR,
	FMT_KIND_PTR,
	FMT_KIND_PERCENT_CHAR,
	FMT_KIND_INVALID,
	FMT_KIND_LONG_LONG,
	FMT_KIND_ULONG,
	FMT_KIND_LONG,
	FMT_KIND_UBYTE,
	FMT_KIND_BYTE,
	FMT_KIND_USHORT,
	FMT_KIND_SHORT,
	FMT_KIND_UINT,
	FMT_KIND_INT,
	FMT_KIND_SIZE_T,
	FMT_KIND_PTRDIFF,
};

constexpr u8 FMT_SIGNED = 0x01;	  // the conversion is signed (d, i)
constexpr u8 FMT_LEFT = 0x02;	  // left justified
constexpr u8 FMT_PLUS = 0x04;	  // '+' before non-negative numbers
constexpr u8 FMT_SPACE = 0x08;	  // ' ' before non-negative numbers
constexpr u8 FMT_ZEROPAD = 0x10;  // pad with '0' (the code relies on 0x10 == '0' - ' ')
constexpr u8 FMT_LOWER = 0x20;	  // lower-case hex digits and "0x"
constexpr u8 FMT_ALT = 0x40;	  // '#': "0x" or a leading '0'

constexpr u8 FMT_QUALIFIER_NONE = 0xFF;

// One directive. Passed by value: emitters adjust their own copy.
struct fmt_spec {
	u8 kind;	   // fmt_kind
	u8 flags;	   // FMT_*
	u8 base;	   // 8, 10 or 16
	u8 qualifier;	   // 'h', 'H' (hh), 'l', 'L' (ll, L), 'z', 'Z', 't' or FMT_QUALIFIER_NONE
	s16 field_width;   // -1: none given
	s16 precision;	   // -1: none given
};
static_assert(sizeof(fmt_spec) == 8, "fmt_spec is passed in two registers");

// Consumes one directive or one run of literal text; the count of format
// characters taken. After a '*' the next call continues the same directive.
int fmt_parse_spec(const char *fmt, fmt_spec *spec);
// Reads the decimal digits at *s, advancing *s past them; the value cut to
// 16 bits, as widths and precisions are kept.
int fmt_read_int(const char **s);

// Stores c only when str is below end; str always advances.
inline void fmt_put_char(char *&str, char *end, char c)
{
	if (str < end)
		*str = c;
	++str;
}

// Every emitter writes only below end and returns the position after the
// full text, which may lie beyond end: the caller's count stays exact.
char *fmt_number(char *buf, char *end, u64 value, fmt_spec spec);
char *fmt_string(char *buf, char *end, const char *s, fmt_spec spec);
// fmt points just after the 'p'.
char *fmt_pointer(const char *fmt, char *buf, char *end, void *ptr, fmt_spec spec);

// ---- The %p extensions one by one --------------------------------------
// fmt points at the extension's first letter; the pointer is never null
// (fmt_pointer prints "(null)" before calling them).

struct resource;
struct dentry;

// Socket address layouts as the network code stores them; ports and the
// flow information are in network order.
struct sockaddr_v4_view {
	u16 family;
	u8 port[2];
	u8 addr[4];
};

struct sockaddr_v6_view {
	u16 family;
	u8 port[2];
	u8 flowinfo[4];
	u8 addr[16];
	u32 scope_id;
};

char *fmt_symbol(char *buf, char *end, void *ptr, fmt_spec spec, const char *fmt);
char *fmt_resource(char *buf, char *end, const resource *res, fmt_spec spec, const char *fmt);
char *fmt_hex_bytes(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt);
char *fmt_bitmap_hex(char *buf, char *end, const unsigned long *bitmap, int nr_bits);
char *fmt_bitmap_list(char *buf, char *end, const unsigned long *bitmap, int nr_bits);
char *fmt_mac(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt);
// Unbounded: p needs room for "xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255"
// and its NUL. Returns the position of the NUL.
char *fmt_ipv6_compressed(char *p, const u8 *addr);
char *fmt_ipv4(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt);
char *fmt_ipv6(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt);
char *fmt_ipv4_sockaddr(char *buf, char *end, const sockaddr_v4_view *sa, fmt_spec spec, const char *fmt);
char *fmt_ipv6_sockaddr(char *buf, char *end, const sockaddr_v6_view *sa, fmt_spec spec, const char *fmt);
char *fmt_escaped(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt);
char *fmt_uuid(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt);
char *fmt_address_value(char *buf, char *end, const u32 *addr, fmt_spec spec);
char *fmt_dentry_path(char *buf, char *end, const dentry *d, fmt_spec spec, const char *fmt);
char *fmt_clock(char *buf, char *end, fmt_spec spec);

// Decimal digits least significant first, without division instructions.
// Each returns the position after the last digit written; the last digit
// pair is stored whole, so one byte past that position may be written too.
char *fmt_dec_upto8(char *buf, u32 v);	   // v < 10^8; no leading zeros
u32 fmt_dec_group4(char *buf, u32 v);	   // exactly 4 digits of v % 10^4; returns v / 10^4
char *fmt_dec_u64(char *buf, u64 n);

}  // namespace quarn
