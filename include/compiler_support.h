// The compiler's run-time routines for 64-bit arithmetic on a 32-bit core.
// Names and signatures are fixed by the compiler's ABI, so they stay
// outside the kernel namespace and unmangled.
#pragma once

extern "C" {

unsigned long long __udivdi3(unsigned long long a, unsigned long long b);
unsigned long long __umoddi3(unsigned long long a, unsigned long long b);
long long __divdi3(long long a, long long b);
long long __moddi3(long long a, long long b);
long long __ashldi3(long long a, int b);
long long __ashrdi3(long long a, int b);
long long __lshrdi3(long long a, int b);
long long __muldi3(long long a, long long b);
// 0 for less, 1 for equal, 2 for greater.
int __cmpdi2(long long a, long long b);
int __ucmpdi2(unsigned long long a, unsigned long long b);

}  // extern "C"
