// Loadable modules: the module record (which lives in the module's own
// core area, laid out by the module build at fixed offsets), reference
// counting, the exported-symbol tables and the lookups other code makes.
#pragma once

#include "types.h"

namespace quarn {

struct module;

// True if a reference was taken; a null module (built-in code) always
// succeeds.
bool try_module_get(module *mod);
void module_put(module *mod);
// The same, without a call for built-in code (no module), which needs no
// reference: for the paths that run before the module loader exists.
inline bool module_get_if_module(module *mod) { return !mod || try_module_get(mod); }
inline void module_put_if_module(module *mod)
{
	if (mod)
		module_put(mod);
}

// The loaded module whose core or initialisation area holds addr, or null.
module *__module_address(unsigned long addr);
// What the formatter prints of a module: its name and its core area.
const char *module_name(const module *mod);
void *module_core_area(const module *mod);
unsigned int module_core_bytes(const module *mod);

// Prints "Modules linked in:" and the loaded modules (crash reports).
void module_print_loaded_list();

}  // namespace quarn

namespace quarn {

struct mips_module_arch;

// The processor's part of a module record (relocation and trampolines).
mips_module_arch *module_arch_part(module *mod);
// True once the module's initialisation routine has completed.
bool module_is_live(const module *mod);

}  // namespace quarn

#include "kobject.h"
#include "sysfs.h"

namespace quarn {

struct completion;
struct module_param_attrs;
struct module_param_entry;

// A module's directory under /sys/module (built-in modules with
// parameters have one too).
struct module_kobject {
	kobject kobj;
	module *mod;
	kobject *drivers_dir;  // "drivers", made on first need
	module_param_attrs *mp;
	completion *kobj_completion;  // completed by the release (module unload waits)
};

// A file of a module directory.
struct module_attribute {
	sysfs_attr attr;
	long (*show)(module_attribute *mattr, module_kobject *mk, char *buf);
	long (*store)(module_attribute *mattr, module_kobject *mk, const char *buf, size_t count);
	const module_param_entry *param;  // parameter files only
};

// The "module" kset: /sys/module.
extern kset *module_kset;
// The type of module directories and their "uevent" file.
const kobject_type_ops *module_kobject_type();
module_attribute *module_uevent_attribute();
// The "parameters" group of a loaded module's directory.
struct module_param_entry;
int module_param_sysfs_setup(module_kobject *mk, const module_param_entry *params, unsigned int num);
void module_param_sysfs_remove(module_kobject *mk);
// The directory of a loaded module (module loader).
module_kobject *module_mkobj_of(module *mod);

}  // namespace quarn

#include "extable.h"
#include "list.h"

namespace quarn {

constexpr unsigned int MODULE_NAME_BYTES = 60;

// Module states.
constexpr u32 MOD_LIVE = 0;
constexpr u32 MOD_COMING = 1;  // formed, initialising
constexpr u32 MOD_GOING = 2;   // failing or unloading
constexpr u32 MOD_UNFORMED = 3;  // being loaded or freed: invisible to lookups

struct module_param_entry;

// One exported symbol: its address and its name.
struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(kernel_symbol) == 8);

// The module record: the ".quarn.this_module" section of a module object.
// The module build fills in the name and the init and exit functions;
// every other field starts zero.
struct module {
	u32 state;
	list_link module_link;           // in modules_list
	char name[MODULE_NAME_BYTES];
	module_kobject mkobj;            // /sys/module/<name>, with its owner, drivers, parameters, release
	module_attribute *info_attrs;    // the information files made for this module
	char *version_text;
	char *srcversion_text;
	kobject *holders_dir;
	const kernel_symbol *export_table;
	const unsigned long *export_crcs;
	unsigned int export_count;
	const module_param_entry *param_table;
	unsigned int param_count;
	unsigned int gpl_export_count;
	const kernel_symbol *gpl_export_table;
	const unsigned long *gpl_export_crcs;
	const kernel_symbol *future_export_table;
	const unsigned long *future_export_crcs;
	unsigned int future_export_count;
	unsigned int fixup_count;
	exception_table_entry *fixup_table;
	int (*init_fn)();
	void *init_area;
	void *core_area;
	u32 init_bytes;
	u32 core_bytes;
	u32 init_text_bytes;
	u32 core_text_bytes;
	u32 init_ro_bytes;
	u32 core_ro_bytes;
	// The processor's part: its record is allocated by the loader and
	// hangs here (the rest of the area stays zero).
	mips_module_arch *arch;
	u32 arch_reserved[8];
	u32 reserved_flags;
	char *args;
	list_link users_list;  // module_use records of modules that use this one
	list_link uses_list;   // module_use records of modules this one uses
	void (*exit_fn)();
	int refcount;          // atomic; 1 is the base held while live
};

