// Restart, halt and power-off: the immediate paths, the reboot chains,
// the reboot system call and the "reboot=" option. The machine-level
// operations are the board's.
#include "capability.h"
#include "cmdline.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "syscalls.h"
#include "init.h"
#include "irqflags.h"
#include "kmod.h"
#include "kmsg_dump.h"
#include "kstrtox.h"
#include "machine.h"
#include "mutex.h"
#include "notifier.h"
#include "panic.h"
#include "printk.h"
#include "sched.h"
#include "setup.h"
#include "string.h"
#include "task.h"
#include "uaccess.h"
#include "workqueue.h"

namespace quarn {


char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";
int ctrl_alt_del_flag = 1;
int reboot_mode = REBOOT_COLD;

namespace {

// The rest of "reboot=": kept, used by nothing else in this system.
char reboot_type = 'a';
int reboot_force;
int reboot_cpu;
int reboot_default = 1;

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
DEFINE_MUTEX(reboot_mutex);

void set_system_state(int state)
{
	system_state = state;
}

// The steps that restart, halt and power-off share: the notifiers, the new
// system state, the devices shut down, then the task pinned to the boot
// CPU the machine stops on, and the system-core shutdown hooks.
void shutdown_prepare(unsigned long action, int state, void *data = nullptr)
{
	blocking_notifier_call_chain(&reboot_notifier_list, action, data);
	set_system_state(state);
	usermodehelper_disable_and_drain(UMH_DISABLED);
	device_shutdown_all();
	get_current()->flags |= PF_NO_SETAFFINITY;
	syscore_run_shutdown_hooks();
}

}  // namespace

int register_reboot_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(notifier_entry *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(notifier_entry *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void restart_handlers_invoke(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

void emergency_restart()
{
	kmsg_dump_run(KMSG_DUMP_EMERG);
	mips_machine_restart(nullptr);
}

void kernel_restart(const char *cmd)
{
	shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, const_cast<char *>(cmd));
	if (!cmd)
		pr_emerg("reboot: Restarting system\n");
	else
		pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
	kmsg_dump_run(KMSG_DUMP_RESTART);
	mips_machine_restart(const_cast<char *>(cmd));
}

void kernel_halt()
{
	shutdown_prepare(SYS_HALT, SYSTEM_HALT);
	pr_emerg("reboot: System halted\n");
	kmsg_dump_run(KMSG_DUMP_HALT);
	mips_machine_halt();
}

void kernel_power_off()
{
	shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF);
	pr_emerg("reboot: Power down\n");
	kmsg_dump_run(KMSG_DUMP_POWEROFF);
	mips_machine_power_off();
}

// ---- Orderly power-off and reboot -----------------------------------------------

namespace {

bool poweroff_force;
const char reboot_cmd[] = "/sbin/reboot";

// Starts the command's first word with the words as arguments; the
// helper's result once the program has been started.
int run_cmd(const char *cmd)
{
	static char home[] = "HOME=/";
	static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	static char *envp[] = {home, path, nullptr};
	char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
	if (!argv)
		return -ENOMEM;
	int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
	argv_free(argv);
	return ret;
}

void poweroff_work_fn(work_struct *)
{
	if (run_cmd(poweroff_cmd) && poweroff_force) {
		printk(KERN_WARNING "reboot: Failed to start orderly shutdown: forcing the issue\n");
		sync_queue_emergency();
		kernel_power_off();
	}
}

void reboot_work_fn(work_struct *)
{
	if (run_cmd(reboot_cmd)) {
		printk(KERN_WARNING "reboot: Failed to start orderly reboot: forcing the issue\n");
		sync_queue_emergency();
		kernel_restart(nullptr);
	}
}

work_struct poweroff_work = {WORK_DATA_INIT, LIST_HEAD_INIT(poweroff_work.entry), poweroff_work_fn};
work_struct reboot_work = {WORK_DATA_INIT, LIST_HEAD_INIT(reboot_work.entry), reboot_work_fn};

}  // namespace

// The requests only queue: they may come from contexts that cannot sleep.
int orderly_poweroff(bool force)
{
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
	return 0;
}

int orderly_reboot()
{
	schedule_work(&reboot_work);
	return 0;
}

// ---- The reboot system call ------------------------------------------------------

namespace {

// The numbers the C libraries of this board's user space pass.
constexpr u32 REBOOT_MAGIC1 = 0xfee1dead;
constexpr u32 REBOOT_MAGIC2 = 672274793;
constexpr u32 REBOOT_MAGIC2A = 85072278;
constexpr u32 REBOOT_MAGIC2B = 369367448;
constexpr u32 REBOOT_MAGIC2C = 537993216;

constexpr u32 REBOOT_CMD_RESTART = 0x01234567;
constexpr u32 REBOOT_CMD_HALT = 0xCDEF0123;
constexpr u32 REBOOT_CMD_CAD_ON = 0x89ABCDEF;
constexpr u32 REBOOT_CMD_CAD_OFF = 0x00000000;
constexpr u32 REBOOT_CMD_POWER_OFF = 0x4321FEDC;
constexpr u32 REBOOT_CMD_RESTART2 = 0xA1B2C3D4;

}  // namespace

extern "C" long syscall_reboot(long magic1, long magic2, long cmd, user_ptr<const char> arg)
{
	char buffer[256];

	if (!capable(CAP_SYS_BOOT))
		return -EPERM;

	u32 m1 = static_cast<u32>(magic1), m2 = static_cast<u32>(magic2);
	if (m1 != REBOOT_MAGIC1 ||
	    (m2 != REBOOT_MAGIC2 && m2 != REBOOT_MAGIC2A && m2 != REBOOT_MAGIC2B &&
	     m2 != REBOOT_MAGIC2C))
		return -EINVAL;

	u32 command = static_cast<u32>(cmd);
	// Without a way to switch the power off, stop the machine instead.
	if (command == REBOOT_CMD_POWER_OFF && !pm_power_off)
		command = REBOOT_CMD_HALT;

	mutex_lock(&reboot_mutex);
	long ret = 0;
	switch (command) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
	case REBOOT_CMD_CAD_ON:
		ctrl_alt_del_flag = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		ctrl_alt_del_flag = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
	case REBOOT_CMD_RESTART2: {
		long n = strncpy_from_user(buffer, arg, sizeof(buffer) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[n] = '\0';
		kernel_restart(buffer);
	}
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&reboot_mutex);
	return ret;
}

// ---- "reboot=" ------------------------------------------------------------------------

int reboot_setup(char *str)
{
	for (;;) {
		// Only the first character of an item counts.
		reboot_default = 0;

		switch (*str) {
		case 'w':
			reboot_mode = REBOOT_WARM;
			break;
		case 'c':
			reboot_mode = REBOOT_COLD;
			break;
		case 'h':
			reboot_mode = REBOOT_HARD;
			break;
		case 's':
			if (str[1] >= '0' && str[1] <= '9') {
				int rc = kstrtoint(str + 1, 0, &reboot_cpu);
				if (rc)
					return rc;
			} else if (str[1] == 'm' && str[2] == 'p' && str[3] >= '0' && str[3] <= '9') {
				int rc = kstrtoint(str + 3, 0, &reboot_cpu);
				if (rc)
					return rc;
			} else {
				reboot_mode = REBOOT_SOFT;
			}
			break;
		case 'g':
			reboot_mode = REBOOT_GPIO;
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = *str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		}

		str = strchr(str, ',');
		if (str)
			str++;
		else
			break;
	}
	return 1;
}
boot_setup("reboot=", reboot_setup);

int crash_kexec_post_notifiers_setup(char *)
{
	return 0;
}
early_param("crash_kexec_post_notifiers", crash_kexec_post_notifiers_setup);

}  // namespace quarn
