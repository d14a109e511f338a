// The C++ face of the user-access routines: the address limit, and the
// checked copies, which hand the range to the engines of memcpy.S,
// memset.S, strings_user.S and csum_partial.S. The engines keep their own
// register conventions (length in, bytes left out, in a2), so they are
// called from inline sequences that name every register they use.
#include "checksum.h"
#include "errno.h"
#include "string.h"
#include "thread_info.h"
#include "uaccess.h"

extern "C" {
long __strlen_user_asm(const char *s);
long __strnlen_user_asm(const char *s, long limit);
long __strncpy_from_user_asm(char *dst, const char *src, long limit);
}

namespace quarn {

namespace {

#define ENGINE_CLOBBERS                                                                           \
	"$2", "$3", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", \
		"hi", "lo", "memory"

// Bytes not copied.
inline unsigned long copy_engine(void *dst, const void *src, unsigned long n)
{
	register void *a0 asm("$4") = dst;
	register const void *a1 asm("$5") = src;
	register unsigned long a2 asm("$6") = n;
	asm volatile("jal __copy_user" : "+r"(a0), "+r"(a1), "+r"(a2) : : ENGINE_CLOBBERS);
	return a2;
}

inline unsigned long copy_engine_inatomic(void *dst, const void *src, unsigned long n)
{
	register void *a0 asm("$4") = dst;
	register const void *a1 asm("$5") = src;
	register unsigned long a2 asm("$6") = n;
	asm volatile("jal __copy_user_inatomic" : "+r"(a0), "+r"(a1), "+r"(a2) : : ENGINE_CLOBBERS);
	return a2;
}

// Bytes not cleared.
inline unsigned long fill_engine(void *dst, unsigned long n)
{
	register void *a0 asm("$4") = dst;
	register unsigned long a1 asm("$5") = 0;
	register unsigned long a2 asm("$6") = n;
	asm volatile("jal __bzero" : "+r"(a0), "+r"(a1), "+r"(a2) : : ENGINE_CLOBBERS);
	return a2;
}

void *user_address(uintptr_t addr) { return reinterpret_cast<void *>(addr); }

}  // namespace

u32 set_addr_limit(u32 limit)
{
	thread_stack_info *ti = current_thread_info();
	u32 old = ti->addr_limit;
	ti->addr_limit = limit;
	return old;
}

unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	if (!access_ok(from, n)) {
		// Nothing was read: the caller's buffer holds no stale data either.
		memset(to, 0, n);
		return n;
	}
	// One byte (a pipe or terminal exchange) needs no engine: the single
	// access zero-fills on a fault as the engine does.
	if (n == 1)
		return __get_user_1(static_cast<u8 *>(to), from.addr) ? 1 : 0;
	return copy_engine(to, user_address(from.addr), n);
}

unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	if (n == 1)
		return __put_user_1(*static_cast<const u8 *>(from), to.addr) ? 1 : 0;
	return copy_engine(user_address(to.addr), from, n);
}

unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return fill_engine(user_address(to.addr), n);
}

unsigned long __copy_from_user_inatomic(void *to, user_ptr<const void> from, unsigned long n)
{
	return copy_engine_inatomic(to, user_address(from.addr), n);
}

unsigned long __copy_to_user_inatomic(user_ptr<void> to, const void *from, unsigned long n)
{
	return copy_engine_inatomic(user_address(to.addr), from, n);
}

long strncpy_from_user(char *dst, user_ptr<const char> src, long count)
{
	if (count <= 0)
		return 0;
	return __strncpy_from_user_asm(dst, static_cast<const char *>(user_address(src.addr)), count);
}

long strnlen_user(user_ptr<const char> src, long n)
{
	if (n < 0)
		return 0;
	return __strnlen_user_asm(static_cast<const char *>(user_address(src.addr)), n);
}

long strlen_user(user_ptr<const char> src)
{
	return __strlen_user_asm(static_cast<const char *>(user_address(src.addr)));
}

u32 csum_and_copy_from_user(user_ptr<const void> src, void *dst, int len, u32 sum, int *err)
{
	if (len < 0 || !access_ok(src, static_cast<unsigned long>(len))) {
		*err = -EFAULT;
		return sum;
	}
	return __csum_partial_copy_from_user(user_address(src.addr), dst, len, sum, err);
}

u32 csum_and_copy_to_user(const void *src, user_ptr<void> dst, int len, u32 sum, int *err)
{
	if (len < 0 || !access_ok(dst, static_cast<unsigned long>(len))) {
		*err = -EFAULT;
		return sum;
	}
	return __csum_partial_copy_to_user(src, user_address(dst.addr), len, sum, err);
}

}  // namespace quarn
