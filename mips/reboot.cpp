// Restart, halt and power-off of the machine. The board's hooks end the
// machine; what follows them only runs when a hook came back.
#include "delay.h"
#include "machine.h"
#include "panic.h"
#include "printk.h"
#include "setup.h"

namespace quarn {

void (*mips_machine_restart_hook)(char *command);
void (*mips_machine_halt_hook)();
void (*pm_power_off)();

void mips_machine_restart(char *command)
{
	if (mips_machine_restart_hook)
		mips_machine_restart_hook(command);
	restart_handlers_invoke(command);

	for (int ms = 0; ms < 1000; ms++)
		__udelay(1000);
	pr_emerg("Reboot failed -- System halted\n");
	arch_halt();
}

void mips_machine_halt()
{
	if (mips_machine_halt_hook)
		mips_machine_halt_hook();
	arch_halt();
}

void mips_machine_power_off()
{
	if (pm_power_off)
		pm_power_off();
	arch_halt();
}

}  // namespace quarn
