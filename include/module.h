// Loadable modules as code that holds references on them sees them. The
// module loader provides the bodies.
#pragma once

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

namespace quarn {

struct completion;
struct module_param_attrs;

// A module's directory under /sys/module (built-in modules with
// parameters have one too).
struct module_kobject {
	kobject kobj;
	module *mod;
	kobject *drivers_dir;  // "drivers", made on first need
	module_param_attrs *mp;
	completion *kobj_completion;  // completed by the release (module unload waits)
};

// The "module" kset: /sys/module.
extern kset *module_kset;
// The directory of a loaded module (module loader).
module_kobject *module_mkobj_of(module *mod);

}  // namespace quarn