static_assert(__builtin_offsetof(module, name) == 12);
static_assert(__builtin_offsetof(module, mkobj) == 72);
static_assert(__builtin_offsetof(module, info_attrs) == 124);
static_assert(__builtin_offsetof(module, holders_dir) == 136);
static_assert(__builtin_offsetof(module, param_table) == 152);
static_assert(__builtin_offsetof(module, gpl_export_count) == 160);
static_assert(__builtin_offsetof(module, future_export_count) == 180);
static_assert(__builtin_offsetof(module, init_fn) == 192);
static_assert(__builtin_offsetof(module, core_ro_bytes) == 224);
static_assert(__builtin_offsetof(module, arch) == 228);
static_assert(__builtin_offsetof(module, args) == 268);
static_assert(__builtin_offsetof(module, exit_fn) == 288);
static_assert(__builtin_offsetof(module, refcount) == 292);
static_assert(sizeof(module) == 296);

// A module using another.
struct module_use {
	list_link users_link;  // in used->users_list
	list_link uses_link;   // in user->uses_list
	module *user;
	module *used;
};

// The module list (newest first) and its mutex.
extern list_link modules_list;
struct mutex;
extern mutex module_list_mutex;
extern int modules_disabled;
extern char last_unloaded_name[MODULE_NAME_BYTES + 1];

void __module_get(module *mod);
int module_refcount(const module *mod);
[[noreturn]] void __module_put_and_exit(module *mod, long code);
int ref_module(module *user, module *used);
// Callers hold module_list_mutex.
module *find_module(const char *name);

// The export tables, kernel first, then every formed module newest first;
// stops at the first callback that returns true.
bool each_symbol_section(bool (*fn)(const kernel_symbol *start, const kernel_symbol *end, module *owner,
				    void *data),
			 void *data);
const kernel_symbol *find_symbol(const char *name, module **owner, const unsigned long **crc);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);
module *__module_text_address(unsigned long addr);
bool module_address_is_text(unsigned long addr);
const exception_table_entry *module_extable_find(unsigned long addr);

struct notifier_entry;
int register_module_notifier(notifier_entry *nb);
int unregister_module_notifier(notifier_entry *nb);

}  // namespace quarn

// Exports a kernel symbol to modules under its link name: an entry in a
// section named after the symbol, which the link sorts by name.
#define __EXPORT_SYMBOL_IN(sym, table, id)                                          \
	namespace {                                                                 \
	[[gnu::used]] void __export_##id()                                         \
	{                                                                           \
		asm volatile(".pushsection \"__ksymtab_strings\",\"aMS\",@progbits,1\n" \
			     "1: .asciz \"%c0\"\n"                                     \
			     ".popsection\n"                                          \
			     ".pushsection \"" table "+%c0\",\"a\"\n"                   \
			     ".balign 4\n"                                            \
			     ".long %c0\n"                                            \
			     ".long 1b\n"                                             \
			     ".popsection\n" ::"i"(&(sym)));                          \
	}                                                                           \
	}
#define __EXPORT_SYMBOL_ID(sym, table, id) __EXPORT_SYMBOL_IN(sym, table, id)
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL_ID(sym, "__ksymtab", __COUNTER__)
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL_ID(sym, "__ksymtab_gpl", __COUNTER__)
