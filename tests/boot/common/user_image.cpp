// See user_image.h. Not kernel code: just enough to start one test
// program.
#include "user_image.h"

namespace user_image {

namespace {

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

// Sets bits 13 to 20, the mask for 1 MB pages. A TLB entry maps an even and an odd page, so one
// entry covers 2 MB, exactly one window.
constexpr u32 page_mask_1m = 0x001FE000;

u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 rd16(const u8 *p) { return p[0] | p[1] << 8; }

// The page frame number starts at bit 6 of EntryLo: 0x00800000 is frame 0x800, which shifts to
// 0x20000 and with the low bits gives 0x2001F.
u32 entrylo(u32 phys) { return (phys >> 12) << 6 | 0x1F; }  // cached, dirty, valid, global

u8 *checked_kernel_address(u32 addr)
{
	u8 *p = kernel_address(addr);
	if (!p)
		fail("user address outside the mapped windows:", addr);
	return p;
}

}  // namespace

void put_char(char c)
{
	while (!(uart[5] & 0x20))
		;
	uart[0] = static_cast<u8>(c);
}

void put_text(const char *s)
{
	while (*s)
		put_char(*s++);
}

void put_hex(u32 v)
{
	put_text("0x");
	for (int shift = 28; shift >= 0; shift -= 4)
		put_char("0123456789abcdef"[(v >> shift) & 15]);
}

void stop(bool restart)
{
	// Bit 6 is set only when the shift register is empty too. Waiting for bit 5, as put_char does,
	// would let the restart cut off the last character.
	while (!(uart[5] & 0x40))
		;
	if (restart)
		*reset_register = 0x80000001;
	for (;;)
		asm volatile("");
}

void fail(const char *what, u32 value)
{
	put_text("user image: ");
	put_text(what);
	put_text(" ");
	put_hex(value);
	put_text("\n");
	stop(false);  // a halt: the harness sees an unclean end
}

u8 *kernel_address(u32 addr)
{
	// The subtraction is unsigned, so an address below the base wraps to a huge offset and one
	// comparison checks both ends. 0x00400010 becomes 0x80800010 in the cached unmapped segment.
	if (addr - image_base < window)
		return reinterpret_cast<u8 *>(0x80000000 | (image_phys + addr - image_base));
	if (addr - stack_base < window)
		return reinterpret_cast<u8 *>(0x80000000 | (stack_phys + addr - stack_base));
	return nullptr;
}

void map_windows()
{
	user_image_tlb_write(0, image_base, entrylo(image_phys), entrylo(image_phys + (1u << 20)),
			     page_mask_1m);
	user_image_tlb_write(1, stack_base, entrylo(stack_phys), entrylo(stack_phys + (1u << 20)),
			     page_mask_1m);
	// Keeps entries 0 and 1 out of random replacement, so later refills cannot evict the windows.
	user_image_set_wired(2);
}

u32 load()
{
	const u8 *elf = user_elf_start;
	if (user_elf_end - user_elf_start < 52 || rd32(elf) != 0x464C457F)
		fail("not an ELF file, size", static_cast<u32>(user_elf_end - user_elf_start));
	u32 phoff = rd32(elf + 28), phentsize = rd16(elf + 42), phnum = rd16(elf + 44);
	for (u32 i = 0; i < phnum; i++) {
		const u8 *ph = elf + phoff + i * phentsize;
		if (rd32(ph) != 1)  // PT_LOAD
			continue;
		u32 offset = rd32(ph + 4), vaddr = rd32(ph + 8), filesz = rd32(ph + 16);
		u32 memsz = rd32(ph + 20);
		// Compares memsz with the room left instead of adding it to vaddr, a sum that could wrap
		// past 32 bits.
		if (vaddr - image_base >= window || memsz > window - (vaddr - image_base))
			fail("segment outside the image window:", vaddr);
		u8 *dst = checked_kernel_address(vaddr);
		for (u32 n = 0; n < memsz; n++)
			dst[n] = n < filesz ? elf[offset + n] : 0;
	}
	return rd32(elf + 24);
}

u32 build_stack()
{
	static const char *const argv[] = {"/init", "first-arg"};
	static const char *const envp[] = {"HOME=/", "TERM=quarn"};
	// The strings grow upwards from 256 bytes below the top, the words from 512 below. They take
	// 34 and 36 bytes, so the two areas stay apart.
	u32 strings = stack_top - 256, sp = stack_top - 512;
	u32 words[16], n = 0, at = strings;
	auto put_string = [&](const char *s) {
		u32 addr = at;
		u8 *p = checked_kernel_address(at);
		do
			*p++ = static_cast<u8>(*s), at++;
		while (*s++);
		return addr;
	};
	words[n++] = 2;
	for (const char *a : argv)
		words[n++] = put_string(a);
	words[n++] = 0;
	for (const char *e : envp)
		words[n++] = put_string(e);
	words[n++] = 0;
	words[n++] = 0;  // AT_NULL
	words[n++] = 0;
	for (u32 i = 0; i < n; i++) {
		u8 *p = checked_kernel_address(sp + 4 * i);
		for (int b = 0; b < 4; b++)
			p[b] = static_cast<u8>(words[i] >> (8 * b));
	}
	return sp;
}

}  // namespace user_image
