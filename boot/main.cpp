// The start routine. It brings the subsystems up in their fixed order on
// the boot stack; until they exist it stops the processor.
#include "setup.h"

void boot_main_sequence()
{
	quarn::arch_halt();
}
