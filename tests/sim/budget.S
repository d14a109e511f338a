/* Never ends by itself (a loop that is not a branch to itself, so not a
 * halt): the run ends when the instruction budget is spent. */
#include "harness.inc"

TEST_BEGIN
	PRINT	"spinning\n"
	li	$t0, 0
1:	addiu	$t0, $t0, 1
	b	1b
	nop
