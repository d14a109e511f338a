// State shared by the start-up units: the first program's vectors and
// paths, the command-line copies, the initcall passes and root mounting.
#pragma once

#include "init.h"
#include "moduleparam.h"
#include "types.h"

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
// Mounts a real root when the archive lacks rdinit_path's program.
void root_prepare_and_mount();

// The rootfs initcall: unpacks the built-in archive, then the initial
// RAM disk; 0.
int initramfs_populate_rootfs();

}  // namespace quarn
