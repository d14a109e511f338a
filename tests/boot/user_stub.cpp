// The C++ half of the user-program stand-in kernel (see user_stub.S): load
// the linked-in ELF, build the o32 process stack, enter user mode, and serve
// the system calls the test programs use. Not kernel code: it only has to
// be enough for the C library's own tests.
#include "types.h"

using quarn::u32;
using quarn::u8;

extern "C" {
extern const u8 user_elf_start[], user_elf_end[];
extern const u32 stub_vector[], stub_vector_end[];
void stub_tlb_write(u32 index, u32 entryhi, u32 entrylo0, u32 entrylo1, u32 pagemask);
void stub_set_wired(u32 n);
void stub_clear_bev();
[[noreturn]] void stub_enter_user(u32 entry, u32 sp);
[[noreturn]] void user_stub_main();
void user_stub_exception(u32 *frame);
}

namespace {

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

// The program's two 2 MiB windows, each one TLB entry of two 1 MiB pages:
// its image from 0x00400000 and its stack below 0x7FFF0000.
constexpr u32 image_base = 0x00400000, image_phys = 0x00800000;
constexpr u32 stack_base = 0x7FE00000, stack_phys = 0x00A00000, stack_top = 0x7FFF0000;
constexpr u32 window = 2u << 20;
constexpr u32 page_mask_1m = 0x001FE000;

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

[[noreturn]] void stop(bool restart)
{
	while (!(uart[5] & 0x40))
		;
	if (restart)
		*reset_register = 0x80000001;
	for (;;)
		asm volatile("");
}

[[noreturn]] void fail(const char *what, u32 value)
{
	put_text("user stub: ");
	put_text(what);
	put_text(" ");
	put_hex(value);
	put_text("\n");
	stop(false);  // a halt: the harness sees an unclean end
}

u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 rd16(const u8 *p) { return p[0] | p[1] << 8; }

// Physical kseg0 address behind a user address of one of the two windows.
u8 *user_to_kernel(u32 addr)
{
	if (addr - image_base < window)
		return reinterpret_cast<u8 *>(0x80000000 | (image_phys + addr - image_base));
	if (addr - stack_base < window)
		return reinterpret_cast<u8 *>(0x80000000 | (stack_phys + addr - stack_base));
	fail("user address outside the mapped windows:", addr);
}

u32 entrylo(u32 phys) { return (phys >> 12) << 6 | 0x1F; }  // cached, dirty, valid, global

u32 load_program()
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
		if (vaddr - image_base >= window || memsz > window - (vaddr - image_base))
			fail("segment outside the image window:", vaddr);
		u8 *dst = user_to_kernel(vaddr);
		for (u32 n = 0; n < memsz; n++)
			dst[n] = n < filesz ? elf[offset + n] : 0;
	}
	return rd32(elf + 24);
}

// argc, argv, NULL, envp, NULL, an empty auxiliary vector; strings above.
u32 build_stack()
{
	static const char *const argv[] = {"/init", "first-arg"};
	static const char *const envp[] = {"HOME=/", "TERM=quarn"};
	u32 strings = stack_top - 256, sp = stack_top - 512;
	u32 words[16], n = 0, at = strings;
	auto put_string = [&](const char *s) {
		u32 addr = at;
		u8 *p = user_to_kernel(at);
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
		u8 *p = user_to_kernel(sp + 4 * i);
		for (int b = 0; b < 4; b++)
			p[b] = static_cast<u8>(words[i] >> (8 * b));
	}
	return sp;
}

enum : u32 { REG_V0 = 2, REG_A0 = 4, REG_A3 = 7, REG_SP = 29, FRAME_EPC = 32, FRAME_CAUSE = 33,
	     FRAME_BADVADDR = 34 };
constexpr u32 ENOSYS = 89, EINVAL = 22, EFAULT = 14;

u32 user_word(u32 addr)
{
	if (addr & 3)
		fail("misaligned user word at", addr);
	const u8 *p = user_to_kernel(addr);
	return rd32(p);
}

}  // namespace

void user_stub_main()
{
	// Our vectors: TLB refill and the general one both go to the handler.
	static const u32 vectors[] = {0x80000000u, 0x80000180u, 0x80000200u};
	for (u32 base : vectors) {
		volatile u32 *dst = reinterpret_cast<volatile u32 *>(base);
		for (const u32 *p = stub_vector; p < stub_vector_end; p++)
			*dst++ = *p;
	}
	stub_clear_bev();
	stub_tlb_write(0, image_base, entrylo(image_phys), entrylo(image_phys + (1u << 20)),
		       page_mask_1m);
	stub_tlb_write(1, stack_base, entrylo(stack_phys), entrylo(stack_phys + (1u << 20)),
		       page_mask_1m);
	stub_set_wired(2);
	u32 entry = load_program();
	stub_enter_user(entry, build_stack());
}

void user_stub_exception(u32 *frame)
{
	u32 code = (frame[FRAME_CAUSE] >> 2) & 31;
	if (code != 8) {
		put_text("user stub: exception ");
		put_hex(code);
		put_text(" at epc ");
		put_hex(frame[FRAME_EPC]);
		fail("badvaddr", frame[FRAME_BADVADDR]);
	}
	u32 *r = frame;
	u32 nr = r[REG_V0], a0 = r[REG_A0], a1 = r[REG_A0 + 1], a2 = r[REG_A0 + 2];
	u32 a3 = r[REG_A3];
	long result;
	switch (nr) {
	case 4004:  // write(fd, buf, count): descriptors 1 and 2 are the serial line
		if (a0 != 1 && a0 != 2) {
			result = -9;  // EBADF
			break;
		}
		for (u32 i = 0; i < a2; i++)
			put_char(static_cast<char>(*user_to_kernel(a1 + i)));
		result = static_cast<long>(a2);
		break;
	case 4020:  // getpid
		result = 1;
		break;
	case 4001:  // exit
	case 4246:  // exit_group
		put_text("user stub: the program exited with status ");
		put_hex(a0);
		put_text("\n");
		stop(false);
	case 4088:  // reboot(magic1, magic2, command)
		if (a0 != 0xfee1dead || a1 != 0x28121969) {
			result = -static_cast<long>(EINVAL);
			break;
		}
		if (a2 == 0x01234567)
			stop(true);
		result = -static_cast<long>(EINVAL);
		break;
	case 4999: {
		// Test hook for the six-argument stub: arguments 5 and 6 come from
		// the caller's argument area at sp + 16 and sp + 20.
		u32 sp = r[REG_SP];
		u32 a4 = user_word(sp + 16), a5 = user_word(sp + 20);
		result = static_cast<long>(a0 + 2 * a1 + 3 * a2 + 4 * a3 + 5 * a4 + 6 * a5);
		if (a5 == 0xFFFFFFFF)
			result = -static_cast<long>(EFAULT);
		break;
	}
	default:
		result = -static_cast<long>(ENOSYS);
		break;
	}
	if (result < 0 && result > -1134) {
		r[REG_V0] = static_cast<u32>(-result);
		r[REG_A3] = 1;
	} else {
		r[REG_V0] = static_cast<u32>(result);
		r[REG_A3] = 0;
	}
	r[FRAME_EPC] += 4;
}
