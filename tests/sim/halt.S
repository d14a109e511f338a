/* Ends in a branch to itself with interrupts off: the run ends as a halt. */
#include "harness.inc"

TEST_BEGIN
	PRINT	"halting\n"
1:	b	1b
	nop
