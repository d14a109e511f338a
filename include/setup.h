// The start-up sequence: the state the kernel entry leaves, the start
// routine and its first threads, the command lines, and the architecture
// and board steps that the start routine calls in its fixed order.
#pragma once

#include "init.h"
#include "types.h"

// The boot loader's a0 to a3 as they were at entry. On the RB532 a0 is the
// argument count and a1 the address of the argument vector.
extern "C" unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;

// Kernel stack pointer loaded by an exception entry from user mode.
extern "C" unsigned long current_kernel_sp;

extern "C" {
// The image's first instruction and the kernel entry; boot loader only.
[[noreturn]] void image_start();
[[noreturn]] void boot_entry();
// The start routine, called once by boot_entry on the boot stack.
[[noreturn]] void boot_main_sequence();
}

namespace quarn {

struct completion;
struct pid;
struct task_struct;

// Stop the processor for good: interrupts off, then a branch to itself.
[[noreturn]] void arch_halt();

// --- Start-up (boot/) ---------------------------------------------------

constexpr int COMMAND_LINE_SIZE = 4096;

// The assembled boot command line (board code fills it) and its copy that
// lives as long as the system: what /proc/cmdline and friends show.
extern char boot_cmdline_text[COMMAND_LINE_SIZE];
extern char *saved_cmdline;

// 0 while booting, 1 once the boot-only memory is released: code in the
// boot-only region must never run after that.
constexpr int SYSTEM_BOOTING = 0;
constexpr int SYSTEM_RUNNING = 1;
// The states the shutdown paths set (drivers' shutdown operations read them).
constexpr int SYSTEM_HALT = 2;
constexpr int SYSTEM_POWER_OFF = 3;
constexpr int SYSTEM_RESTART = 4;
extern int system_state;

// 1 from the start routine's first interrupt disable to its first enable.
extern u8 early_boot_irqs_off;
extern int static_key_initialized;
// Set by "reset_devices": drivers may reset their devices fully.
extern int reset_devices;

// The kernel-thread creator's task, known once kthreadd_ready is signalled.
extern task_struct *kthreadd_task;
extern completion kthreadd_ready;
// The process that receives the reboot key combination's signal.
extern pid *cad_pid;

// Empty on this processor; called before anything else may use the CPU id.
void boot_processor_id_hook();
// Empty: no separate thread-block cache on this build.
void thread_info_cache_hook();
// Ends the start routine: creates init and kthreadd, then idles for good.
[[noreturn]] void boot_spawn_first_threads();
// The first kernel thread (pid 1); returns 0 into the first user program.
int init_thread_main(void *unused);
// Runs one initialisation routine; its result.
int initcall_run_one(initcall_t fn);
// Execute a first user program with init's argument and environment
// vectors; 0 or a negative error. init_try_program also reports a program
// that exists but cannot run.
int init_exec_program(const char *path);
int init_try_program(const char *path);
// Gives the boot-only region back to the page allocator, poisoned.
void free_boot_only_memory();

// The early option pass over boot_cmdline_text, run once by the
// architecture set-up; later calls return at once.
void boot_parse_early_param();
// Parses a writable command line for the early options.
void boot_parse_early_options(char *cmdline);

// --- Architecture and board set-up (mips/, board/) ---------------------

// Builds boot_cmdline_text, the memory map and the processor description
// and points *cmdline_p at the architecture's copy of the command line.
void mips_arch_setup(char **cmdline_p);
// Board time set-up, then the count/compare clock-event and clock source.
void mips_time_init();
// Releases boot memory into the page allocator (paging set-up).
void mips_mem_init();
// Erratum work-arounds for the processor found by the probe.
void mips_check_bugs();
// Copies the calibrated loops_per_jiffy into the processor description.
void cpu_data_set_delay_value(unsigned long lpj);
// Gives the initial RAM disk's pages back, poisoned ("initrd").
void mips_free_initrd_memory(unsigned long start, unsigned long end);
// Board hook run before the boot-only memory is released (empty here).
void board_boot_memory_release_hook();

// The initial RAM disk the loader passed ("rd_start="/"rd_size="), as
// kernel-segment addresses, 0 when none; initrd_below_start_ok is set when
// the architecture set-up reserved it.
extern unsigned long initrd_start_addr, initrd_end_addr;
extern int initrd_below_start_ok;

}  // namespace quarn
