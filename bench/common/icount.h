/*
 * The emulator's instruction counter (quarn-sim --icount, sim/README.md):
 * the instructions executed since the machine started, low 32 bits, the
 * time the processor sleeps in wait excluded. One header for benchmark
 * programs (C, user mode) and benchmark modules (C++, kernel mode).
 */
#ifndef QUARN_BENCH_ICOUNT_H
#define QUARN_BENCH_ICOUNT_H

/* The number of instructions before this read; a measurement is the
   difference of two reads (the second read itself not included). */
static inline unsigned long quarn_icount(void)
{
	unsigned long v;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $30\n\t.set pop" : "=r"(v) : : "memory");
	return v;
}

/* Whether the counter is on: without --icount the kernel emulates the
   read and leaves the register as it was. */
static inline int quarn_icount_on(void)
{
	unsigned long v = 0xffffffffUL;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $30\n\t.set pop" : "+r"(v) : : "memory");
	return v != 0xffffffffUL;
}

#endif
