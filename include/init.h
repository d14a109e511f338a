// Placement of boot-only code and data, and the tables the start-up code
// walks: boot options, built-in module parameters and initcalls.
//
// Everything marked here lies in the boot-only region, which is given back
// to the page allocator before the first user program runs: nothing may
// reach it after that.
#pragma once

namespace quarn {

using initcall_t = int (*)();

#ifndef QUARN_HOST_TEST
#define __boot_text __attribute__((section(".boot.text"), used))
#define __boot_data __attribute__((section(".boot.data")))
#define __boot_rodata __attribute__((section(".boot.rodata")))
#define QUARN_BOOT_SETUP_SECTION ".boot.setup"
#else
// Host tests: ordinary placement; the option records go to a section the
// host linker brackets with __start_boot_setup and __stop_boot_setup.
#define __boot_text
#define __boot_data
#define __boot_rodata
#define QUARN_BOOT_SETUP_SECTION "boot_setup"
#endif

// Records of the boot-option table and of the built-in module-parameter
// table are placed in their sections by these; the link keeps every one.
#define __boot_setup_record __attribute__((used, section(QUARN_BOOT_SETUP_SECTION), aligned(4)))
#define __param_table_record __attribute__((used, section(".param_table"), aligned(4)))

// One boot option. The handler gets the text after the option text in the
// word: the value when the option text ends in "=", else usually "".
// The boot parameter "initcall_debug": log every initcall (and device and
// system-core shutdown).
extern bool initcall_debug;

struct boot_setup_entry {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

static_assert(sizeof(boot_setup_entry) == 12);

#define __boot_setup_param(str, fn, early)                                     \
	static const char __setup_str_##fn[] __boot_rodata = str;              \
	static const ::quarn::boot_setup_entry __setup_##fn                    \
		__boot_setup_record = { __setup_str_##fn, fn, early }

// An option of the main pass, and one that the early pass already handles.
#define boot_setup(str, fn) __boot_setup_param(str, fn, 0)
#define early_param(str, fn) __boot_setup_param(str, fn, 1)

// The initcall table is one array: the pre-SMP routines, then levels 0 to
// 7 in order, then the console set-up routine. Within a level the routines
// run in link order.
#define __define_initcall(fn, sec)                                             \
	static ::quarn::initcall_t __initcall_##fn                             \
		__attribute__((used, section(".initcall" sec ".init"))) = fn

#define presmp_initcall(fn) __define_initcall(fn, "early")
#define early_initcall(fn) __define_initcall(fn, "0")
#define core_initcall(fn) __define_initcall(fn, "1")
#define postcore_initcall(fn) __define_initcall(fn, "2")
#define arch_initcall(fn) __define_initcall(fn, "3")
#define subsys_initcall(fn) __define_initcall(fn, "4")
#define fs_initcall(fn) __define_initcall(fn, "5")
#define device_initcall(fn) __define_initcall(fn, "6")
#define late_initcall(fn) __define_initcall(fn, "7")
// After every other routine of level 5 ("fs"): the root archive is
// unpacked once all file systems are registered.
#define rootfs_initcall(fn) __define_initcall(fn, "5s")
#define console_initcall(fn) __define_initcall(fn, "_con")

}  // namespace quarn

extern "C" {
// The whole table, [initcall_start, initcall_end): pre-SMP routines from
// initcall_start to initcall0_start, level n from initcalln_start to
// initcall(n+1)_start, level 7 ending at initcall_levels_end, then the
// console routine up to initcall_end.
extern quarn::initcall_t initcall_start[];
extern quarn::initcall_t initcall0_start[], initcall1_start[], initcall2_start[],
	initcall3_start[], initcall4_start[], initcall5_start[], initcall6_start[],
	initcall7_start[];
extern quarn::initcall_t initcall_levels_end[];
extern quarn::initcall_t console_initcall_start[];
extern quarn::initcall_t initcall_end[];

// Level n runs from initcall_level_bounds[n] up to initcall_level_bounds[n + 1],
// under the pass name initcall_level_names[n] ("early" ... "late").
constexpr int INITCALL_LEVELS = 8;
extern quarn::initcall_t *const initcall_level_bounds[INITCALL_LEVELS + 1];
extern const char *const initcall_level_names[INITCALL_LEVELS];

// Boot options: the records of section ".boot.setup" in link order, from
// boot_setup_table up to boot_setup_end, in the boot-only region.
extern const quarn::boot_setup_entry boot_setup_table[], boot_setup_end[];
// Built-in module parameters: the records of section ".param_table" in link
// order. They stay for the system's life (they are settable at run time).
extern char param_table_start[], param_table_end[];
}
