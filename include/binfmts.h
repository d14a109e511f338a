// Program execution as the executable-format handlers see it: one attempt
// (exec_params) offered to each registered handler in turn, and the fixed
// points at which an accepting handler calls back: the point of no return,
// the new program's task state, the final stack, the new credentials.
#pragma once

#include "list.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct cred_jar;
struct filp;
struct mm_struct;
struct module;
struct vm_area_struct;

constexpr unsigned int BINPRM_BUF_SIZE = 128;
// The longest single argument or environment string, its NUL included.
constexpr unsigned long MAX_ARG_STRLEN = 32 * 4096;
// Counting stops here.
constexpr int MAX_ARG_STRINGS = 0x7fffffff;
// The argument area that is always allowed.
constexpr unsigned long ARG_AREA_ALWAYS = 32 * 4096;
// Handler calls deeper than this fail with -ELOOP.
constexpr int BINFMT_MAX_NESTING = 5;

// Why the new program may not gain privilege (unsafe_reasons).
constexpr u32 EXEC_UNSAFE_SHARE = 0x1;	    // the root/cwd record is shared
constexpr u32 EXEC_UNSAFE_PTRACE = 0x2;	    // traced
constexpr u32 EXEC_UNSAFE_PTRACE_CAP = 0x4;  // traced by a tracer with the tracing capability
constexpr u32 EXEC_UNSAFE_NO_NEW_PRIVS = 0x8;

// load_flags.
constexpr u32 EXEC_LOAD_NOT_DUMPABLE = 0x1;
constexpr u32 EXEC_LOAD_PATH_INACCESSIBLE = 0x4;

// The personality bits a set-id program loses.
constexpr u32 PER_CLEAR_ON_SET_ID = 0x740000;

// One execution attempt.
struct exec_params {
	char header_bytes[BINPRM_BUF_SIZE];  // the file's first 128 bytes, zero-filled beyond its end
	vm_area_struct *stack_vma;	     // the stack of new_mm being filled
	unsigned long stack_pages;	     // of it, charged to the current space's anonymous pages
	mm_struct *new_mm;		     // null once it is the process's own
	unsigned long arg_top;		     // lowest byte written to the argument area (new_mm)
	bool caps_raised;
	int nesting_depth;
	filp *exec_file;		     // write access to its inode denied while held here
	cred_jar *new_creds;		     // null once installed
	u32 unsafe_reasons;		     // EXEC_UNSAFE_*
	u32 personality_clear;
	int argc, envc;
	const char *shown_name;		     // the name the program was run by
	const char *loaded_name;	     // the file loaded (a script's interpreter)
	u32 load_flags;			     // EXEC_LOAD_*
	unsigned long name_addr;	     // the copy of shown_name on the new stack
	bool cap_effective;		     // the capability rules made the permitted set effective
};

// An executable format.
struct binfmt_handler {
	list_link link;
	module *owner;
	int (*load_program)(exec_params *params);  // -ENOEXEC: not this format
};

void __register_binfmt(binfmt_handler *fmt, int at_head);
inline void register_binfmt(binfmt_handler *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(binfmt_handler *fmt);

// The services a handler calls, in this order.
int prepare_binprm(exec_params *params);
int search_binary_handler(exec_params *params);
int copy_strings_kernel(int count, const char *const *strings, exec_params *params);
int remove_arg_zero(exec_params *params);
int bprm_change_interp(const char *interp, exec_params *params);
void would_dump(exec_params *params, filp *file);
int flush_old_exec(exec_params *params);
void setup_new_exec(exec_params *params);
// executable_stack: 0 the default (executable), 1 not executable, 2 executable.
int setup_arg_pages(exec_params *params, unsigned long stack_top, int executable_stack);
void set_binfmt(binfmt_handler *fmt);
void install_exec_creds(exec_params *params);
// A file opened for execution (write access to its inode denied), or an
// error pointer; the name is relative to the working directory.
filp *open_exec(const char *name);
// Gives a file opened for execution back.
void exec_file_release(filp *file);
// Reads file bytes into user memory and flushes the instruction cache
// over them when anything arrived.
long read_code(filp *file, unsigned long addr, loff_t pos, size_t len);

// The dump mode of an address space: 0 not dumpable, 1 dumpable, 2 only by
// root (the "suid_dumpable" setting).
void mm_set_dumpable_mode(mm_struct *mm, int mode);
extern int suid_dumpable;

// The executable formats, searched in this order: scripts, then ELF.
int elf_load_program(exec_params *params);
int script_load_program(exec_params *params);
extern binfmt_handler script_format;
extern binfmt_handler elf_format;
// The auxiliary vector's secure flag for the new credentials.
bool exec_needs_secure_mode(const exec_params *params);

}  // namespace quarn
