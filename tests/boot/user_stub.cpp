// The C++ half of the user-program stand-in kernel (see user_stub.S): load
// the linked-in ELF, build the o32 process stack, enter user mode, and serve
// the system calls the test programs use. Not kernel code: it only has to
// be enough for the C library's own tests.
#include "types.h"
#include "user_image.h"

using quarn::u32;
using quarn::u8;

extern "C" {
extern const u32 stub_vector[], stub_vector_end[];
void stub_clear_bev();
[[noreturn]] void stub_enter_user(u32 entry, u32 sp);
[[noreturn]] void user_stub_main();
void user_stub_exception(u32 *frame);
}

namespace {

using user_image::fail;
using user_image::put_char;
using user_image::put_hex;
using user_image::put_text;
using user_image::stop;

u8 *user_to_kernel(u32 addr)
{
	u8 *p = user_image::kernel_address(addr);
	if (!p)
		fail("user address outside the mapped windows:", addr);
	return p;
}

u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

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
	user_image::map_windows();
	u32 entry = user_image::load();
	stub_enter_user(entry, user_image::build_stack());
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
