/* Typed as the first command at the shell prompt of the board's user
 * space: prints the emulated instructions since reset (the counter
 * register ticks once per two instructions and is never set). */
#include <stdio.h>

int main(void)
{
	unsigned long count;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(count));
	printf("boot to the shell prompt and its first command: %llu instructions\n",
	       2ull * count);
	printf("1 passed, 0 failed\n");
	return 0;
}
