// Host stand-ins for the services the formatter's %p extensions call.
// They are weak so that the owner's own fake wins when both are linked.
#include "fake_formatter.h"

#include "capability.h"
#include "cred.h"
#include "module.h"
#include "preempt.h"
#include "slab.h"

namespace {

// Stands behind the opaque module handle the lookup returns.
struct fake_module {
	std::string name;
	uintptr_t core;
	unsigned int size;
};

// There is room for one module; setting another replaces it, also for handles already given out.
fake_module the_module;
bool module_loaded;
bool in_hardirq, in_softirq, in_nmi_context;
bool syslog_capable;
quarn::cred_jar the_cred;

}  // namespace

namespace fake_formatter {

void set_module(const std::string &name, uintptr_t core, unsigned int size)
{
	the_module = {name, core, size};
	module_loaded = true;
}
// Only hides the module from address lookups. Its data stays, so a handle obtained earlier still
// gives a name and an area.
void clear_module() { module_loaded = false; }
void set_context(bool hardirq, bool softirq, bool nmi)
{
	in_hardirq = hardirq;
	in_softirq = softirq;
	in_nmi_context = nmi;
}
void set_syslog_capable(bool capable) { syslog_capable = capable; }
void set_ids(uint32_t uid, uint32_t euid, uint32_t gid, uint32_t egid)
{
	// Sets these four ids; other fields of the credentials are left as they are.
	the_cred.uid = uid;
	the_cred.euid = euid;
	the_cred.gid = gid;
	the_cred.egid = egid;
}
// All of this state is global to the test program, so a test that changes it needs a reset before
// the next one.
void reset()
{
	clear_module();
	set_context(false, false, false);
	set_syslog_capable(false);
	set_ids(0, 0, 0, 0);
}

}  // namespace fake_formatter

namespace quarn {

// Drops the caller tracking and allocates as usual.
__attribute__((weak)) void *kmalloc_for_caller(size_t size, gfp_t flags) { return __kmalloc(size, flags); }

__attribute__((weak)) module *__module_address(unsigned long addr)
{
	// The lower bound is tested first so that the subtraction cannot wrap, and no end address is
	// computed that could overflow. With core 0x1000 and size 0x100, 0x10ff is inside and 0x1100
	// is not.
	if (module_loaded && addr >= the_module.core && addr - the_module.core < the_module.size)
		return reinterpret_cast<module *>(&the_module);
	return nullptr;
}
// Valid only for handles that come from the lookup above, since a real module has another layout.
static const fake_module *as_fake(const module *mod) { return reinterpret_cast<const fake_module *>(mod); }
// The pointer belongs to the stored string and is good only until the next set_module.
__attribute__((weak)) const char *module_name(const module *mod) { return as_fake(mod)->name.c_str(); }
__attribute__((weak)) void *module_core_area(const module *mod) { return reinterpret_cast<void *>(as_fake(mod)->core); }
__attribute__((weak)) unsigned int module_core_bytes(const module *mod) { return as_fake(mod)->size; }

__attribute__((weak)) bool in_irq() { return in_hardirq; }
__attribute__((weak)) bool in_serving_softirq() { return in_softirq; }
__attribute__((weak)) bool in_nmi() { return in_nmi_context; }

__attribute__((weak)) const cred_jar *current_cred() { return &the_cred; }
// The task is ignored, and capabilities other than CAP_SYSLOG are refused whatever the setting.
__attribute__((weak)) bool task_holds_capability_noaudit(task_struct *, int cap)
{
	return cap == CAP_SYSLOG && syslog_capable;
}

}  // namespace quarn
