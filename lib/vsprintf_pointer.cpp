// The %p extensions: the letters after %p choose how the object behind the
// pointer is printed. Each extension either writes straight into the
// caller's buffer under the engine's end rule (nothing stored at or past
// end, positions keep counting) or builds its text in a small stack area
// and hands that to fmt_string so the caller's width and precision apply.
#include <stdarg.h>

#include "bitops.h"
#include "capability.h"
#include "compiler.h"
#include "cred.h"
#include "ctype.h"
#include "dcache.h"
#include "file.h"
#include "hexdump.h"
#include "ioport.h"
#include "module.h"
#include "preempt.h"
#include "sched.h"
#include "string.h"
#include "string_helpers.h"
#include "vsprintf.h"

namespace quarn {

// 0 prints %pK addresses as they are, 1 shows them to a task that has CAP_SYSLOG and unraised ids,
// and other values print zeros for everyone.
int kptr_restrict;

namespace {

// Tiny pointers are what a failed allocation of zero bytes returns, or a
// member offset from null: never dereferenced.
inline bool zero_or_null(const void *p) { return reinterpret_cast<unsigned long>(p) <= 16; }

inline u16 from_be16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u32 from_be32(const u8 *p)
{
	return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

constexpr fmt_spec make_spec(u8 flags, u8 base, s16 width, s16 precision)
{
	fmt_spec s = {};
	s.kind = FMT_KIND_UINT;
	s.flags = flags;
	s.base = base;
	s.qualifier = FMT_QUALIFIER_NONE;
	s.field_width = width;
	s.precision = precision;
	return s;
}

constexpr fmt_spec dec_spec = make_spec(0, 10, -1, -1);

// Terminates a stack area that may have been filled to its end.
inline void terminate(char *p, char *area, size_t size)
{
	if (p >= area + size)
		p = area + size - 1;
	*p = '\0';
}

// Without a width the address fills default_width with zeros: 0x1000 prints as 0000000000001000
// with 8-byte pointers. A given width is used as it is, padded with spaces unless the '0' flag is
// set.
char *pointer_plain(char *buf, char *end, const void *ptr, fmt_spec spec, int default_width)
{
	spec.flags |= FMT_LOWER;
	if (spec.field_width == -1) {
		spec.field_width = static_cast<s16>(default_width);
		spec.flags |= FMT_ZEROPAD;
	}
	spec.base = 16;
	return fmt_number(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

}  // namespace

// Prints the address in hex and, when __module_address finds an owner, the module's name, start
// and size in brackets; no symbol name is looked up. The inner %p is followed by '+', not by a
// letter, so it comes out as a plain address and does not lead back here.
char *fmt_symbol(char *buf, char *end, void *ptr, fmt_spec spec, const char *fmt)
{
	char sym[223];
	unsigned long value = reinterpret_cast<unsigned long>(ptr);

	if (fmt[1] == 'R')
		value &= ~1UL;
	int len = snprintf(sym, sizeof(sym), "0x%lx", value);
	const module *mod = __module_address(value);
	if (mod && static_cast<size_t>(len) < sizeof(sym))
		snprintf(sym + len, sizeof(sym) - static_cast<size_t>(len), " [%s@%p+0x%x]", module_name(mod),
			 module_core_area(mod), module_core_bytes(mod));
	return fmt_string(buf, end, sym, spec);
}

// Builds text like "[mem 0xfe000000-0xfe0fffff 64bit pref]". 'R' spells the known flags out as
// words, 'r' prints them as one number. The first type flag that matches in the chain decides both
// the label and the number format.
char *fmt_resource(char *buf, char *end, const resource *res, fmt_spec spec, const char *fmt)
{
	// The widths count the "0x": 6 leaves four digits for ports, 10 leaves eight for memory.
	static constexpr fmt_spec io_spec = make_spec(FMT_ALT | FMT_LOWER | FMT_ZEROPAD, 16, 6, -1);
	static constexpr fmt_spec mem_spec = make_spec(FMT_ALT | FMT_LOWER | FMT_ZEROPAD, 16, 10, -1);
	static constexpr fmt_spec bus_spec = make_spec(FMT_LOWER | FMT_ZEROPAD, 16, 2, -1);
	static constexpr fmt_spec str_spec = make_spec(FMT_LEFT, 10, -1, 10);
	static constexpr fmt_spec flag_spec = make_spec(FMT_ALT | FMT_LOWER, 16, -1, -1);

	char sym[59];
	char *p = sym;
	char *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const fmt_spec *specp;

	fmt_put_char(p, pend, '[');
	if (res->flags & IORESOURCE_IO) {
		p = fmt_string(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = fmt_string(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = fmt_string(p, pend, "irq ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = fmt_string(p, pend, "dma ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = fmt_string(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = fmt_string(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		// An unknown type cannot be described in words, so the raw flags follow even under 'R'.
		decode = false;
	}

	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = fmt_string(p, pend, "size ", str_spec);
		// end is inclusive, hence the + 1: start 0 and end 0xfff print as size 0x00001000.
		p = fmt_number(p, pend, static_cast<u64>(res->end - res->start) + 1, *specp);
	} else {
		p = fmt_number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			fmt_put_char(p, pend, '-');
			p = fmt_number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = fmt_string(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = fmt_string(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = fmt_string(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = fmt_string(p, pend, " disabled", str_spec);
	} else {
		p = fmt_string(p, pend, " flags ", str_spec);
		p = fmt_number(p, pend, res->flags, flag_spec);
	}
	fmt_put_char(p, pend, ']');
	// sym holds 58 characters and a terminator. p counts on past that when more was produced, and
	// terminate then puts the terminator on the last byte.
	terminate(p, sym, sizeof(sym));
	return fmt_string(buf, end, sym, spec);
}

char *fmt_hex_bytes(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	// Here the width is the number of bytes to dump, not a column count: none means one byte, 0
	// prints nothing and more than 64 is cut to 64. "%3phC" on 01 02 ff prints 01:02:ff.
	int len = spec.field_width;
	char separator;

	if (len == 0)
		return buf;
	if (zero_or_null(addr))
		return fmt_string(buf, end, "(null)", spec);
	switch (fmt[1]) {
	case 'C': separator = ':'; break;
	case 'D': separator = '-'; break;
	case 'N': separator = 0; break;
	default: separator = ' '; break;
	}
	if (len < 0)
		len = 1;
	if (len > 64)
		len = 64;
	for (int i = 0; i < len; i++) {
		fmt_put_char(buf, end, hex_asc_hi(addr[i]));
		fmt_put_char(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			fmt_put_char(buf, end, separator);
	}
	return buf;
}

// nr_bits comes from the width. With 36 bits the loop starts at i = 32 with a 4-bit chunk, one
// digit wide, then takes a full one, eight digits wide: bits 0 and 35 set print as "8,00000001".
// With 0 bits i starts at -32 and nothing is printed.
char *fmt_bitmap_hex(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	fmt_spec spec = make_spec(FMT_ZEROPAD | FMT_LOWER, 16, 0, -1);
	int chunksz = nr_bits % 32;
	bool first = true;

	if (chunksz == 0)
		chunksz = 32;
	// Chunks from the most significant one down; only the top one is short.
	for (int i = ((nr_bits + 31) & ~31) - 32; i >= 0; i -= 32) {
		// Shifting a 32-bit 1 by 32 is undefined, so a full chunk gets its mask directly. In a
		// short chunk the mask drops the bits beyond nr_bits.
		u32 chunkmask = chunksz == 32 ? ~0u : (1u << chunksz) - 1;
		u32 val = static_cast<u32>(bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & chunkmask;

		if (!first)
			fmt_put_char(buf, end, ',');
		first = false;
		spec.field_width = static_cast<s16>((chunksz + 3) / 4);
		buf = fmt_number(buf, end, val, spec);
		chunksz = 32;
	}
	return buf;
}

// Prints runs of set bits: 1, 2, 3 and 7 give "1-3,7". rbot is where the run began, rtop the last
// bit seen and cur the next set bit; the run is printed once cur is not rtop + 1 or no bit is
// left.
char *fmt_bitmap_list(char *buf, char *end, const unsigned long *bitmap, int nr_bits)
{
	unsigned long nbits = static_cast<unsigned long>(nr_bits);
	bool first = true;
	unsigned long rbot, cur, rtop;

	rbot = cur = find_next_bit(bitmap, nbits, 0);
	while (cur < nbits) {
		rtop = cur;
		cur = find_next_bit(bitmap, nbits, cur + 1);
		if (cur < nbits && cur <= rtop + 1)
			continue;
		if (!first)
			fmt_put_char(buf, end, ',');
		first = false;
		buf = fmt_number(buf, end, rbot, dec_spec);
		if (rtop != rbot) {
			fmt_put_char(buf, end, '-');
			buf = fmt_number(buf, end, rtop, dec_spec);
		}
		rbot = cur;
	}
	return buf;
}

char *fmt_mac(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	char mac[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac;
	char separator = fmt[0] == 'M' ? ':' : 0;
	bool reversed = false;

	// 'F' swaps the colons for dashes and has no effect under 'm', which has no separator; 'R'
	// reverses the bytes under both.
	if (fmt[1] == 'F' && separator)
		separator = '-';
	else if (fmt[1] == 'R')
		reversed = true;
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
		if (separator && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return fmt_string(buf, end, mac, spec);
}

namespace {

// Decimal bytes joined by '.'; leading_zeros pads each to three digits.
char *ipv4_string(char *p, const u8 *addr, bool leading_zeros, bool reversed)
{
	for (int i = 0; i < 4; i++) {
		char digits[4];	 // fmt_dec_upto8 stores the last digit pair whole
		u8 b = addr[reversed ? 3 - i : i];
		int n = static_cast<int>(fmt_dec_upto8(digits, b) - digits);

		if (leading_zeros) {
			// The digits lie lowest first, so zeros appended here come out in front: 7 is stored
			// as "700" and printed as 007.
			while (n < 3)
				digits[n++] = '0';
		}
		while (--n >= 0)
			*p++ = digits[n];
		if (i != 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

// h and l mean host order, which on this little-endian system reverses
// the four bytes; n and b, or nothing, keep the stored order.
bool ipv4_order_reversed(char c) { return c == 'h' || c == 'l'; }

char *ipv6_string_full(char *p, const u8 *addr, bool colons)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (colons && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

}  // namespace

// Writes without a bound, so p needs room for IPV6_TEXT_MAX bytes. When the address embeds an IPv4
// one, its last four bytes are printed as dotted decimal and only the first six groups are handled
// as hex.
char *fmt_ipv6_compressed(char *p, const u8 *addr)
{
	u8 zerolength[8] = {};
	int longest = 1;
	int colonpos = -1;
	bool needcolon = false;
	bool mapped = true;

	for (int i = 0; i < 10; i++)
		mapped = mapped && addr[i] == 0;
	mapped = mapped && addr[10] == 0xFF && addr[11] == 0xFF;
	// ORing in 0x02000000 makes the comparison ignore that one bit, so both 0x00005EFE and
	// 0x02005EFE match.
	bool isatap = (from_be32(addr + 8) | 0x02000000) == 0x02005EFE;
	bool use_ipv4 = mapped || isatap;
	int range = use_ipv4 ? 6 : 8;

	// zerolength[i] becomes the length of the run of zero groups that starts at group i. For
	// 2001:db8:0:0:1:0:0:1 it holds 0 0 2 1 0 2 1 0.
	for (int i = 0; i < range; i++) {
		for (int j = i; j < range; j++) {
			if (from_be16(addr + 2 * j) != 0)
				break;
			zerolength[i]++;
		}
	}
	for (int i = 0; i < range; i++) {
		// longest starts at 1, so a lone zero group stays "0", and the strict comparison keeps the
		// first of equal runs: the address above becomes 2001:db8::1:0:0:1.
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		u8 hi = addr[2 * i];
		u8 lo = addr[2 * i + 1];
		// Leading zeros of a group are left out: 0d b8 prints "db8", 00 05 prints "5" and 00 00
		// prints "0". Once the high byte has printed, the low byte needs both its digits.
		if (hi) {
			if (hi > 0x0F)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc_lo(hi);
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0F) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc_lo(lo);
		}
		needcolon = true;
	}
	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ipv4_string(p, addr + 12, false, false);
	}
	*p = '\0';
	return p;
}

constexpr size_t IPV6_TEXT_MAX = sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255");

char *fmt_ipv4(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	char text[sizeof("255.255.255.255")];

	ipv4_string(text, addr, fmt[0] == 'i', ipv4_order_reversed(fmt[2]));
	return fmt_string(buf, end, text, spec);
}

char *fmt_ipv6(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	char text[IPV6_TEXT_MAX];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		fmt_ipv6_compressed(text, addr);
	else
		ipv6_string_full(text, addr, fmt[0] == 'I');
	return fmt_string(buf, end, text, spec);
}

constexpr u16 SOCKADDR_FAMILY_INET = 2;
constexpr u16 SOCKADDR_FAMILY_INET6 = 10;

// Room for the address, brackets, separators and three numbers, each of
// which may carry the caller's width; what does not fit is cut.
constexpr size_t SOCKADDR_TEXT_MAX = 128;

char *fmt_ipv4_sockaddr(char *buf, char *end, const sockaddr_v4_view *sa, fmt_spec spec, const char *fmt)
{
	char text[SOCKADDR_TEXT_MAX];
	char *p = text;
	char *pend = text + sizeof(text);
	bool have_p = false;
	char order = 0;

	// The letters after "IS" may come in any order, and of several byte-order letters the last one
	// counts. They affect the address; the port is read as big-endian regardless.
	for (const char *f = fmt + 2; isalpha(*f); f++) {
		switch (*f) {
		case 'p': have_p = true; break;
		case 'h':
		case 'l':
		case 'n':
		case 'b': order = *f; break;
		default: break;
		}
	}
	p = ipv4_string(p, sa->addr, fmt[0] == 'i', ipv4_order_reversed(order));
	if (have_p) {
		fmt_put_char(p, pend, ':');
		// spec still has the base 10 set by fmt_parse_spec, so the port is decimal. The caller's
		// width applies to this number and again to the whole text below.
		p = fmt_number(p, pend, from_be16(sa->port), spec);
	}
	terminate(p, text, sizeof(text));
	return fmt_string(buf, end, text, spec);
}

char *fmt_ipv6_sockaddr(char *buf, char *end, const sockaddr_v6_view *sa, fmt_spec spec, const char *fmt)
{
	char text[SOCKADDR_TEXT_MAX];
	char *p = text;
	char *pend = text + sizeof(text);
	bool have_c = false, have_p = false, have_f = false, have_s = false;

	for (const char *f = fmt + 2; isalpha(*f); f++) {
		switch (*f) {
		case 'c': have_c = true; break;
		case 'p': have_p = true; break;
		case 'f': have_f = true; break;
		case 's': have_s = true; break;
		default: break;
		}
	}
	// Brackets keep the colons of the address apart from the suffix: the loopback address with
	// port bytes 01 bb prints as [::1]:443 under "%pISpc". Address and brackets take at most 47
	// characters, so they are stored directly; the numbers use the bounded calls, since a width
	// can make them long.
	bool brackets = have_p || have_f || have_s;
	if (brackets)
		*p++ = '[';
	if (have_c)
		p = fmt_ipv6_compressed(p, sa->addr);
	else
		p = ipv6_string_full(p, sa->addr, fmt[0] == 'I');
	if (brackets)
		*p++ = ']';
	if (have_p) {
		fmt_put_char(p, pend, ':');
		p = fmt_number(p, pend, from_be16(sa->port), spec);
	}
	if (have_f) {
		fmt_put_char(p, pend, '/');
		p = fmt_number(p, pend, from_be32(sa->flowinfo) & 0x0FFFFFFF, spec);
	}
	if (have_s) {
		fmt_put_char(p, pend, '%');
		p = fmt_number(p, pend, sa->scope_id, spec);
	}
	terminate(p, text, sizeof(text));
	return fmt_string(buf, end, text, spec);
}

namespace {

char *fmt_ip(char *buf, char *end, void *ptr, fmt_spec spec, const char *fmt, int default_width)
{
	switch (fmt[1]) {
	case '4':
		return fmt_ipv4(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case '6':
		return fmt_ipv6(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'S': {
		// The first two bytes, read in host order, choose the layout, so ptr must point to an
		// object that starts with its address family.
		u16 family = *static_cast<const u16 *>(ptr);
		if (family == SOCKADDR_FAMILY_INET)
			return fmt_ipv4_sockaddr(buf, end, static_cast<const sockaddr_v4_view *>(ptr), spec, fmt);
		if (family == SOCKADDR_FAMILY_INET6)
			return fmt_ipv6_sockaddr(buf, end, static_cast<const sockaddr_v6_view *>(ptr), spec, fmt);
		return fmt_string(buf, end, "(invalid address)", spec);
	}
	default:
		return pointer_plain(buf, end, ptr, spec, default_width);
	}
}

// The escape classes a letter after %pE selects; 0 for any other character.
unsigned int escape_class(char c)
{
	switch (c) {
	case 'a': return ESCAPE_ANY;
	case 'c': return ESCAPE_SPECIAL;
	case 'h': return ESCAPE_HEX;
	case 'n': return ESCAPE_NULL;
	case 'o': return ESCAPE_OCTAL;
	case 'p': return ESCAPE_NP;
	case 's': return ESCAPE_SPACE;
	default: return 0;
	}
}

}  // namespace

char *fmt_escaped(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	unsigned int flags = 0;
	int len = spec.field_width;

	if (len == 0)
		return buf;
	if (zero_or_null(addr))
		return fmt_string(buf, end, "(null)", spec);
	if (len < 0)
		len = 1;
	for (const char *f = fmt + 1; escape_class(*f); f++)
		flags |= escape_class(*f);
	if (!flags)
		flags = ESCAPE_ANY_NP;
	// buf may already be past end. The difference would then be negative and turn into a huge
	// size_t, so the room is set to 0 instead.
	size_t room = buf < end ? static_cast<size_t>(end - buf) : 0;
	buf += string_escape_mem(reinterpret_cast<const char *>(addr), static_cast<size_t>(len), buf, room, flags,
				 nullptr);
	return buf;
}

char *fmt_uuid(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	// This order undoes little-endian storage of the first three fields: stored bytes 33 22 11 00
	// 55 44 77 66 print as 00112233-4455-6677. The last eight bytes keep their order.
	static constexpr u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	static constexpr u8 stored_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	char uuid[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
	char *p = uuid;
	const u8 *index = stored_index;
	bool upper = false;

	switch (fmt[1]) {
	case 'L': upper = true; [[fallthrough]];
	case 'l': index = guid_index; break;
	case 'B': upper = true; break;
	default: break;
	}
	for (int i = 0; i < 16; i++) {
		u8 byte = addr[index[i]];
		p = upper ? hex_byte_pack_upper(p, byte) : hex_byte_pack(p, byte);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return fmt_string(buf, end, uuid, spec);
}

namespace {

char *fmt_nested(char *buf, char *end, const nested_format *vf)
{
	va_list va;
	size_t room = buf < end ? static_cast<size_t>(end - buf) : 0;

	// The list is copied because the outer format may be run twice, as kvasprintf does, and both
	// passes must read the same arguments.
	va_copy(va, *vf->va);
	buf += vsnprintf(buf, room, vf->fmt, va);
	va_end(va);
	return buf;
}

// An address is hidden by replacing it with null, which pointer_plain prints as zeros. A real
// null, which fmt_pointer lets through for 'K', looks the same, so the output does not tell the
// two apart.
char *fmt_restricted(char *buf, char *end, void *ptr, fmt_spec spec, int default_width)
{
	if (kptr_restrict == 0)
		return pointer_plain(buf, end, ptr, spec, default_width);

	// In interrupt context the current task is whoever was interrupted:
	// its credentials say nothing about the reader of this text.
	if (in_irq() || in_serving_softirq() || in_nmi()) {
		if (spec.field_width == -1)
			spec.field_width = static_cast<s16>(default_width);
		return fmt_string(buf, end, "pK-error", spec);
	}
	if (kptr_restrict == 1) {
		// The capability alone is not enough: the effective ids must equal the real ones, so a
		// process running with raised ids gets zeros. The null test on cred has to come before the
		// ids are read.
		const cred_jar *cred = current_cred();
		if (!task_holds_capability_noaudit(get_current(), CAP_SYSLOG) || !cred ||
		    cred->euid != cred->uid || cred->egid != cred->gid)
			ptr = nullptr;
	} else {
		ptr = nullptr;
	}
	return pointer_plain(buf, end, ptr, spec, default_width);
}

}  // namespace

char *fmt_address_value(char *buf, char *end, const u32 *addr, fmt_spec spec)
{
	spec.flags |= FMT_ALT | FMT_LOWER | FMT_ZEROPAD;
	spec.base = 16;
	spec.field_width = 10;
	return fmt_number(buf, end, *addr, spec);
}

namespace {

// Shifts the len characters at buf right by spaces and fills the gap with
// spaces, all cut at end.
void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	if (buf >= end)
		return;
	size_t size = static_cast<size_t>(end - buf);
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		// Characters that would land at or past end are dropped: with 6 bytes of room, 5
		// characters and 3 spaces, 3 characters are kept. The two ranges may overlap, hence
		// memmove.
		if (len > size - spaces)
			len = static_cast<unsigned int>(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

}  // namespace

// Collects up to depth names from the entry upwards, names[0] being the entry itself, then prints
// them from the top down: bin inside usr gives "usr/bin" with '2'. A parent that points to itself
// marks the root and ends the climb.
char *fmt_dentry_path(char *buf, char *end, const dentry *d, fmt_spec spec, const char *fmt)
{
	const char *names[4];
	int depth = 1;
	int i;
	int n;

	switch (fmt[1]) {
	case '2': depth = 2; break;
	case '3': depth = 3; break;
	case '4': depth = 4; break;
	default: break;
	}
	for (i = 0; i < depth; i++) {
		const dentry *parent = d->parent;
		names[i] = d->name;
		if (parent == d) {
			// The root's own name would double the leading '/'.
			if (i)
				names[i] = "";
			i++;
			break;
		}
		d = parent;
	}

	const char *s = names[--i];
	int limit = spec.precision;	// -1: no limit
	for (n = 0; n != limit; n++) {
		char c = *s++;
		// The end of a name turns into '/' while names remain. An emptied root name thus yields
		// the leading slash: "", "usr" and "bin" print as /usr/bin.
		if (!c) {
			if (!i)
				break;
			c = '/';
			s = names[--i];
		}
		fmt_put_char(buf, end, c);
	}

	if (n < spec.field_width) {
		unsigned int spaces = static_cast<unsigned int>(spec.field_width - n);
		if (spec.flags & FMT_LEFT) {
			while (spaces--)
				fmt_put_char(buf, end, ' ');
		} else {
			// The length is known only after the text is written, so right alignment moves the
			// finished text; buf - n is its start.
			move_right(buf - n, end, static_cast<unsigned int>(n), spaces);
			buf += spaces;
		}
	}
	return buf;
}

// There is no clock framework to name a clock by.
char *fmt_clock(char *buf, char *end, fmt_spec spec) { return fmt_string(buf, end, "(null)", spec); }

// fmt points at the letter after "%p"; skipping the letters is left to vsnprintf. Null is dealt
// with before the switch, so apart from 'K' the handlers get a non-null pointer.
char *fmt_pointer(const char *fmt, char *buf, char *end, void *ptr, fmt_spec spec)
{
	int default_width = 2 * static_cast<int>(sizeof(void *)) + ((spec.flags & FMT_ALT) ? 2 : 0);

	if (!ptr && *fmt != 'K') {
		// "(null)" in the pointer's column width keeps tables aligned.
		if (spec.field_width == -1)
			spec.field_width = static_cast<s16>(default_width);
		return fmt_string(buf, end, "(null)", spec);
	}

	switch (*fmt) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
	case 'B':
		return fmt_symbol(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return fmt_resource(buf, end, static_cast<const resource *>(ptr), spec, fmt);
	case 'h':
		return fmt_hex_bytes(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'b': {
		// The width carries the number of bits; without one there are no bits and nothing is
		// printed.
		int nbits = spec.field_width < 0 ? 0 : spec.field_width;
		if (fmt[1] == 'l')
			return fmt_bitmap_list(buf, end, static_cast<const unsigned long *>(ptr), nbits);
		return fmt_bitmap_hex(buf, end, static_cast<const unsigned long *>(ptr), nbits);
	}
	case 'M':
	case 'm':
		return fmt_mac(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'I':
	case 'i':
		return fmt_ip(buf, end, ptr, spec, fmt, default_width);
	case 'E':
		return fmt_escaped(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'U':
		return fmt_uuid(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'V':
		return fmt_nested(buf, end, static_cast<const nested_format *>(ptr));
	case 'K':
		return fmt_restricted(buf, end, ptr, spec, default_width);
	case 'N':
		// "NF" prints the u64 behind the pointer, by default 18 wide for "0x" and sixteen digits.
		// 'N' with another letter prints the address itself.
		if (fmt[1] == 'F') {
			spec.flags |= FMT_ALT | FMT_LOWER | FMT_ZEROPAD;
			spec.base = 16;
			if (spec.field_width == -1)
				spec.field_width = 18;
			return fmt_number(buf, end, *static_cast<const u64 *>(ptr), spec);
		}
		break;
	case 'a':
		return fmt_address_value(buf, end, static_cast<const u32 *>(ptr), spec);
	case 'd':
		return fmt_dentry_path(buf, end, static_cast<const dentry *>(ptr), spec, fmt);
	case 'D':
		return fmt_dentry_path(buf, end, static_cast<const filp *>(ptr)->path.dentry, spec, fmt);
	case 'C':
		return fmt_clock(buf, end, spec);
	// No letter, or one not listed above, also ends in the plain address.
	default:
		break;
	}
	return pointer_plain(buf, end, ptr, spec, default_width);
}

}  // namespace quarn
