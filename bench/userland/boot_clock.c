/* Typed as the first command at the shell prompt of the board's user
 * space: prints the instructions executed since reset, as the emulator's
 * instruction counter gives them (quarn-sim --icount; the time the board
 * slept waiting is not in it), and checks that the counter is on. */
#include <stdio.h>

#include "icount.h"

int main(void)
{
	int on = quarn_icount_on();
	unsigned long count = quarn_icount();
	if (on)
		printf("boot to the shell prompt and its first command: %lu instructions\n", count);
	else
		printf("FAIL the emulator's instruction counter is on (quarn-sim --icount)\n");
	printf("%d passed, %d failed\n", on, !on);
	return 0;
}
