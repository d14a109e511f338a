// Modules as the rest of the kernel asks about them, until the module
// loader exists. No module can be loaded yet, so every module pointer the
// kernel holds is null (built-in code) and no address lies in a module.
// The loader replaces this file.
#include "module.h"
#include "printk.h"

namespace quarn {

bool try_module_get(module *) { return true; }
void module_put(module *) {}
module *__module_address(unsigned long) { return nullptr; }
const char *module_name(const module *) { return ""; }
void *module_core_area(const module *) { return nullptr; }
unsigned int module_core_bytes(const module *) { return 0; }
void module_print_loaded_list() { printk("Modules linked in:\n"); }

}  // namespace quarn
