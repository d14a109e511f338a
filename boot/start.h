// State shared by the start-up units: the first program's vectors and
// paths, the command-line copies, the initcall passes and root mounting.
#pragma once

#include "init.h"
#include "moduleparam.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

// init_argv and init_envp: 34 slots each. Slots 0..32 may hold words; a
// word that arrives with slot 32 in use sets the too-many state and goes
// into slot 33, so both vectors stay terminated by an empty slot 34.
constexpr int MAX_INIT_ARGS = 32;
constexpr int INIT_VECTOR_SLOTS = MAX_INIT_ARGS + 2;

extern const char *init_argv[INIT_VECTOR_SLOTS + 1];
extern const char *init_envp[INIT_VECTOR_SLOTS + 1];
extern const char *init_path;    // "init=", null unless given
extern const char *rdinit_path;  // "rdinit=", "/init" unless given
// Set when a word overflowed init_argv ("init") or init_envp ("env").
extern const char *too_many_kind;
extern const char *too_many_param;

// The command-line copies of the start routine.
extern char *initcall_cmdline;
extern char *static_cmdline;

// The built-in module parameters (the records of ".param_table").
const module_param_entry *builtin_params();
unsigned int builtin_param_count();

// Handlers of the option passes (name, value or null, pass name).
int boot_early_option_handler(char *param, char *val, const char *doing, void *arg);
int boot_unknown_option(char *param, char *val, const char *doing, void *arg);
int boot_set_init_arg(char *param, char *val, const char *doing, void *arg);
int boot_repair_option_text(char *param, char *val, const char *doing, void *arg);

// Runs the init thread's boot phase (the initcalls, console, root).
void init_thread_boot_phase();
// The root options ("root=", "rootfstype=", "rootflags=", "ro"/"rw",
// "rootdelay=", "rootwait", "noinitrd", "load_ramdisk=") and the label
// that messages show for the root device.
constexpr size_t ROOT_NAME_SIZE = 64;
extern char root_name_option[ROOT_NAME_SIZE];
extern const char *root_device_label;
extern const char *root_fstype_list;
extern const char *root_mount_options;
extern unsigned long root_mount_flags;
extern unsigned int root_delay_seconds;
extern int root_wait_flag;
extern int initrd_mount_flag;
extern int ramdisk_load_mode;

// Stops the boot when the first program's vectors overflowed.
void boot_check_init_vars();

// Mounts a real root when the archive lacks rdinit_path's program.
void root_prepare_and_mount();
// Creates /dev/root for the root device number and mounts it.
void root_mount();
// Tries the file-system types on the device; returns only when mounted.
void root_mount_block(const char *name, unsigned long flags);
// Provides /dev/ram and removes /initrd.image; always 0.
int root_initrd_load();

// While the init thread boots, its address limit lets kernel addresses
// through the user-access checks: the system-call bodies take its texts.
template <typename T>
inline user_ptr<const T> kernel_ptr(const T *p)
{
	return user_ptr<const T>(reinterpret_cast<uintptr_t>(p));
}

// The rootfs initcall: unpacks the built-in archive, then the initial
// RAM disk; 0.
int initramfs_populate_rootfs();
// Unpacks one buffer of archives; the first error text, or null.
const char *initramfs_unpack(char *buf, unsigned long len);
// The decompressor's output callback: len, or -1 once an error is
// recorded.
long initramfs_flush_buffer(void *buf, unsigned long len);
// Records the first error of an archive pass.
void initramfs_set_error(const char *text);

}  // namespace quarn
