/*
 * o32 system calls: number in v0, arguments in a0-a3 and from the fifth on
 * in the caller's argument area at sp + 16; the result comes back in v0
 * with a3 set when it is an error number.
 */
#include <errno.h>
#include <sys/syscall.h>

int errno;

#define SYSCALL_CLOBBERS \
	"$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", \
	"hi", "lo", "memory"

long __syscall4(long n, long a, long b, long c, long d)
{
	register long v0 __asm__("$2") = n;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7") = d;
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 :
			 : SYSCALL_CLOBBERS);
	return a3 ? -v0 : v0;
}

long __syscall6(long n, long a, long b, long c, long d, long e, long f)
{
	register long v0 __asm__("$2") = n;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7") = d;
	register long e_reg __asm__("$8") = e;
	register long f_reg __asm__("$9") = f;
	/* Arguments 5 and 6 go to the argument area of a frame of our own. */
	__asm__ volatile(".set push\n\t"
			 ".set noreorder\n\t"
			 "addiu $sp, $sp, -32\n\t"
			 "sw %5, 16($sp)\n\t"
			 "sw %6, 20($sp)\n\t"
			 "syscall\n\t"
			 "addiu $sp, $sp, 32\n\t"
			 ".set pop"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 : "r"(e_reg), "r"(f_reg)
			 : "$1", "$3", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
			   "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

struct quarn_raw quarn_raw_syscall(long n, long a, long b, long c)
{
	register long v0 __asm__("$2") = n;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7") = 0;
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 :
			 : SYSCALL_CLOBBERS);
	struct quarn_raw r = {v0, a3};
	return r;
}

long __syscall0(long n) { return __syscall4(n, 0, 0, 0, 0); }
long __syscall1(long n, long a) { return __syscall4(n, a, 0, 0, 0); }
long __syscall2(long n, long a, long b) { return __syscall4(n, a, b, 0, 0); }
long __syscall3(long n, long a, long b, long c) { return __syscall4(n, a, b, c, 0); }

long syscall(long n, long a, long b, long c, long d, long e, long f)
{
	long r = __syscall6(n, a, b, c, d, e, f);
	if (r < 0 && r > -4096) {
		errno = (int)-r;
		return -1;
	}
	return r;
}
