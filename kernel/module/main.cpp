// The module loader: init_module and finit_module read an object, check
// it, lay its sections out in a core and an init area, resolve its
// symbols, let the processor apply its relocations, form the module, set
// its parameters and directory and run its initialisation; delete_module
// unloads. A failed load leaves nothing behind but the widened address
// bounds.
#include "atomic_rmw.h"
#include "internal.h"

#include "async.h"
#include "cacheflush.h"
#include "capability.h"
#include "diagnostics.h"
#include "err.h"
#include "errno.h"
#include "exit.h"
#include "file.h"
#include "init.h"
#include "jiffies.h"
#include "module_arch.h"
#include "moduleparam.h"
#include "mutex.h"
#include "notifier.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "setup.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "vmalloc.h"
#include "wait.h"

namespace quarn {

// Carries an object from a private image to a running module and out again. module_load drives the
// steps: the module record starts inside the image, module_move copies it with its sections to
// fresh memory, and from then on record_of gives the copy. A load_stage value tells the error path
// how much to undo, until do_init_module takes over and cleans up through module_free, as
// delete_module does. module_list_mutex guards modules_list, where the record sits as
// MOD_UNFORMED, then MOD_COMING, then MOD_LIVE. Loads that depend on another module's progress
// sleep on module_wait_queue.
DEFINE_MUTEX(module_list_mutex);
list_link modules_list = LIST_HEAD_INIT(modules_list);
int modules_disabled;
char last_unloaded_name[MODULE_NAME_BYTES + 1];
// The bounds start as an empty range. widen_bounds lowers the minimum and raises the maximum, and
// unloading a module does not bring them back.
unsigned long module_area_min = ~0UL;
unsigned long module_area_max;
// Woken when a module leaves the list or ends its initialisation. Loads wait here for a namesake
// in add_unformed_module and for a symbol's owner in resolve_symbol_wait.
DECLARE_WAIT_QUEUE_HEAD(module_wait_queue);
BLOCKING_NOTIFIER_HEAD(module_notify_chain);

// The sysfs side (sysfs.cpp) and the use records (records.cpp).
int module_sysfs_setup(module *mod);
void module_sysfs_teardown(module *mod);
void module_drop_uses(module *mod);
int module_info_setup(module *mod, const module_load_info *info);
void module_info_free(module *mod);

namespace {

constexpr gfp_t MODULE_IMAGE_GFP = GFP_KERNEL | GFP_ZONE_HIGH | __GFP_NOWARN;
constexpr unsigned long COPY_CHUNK = 64 * 1024;
constexpr unsigned long RESOLVE_WAIT_TICKS = 7500;

// "nomodule": no module may be loaded or unloaded.
int nomodule_setup(char *)
{
	modules_disabled = 1;
	return 1;
}
boot_setup("nomodule", nomodule_setup);

// Guards unloading as well as loading. A missing CAP_SYS_MODULE and a kernel with modules switched
// off give the same -EPERM.
int module_may_load()
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	return 0;
}

// The answer depends on when it is asked: sh_addr points into the image before module_move and
// into the core area after it, so a pointer kept across the move is stale.
module *record_of(const module_load_info *info)
{
	return reinterpret_cast<module *>(info->sechdrs[info->modindex].sh_addr);
}

// Call with module_list_mutex held. The maximum is one past the end: an area of 0x3000 bytes at
// 0xC0100000 raises it to at least 0xC0103000. An address inside the bounds may still lie between
// modules.
void widen_bounds(void *area, u32 size)
{
	unsigned long start = reinterpret_cast<unsigned long>(area);
	if (start < module_area_min)
		module_area_min = start;
	if (start + size > module_area_max)
		module_area_max = start + size;
}

// --- Layout and copy -------------------------------------------------------

int module_move(module_load_info *info, module_layout_sizes *sizes)
{
	module *old = record_of(info);
	// Both areas are allocated before the first sh_addr changes, so a failure with -ENOMEM leaves
	// the record in the image valid for the caller's unwinding.
	void *core = mips_module_memory_alloc(sizes->core_total);
	if (!core)
		return -ENOMEM;
	// The zeroes serve as the contents of SHT_NOBITS sections, which get an address below but have
	// nothing to copy, and of the gaps between sections.
	memset(core, 0, sizes->core_total);
	void *init = nullptr;
	if (sizes->init_total) {
		init = mips_module_memory_alloc(sizes->init_total);
		if (!init) {
			mips_module_memory_free(core);
			return -ENOMEM;
		}
		memset(init, 0, sizes->init_total);
	}
	mutex_lock(&module_list_mutex);
	widen_bounds(core, sizes->core_total);
	if (init)
		widen_bounds(init, sizes->init_total);
	mutex_unlock(&module_list_mutex);

	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		elf32_section_header &s = info->sechdrs[i];
		if (!(s.sh_flags & SHF_ALLOC) || s.sh_entsize == MODULE_UNPLACED)
			continue;
		// The offset carries its area in the top bit: 0x80000120 is byte 0x120 of the init area,
		// while 0x120 is that byte of the core area.
		char *dest = (s.sh_entsize & MODULE_INIT_OFFSET)
				     ? static_cast<char *>(init) + (s.sh_entsize & ~MODULE_INIT_OFFSET)
				     : static_cast<char *>(core) + s.sh_entsize;
		if (s.sh_type != SHT_NOBITS)
			memcpy(dest, reinterpret_cast<void *>(s.sh_addr), s.sh_size);
		// Symbols, relocations and record_of read sh_addr from here on, so this store is what
		// moves them to the new place.
		s.sh_addr = reinterpret_cast<u32>(dest);
	}
	module *mod = record_of(info);
	mod->core_area = core;
	mod->init_area = init;
	mod->core_bytes = sizes->core_total;
	mod->core_text_bytes = sizes->core_text;
	mod->core_ro_bytes = sizes->core_ro;
	mod->init_bytes = sizes->init_total;
	mod->init_text_bytes = sizes->init_text;
	mod->init_ro_bytes = sizes->init_ro;
	(void)old;
	return 0;
}

void free_areas(module *mod)
{
	void *init = mod->init_area;
	void *core = mod->core_area;
	if (mod->arch) {
		// For a module that went live this has already run at the end of do_init_module, so it has
		// to bear a second call on the same record.
		mips_module_free_trampolines(mod);
		kfree(mod->arch);
		mod->arch = nullptr;
	}
	if (init)
		mips_module_memory_free(init);
	// The record lives in the core area: freed last.
	mips_module_memory_free(core);
}

// --- Uniqueness ---------------------------------------------------------------

module *find_module_all(const char *name, bool even_unformed)
{
	list_link *pos;
	list_for_each(pos, &modules_list) {
		module *m = container_of(pos, &module::module_link);
		if (!even_unformed && m->state == MOD_UNFORMED)
			continue;
		if (strcmp(m->name, name) == 0)
			return m;
	}
	return nullptr;
}

// A wait condition, so it takes the mutex afresh for the lookup. Done does not mean that the name
// is free: a live or going namesake makes the retry in add_unformed_module fail with -EEXIST.
bool finished_loading(const char *name)
{
	mutex_lock(&module_list_mutex);
	module *m = find_module_all(name, true);
	bool done = !m || m->state == MOD_LIVE || m->state == MOD_GOING;
	mutex_unlock(&module_list_mutex);
	return done;
}

// Claims the name. A namesake that is still loading may yet fail, so this waits and looks again; a
// live or going one gives -EEXIST. The lookup and list_add share one hold of the mutex, so two
// loads of the same name cannot both get in.
int add_unformed_module(module *mod)
{
	mod->state = MOD_UNFORMED;
	for (;;) {
		mutex_lock(&module_list_mutex);
		module *old = find_module_all(mod->name, true);
		if (!old) {
			list_add(&mod->module_link, &modules_list);
			mutex_unlock(&module_list_mutex);
			return 0;
		}
		if (old->state != MOD_COMING && old->state != MOD_UNFORMED) {
			mutex_unlock(&module_list_mutex);
			return -EEXIST;
		}
		mutex_unlock(&module_list_mutex);
		int err = wait_event_interruptible(module_wait_queue, finished_loading(mod->name));
		if (err)
			return err;
	}
}

void unlink_module(module *mod)
{
	mutex_lock(&module_list_mutex);
	list_del(&mod->module_link);
	mutex_unlock(&module_list_mutex);
	wake_up_all(&module_wait_queue);
	// Code may walk the list with preemption off and without the mutex. Waiting here lets such
	// walkers finish before the caller frees the memory that holds the link.
	synchronize_sched();
}

// --- Optional sections ------------------------------------------------------------

template <typename T>
T *section_objects(const module_load_info *info, const char *name, unsigned int *count)
{
	// A name that is not found gives index 0. module_load refuses an object whose section 0 has a
	// size before it gets here, so a missing table has count zero and the loops over it do
	// nothing.
	unsigned int i = module_find_section(info, name);
	*count = info->sechdrs[i].sh_size / sizeof(T);
	return reinterpret_cast<T *>(info->sechdrs[i].sh_addr);
}

void find_module_sections(module *mod, const module_load_info *info)
{
	unsigned int n;
	mod->param_table = section_objects<module_param_entry>(info, "__param", &n);
	mod->param_count = n;
	mod->export_table = section_objects<const kernel_symbol>(info, "__ksymtab", &n);
	mod->export_count = n;
	mod->export_crcs = section_objects<const unsigned long>(info, "__kcrctab", &n);
	mod->gpl_export_table = section_objects<const kernel_symbol>(info, "__ksymtab_gpl", &n);
	mod->gpl_export_count = n;
	mod->gpl_export_crcs = section_objects<const unsigned long>(info, "__kcrctab_gpl", &n);
	mod->future_export_table = section_objects<const kernel_symbol>(info, "__ksymtab_gpl_future", &n);
	mod->future_export_count = n;
	mod->future_export_crcs = section_objects<const unsigned long>(info, "__kcrctab_gpl_future", &n);
	mod->fixup_table = section_objects<exception_table_entry>(info, "__ex_table", &n);
	mod->fixup_count = n;
	if (module_find_section(info, "__obsparm"))
		printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
}

// --- Symbols ---------------------------------------------------------------------

bool owner_initialising(const char *name)
{
	module *owner = nullptr;
	mutex_lock(&module_list_mutex);
	bool found = find_symbol(name, &owner, nullptr);
	bool busy = found && owner && owner->state == MOD_COMING;
	mutex_unlock(&module_list_mutex);
	return busy;
}

}  // namespace

// Null means that the name was not found, an error pointer that ref_module would not record mod as
// a user of the owner. Both steps share one hold of the mutex, so the owner cannot leave the list
// between them. The owner's name is copied out because its record may go once the mutex is
// released.
const kernel_symbol *module_resolve_symbol(module *mod, const module_load_info *, const char *name,
					   char owner_name[MODULE_NAME_BYTES])
{
	mutex_lock(&module_list_mutex);
	module *owner = nullptr;
	const kernel_symbol *sym = find_symbol(name, &owner, nullptr);
	if (sym && owner) {
		int err = ref_module(mod, owner);
		if (err)
			sym = ERR_PTR<const kernel_symbol>(err);
	}
	strlcpy(owner_name, owner ? owner->name : "kernel", MODULE_NAME_BYTES);
	mutex_unlock(&module_list_mutex);
	return sym;
}

namespace {

const kernel_symbol *resolve_symbol_wait(module *mod, const module_load_info *info, const char *name)
{
	char owner[MODULE_NAME_BYTES];
	const kernel_symbol *sym = module_resolve_symbol(mod, info, name, owner);
	// -EBUSY is the one result worth waiting for, as it can change once the owner's initialisation
	// ends. A symbol, a null or another error goes straight back.
	if (!IS_ERR(sym) || PTR_ERR(sym) != -EBUSY)
		return sym;
	unsigned long deadline = jiffies + RESOLVE_WAIT_TICKS;
	for (;;) {
		// The signed difference survives a wrap of jiffies: with deadline 0x10 and jiffies
		// 0xFFFFFFF0 it is 32 ticks.
		long left = static_cast<long>(deadline - jiffies);
		long r = left > 0 ? wait_event_interruptible_timeout(module_wait_queue, !owner_initialising(name), left)
				  : 0;
		// Tried again even after a timeout or a signal (r zero or negative), since the owner may
		// have finished meanwhile. If it is still busy then, the load gives up.
		sym = module_resolve_symbol(mod, info, name, owner);
		if (!IS_ERR(sym) || PTR_ERR(sym) != -EBUSY)
			return sym;
		if (r <= 0) {
			printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
			return sym;
		}
	}
}

// Turns the symbol values into addresses for the relocations. An error does not end the loop, so
// one attempt reports all the unknown symbols, and the last error met is returned.
int simplify_symbols(module *mod, const module_load_info *info)
{
	elf32_section_header *symsec = &info->sechdrs[info->symindex];
	auto *syms = reinterpret_cast<elf32_symbol *>(symsec->sh_addr);
	unsigned int count = symsec->sh_size / sizeof(elf32_symbol);
	int ret = 0;
	// Entry 0 of an ELF symbol table is the reserved null symbol. Entries are 16 bytes, so a
	// 64-byte table gives count 4 and the loop visits 1, 2 and 3.
	for (unsigned int i = 1; i < count; i++) {
		elf32_symbol &sym = syms[i];
		const char *name = info->strtab + sym.st_name;
		switch (sym.st_shndx) {
		case SHN_ABS:
			break;
		case SHN_COMMON:
			if (strncmp(name, "__gnu_lto", 9) == 0)
				break;
			printk(KERN_WARNING "%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_UNDEF: {
			const kernel_symbol *ks = resolve_symbol_wait(mod, info, name);
			if (ks && !IS_ERR(ks)) {
				sym.st_value = ks->value;
				break;
			}
			// A weak symbol is forgiven when its name was not found and keeps the value it had in
			// the object. An error pointer, such as a wait that ran out, fails the load even for a
			// weak one.
			if (!ks && elf32_st_bind(sym.st_info) == STB_WEAK)
				break;
			long err = IS_ERR(ks) ? PTR_ERR(ks) : 0;
			printk(KERN_WARNING "%s: Unknown symbol %s (err %li)\n", mod->name, name, err);
			ret = err ? static_cast<int>(err) : -ENOENT;
			break;
		}
		default:
			// The value starts as an offset in its section: 0x40 in a section now at 0xC0001000
			// becomes 0xC0001040. It is added in place, so this must run once, and after
			// module_move.
			sym.st_value += info->sechdrs[sym.st_shndx].sh_addr;
			break;
		}
	}
	return ret;
}

int apply_relocations(module *mod, const module_load_info *info)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const elf32_section_header &s = info->sechdrs[i];
		unsigned int target = s.sh_info;
		// sh_info names the section to patch in relocation sections but has other meanings
		// elsewhere, so it is range-checked before it serves as an index. Relocations for sections
		// that are not loaded, such as debug data, are skipped.
		if (target >= info->hdr->e_shnum || !(info->sechdrs[target].sh_flags & SHF_ALLOC))
			continue;
		if (s.sh_type == SHT_REL) {
			int err = mips_module_apply_rel_section(info->sechdrs, info->strtab, info->symindex, i, mod);
			if (err < 0)
				return err;
		} else if (s.sh_type == SHT_RELA) {
			printk(KERN_ERR "%s: RELA relocation sections are not supported\n", mod->name);
			return -ENOEXEC;
		}
	}
	return 0;
}

// --- What the loader takes from the module's data ----------------------------------
// The pointers it follows or hands on (export and parameter names, the
// parameters' operations and variables, the init and exit routines) must
// point where the layout put the module: a stray one, as a damaged
// object's section table makes them, refuses the module.

bool core_holds(const module *mod, const void *p, u64 size)
{
	u64 start = reinterpret_cast<uintptr_t>(mod->core_area), at = reinterpret_cast<uintptr_t>(p);
	return at >= start && at + size <= start + mod->core_bytes;
}

// A string that starts in the core area and ends there.
bool core_string(const module *mod, const char *s)
{
	uintptr_t end = reinterpret_cast<uintptr_t>(mod->core_area) + mod->core_bytes;
	// The one-byte check comes first: it proves that s lies before end, so memchr gets a length of
	// at least 1 and stays inside the area.
	return core_holds(mod, s, 1) && memchr(s, '\0', end - reinterpret_cast<uintptr_t>(s));
}

bool text_holds(const void *area, u32 text_bytes, uintptr_t at)
{
	uintptr_t start = reinterpret_cast<uintptr_t>(area);
	// Subtracting after the lower bound is known avoids a sum that could overflow. A module
	// without an init area passes null here and matches nothing.
	return area && at >= start && at - start < text_bytes;
}

// A routine starts on an instruction of the core text, or for init also
// of the init text (freed before exit could run).
bool routine_ok(const module *mod, const void *fn, bool init_text_too)
{
	uintptr_t at = reinterpret_cast<uintptr_t>(fn);
	if (!fn)
		return true;
	// MIPS instructions are four bytes long and aligned, so an address such as 0xC0001002 cannot
	// start a routine.
	if (at & 3)
		return false;
	return text_holds(mod->core_area, mod->core_text_bytes, at) ||
	       (init_text_too && text_holds(mod->init_area, mod->init_text_bytes, at));
}

// The kernel's parameter types, with the size of the variable each
// changes (0: the string and array types, whose argument is a record).
struct kernel_param_type {
	const module_param_ops *ops;
	u32 size;
};
const kernel_param_type kernel_param_types[] = {
	{&param_ops_byte, 1},  {&param_ops_short, 2},	{&param_ops_ushort, 2}, {&param_ops_int, 4},
	{&param_ops_uint, 4},  {&param_ops_long, 4},	{&param_ops_ulong, 4},	{&param_ops_ullong, 8},
	{&param_ops_bool, 1},  {&param_ops_bint, 4},	{&param_ops_invbool, 1}, {&param_ops_charp, 4},
	{&param_ops_string, 0}, {&param_array_ops, 0},
};

const kernel_param_type *kernel_param_type_of(const module_param_ops *ops)
{
	for (const kernel_param_type &t : kernel_param_types)
		if (t.ops == ops)
			return &t;
	return nullptr;
}

// A variable of a kernel type in the core area; a string pointer's
// first value none or a string there.
bool param_variable_ok(const module *mod, const kernel_param_type *t, const void *arg)
{
	// Must come before the read through arg below, which would otherwise follow a pointer that has
	// not been checked.
	if (!t->size || !core_holds(mod, arg, t->size))
		return false;
	if (t->ops != &param_ops_charp)
		return true;
	const char *value = *static_cast<const char *const *>(arg);
	return !value || core_string(mod, value);
}

bool param_ok(const module *mod, const module_param_entry &p)
{
	if (!core_string(mod, p.name))
		return false;
	const kernel_param_type *t = kernel_param_type_of(p.ops);
	if (!t) {
		// The module's own type: its routines are its code.
		return core_holds(mod, p.ops, sizeof(*p.ops)) && routine_ok(mod, reinterpret_cast<void *>(p.ops->set), false) &&
		       routine_ok(mod, reinterpret_cast<void *>(p.ops->get), false) &&
		       routine_ok(mod, reinterpret_cast<void *>(p.ops->free), false);
	}
	if (p.ops == &param_ops_string) {
		const auto *desc = static_cast<const module_param_string_desc *>(p.arg);
		return core_holds(mod, desc, sizeof(*desc)) && desc->maxlen && core_holds(mod, desc->string, desc->maxlen);
	}
	if (p.ops == &param_array_ops) {
		const auto *desc = static_cast<const module_param_array_desc *>(p.arg);
		if (!core_holds(mod, desc, sizeof(*desc)))
			return false;
		const kernel_param_type *e = kernel_param_type_of(desc->ops);
		// Elements must be of a plain kernel type, not strings or arrays (size 0), and spaced at
		// least as wide as that type. The product is taken in 64 bits: max 0x40000000 with
		// elemsize 8 is 0x200000000, which in 32 bits would shrink to 0 and pass.
		if (!e || !e->size || desc->elemsize < e->size ||
		    !core_holds(mod, desc->elem, static_cast<u64>(desc->max) * desc->elemsize))
			return false;
		if (desc->num && !core_holds(mod, desc->num, sizeof(*desc->num)))
			return false;
		for (u32 i = 0; i < desc->max; i++)
			if (!param_variable_ok(mod, e, static_cast<const char *>(desc->elem) + i * desc->elemsize))
				return false;
		return true;
	}
	return param_variable_ok(mod, t, p.arg);
}

// After the relocations: what the rest of the load and the module's life
// follow.
bool module_pointers_ok(const module *mod)
{
	if (!routine_ok(mod, reinterpret_cast<void *>(mod->init_fn), true) ||
	    !routine_ok(mod, reinterpret_cast<void *>(mod->exit_fn), false))
		return false;
	for (unsigned int i = 0; i < mod->param_count; i++)
		if (!param_ok(mod, mod->param_table[i]))
			return false;
	return true;
}

// An export's name lies in the module's core area, terminated there.
bool export_names_inside(const module *mod, const kernel_symbol *table, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++)
		if (!core_string(mod, table[i].name))
			return false;
	return true;
}

// A null owner means that the kernel itself exports the name, so a module cannot replace one of
// the kernel's services by exporting its own.
bool duplicate_exports(const module *mod, const kernel_symbol *table, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		module *owner = nullptr;
		if (find_symbol(table[i].name, &owner, nullptr)) {
			printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, table[i].name,
			       owner ? owner->name : "kernel");
			return true;
		}
	}
	return false;
}

// Names are proved to be strings before they are looked up. The duplicate check and the change to
// MOD_COMING share one hold of the mutex, so two modules exporting the same name cannot both pass.
// The notifier chain runs after the unlock and its result is ignored, so a callback cannot refuse
// the load.
int complete_formation(module *mod)
{
	mutex_lock(&module_list_mutex);
	int err = 0;
	if (!export_names_inside(mod, mod->export_table, mod->export_count) ||
	    !export_names_inside(mod, mod->gpl_export_table, mod->gpl_export_count) ||
	    !export_names_inside(mod, mod->future_export_table, mod->future_export_count))
		err = -ENOEXEC;
	else if (duplicate_exports(mod, mod->export_table, mod->export_count) ||
		 duplicate_exports(mod, mod->gpl_export_table, mod->gpl_export_count) ||
		 duplicate_exports(mod, mod->future_export_table, mod->future_export_count))
		err = -ENOEXEC;
	else
		mod->state = MOD_COMING;
	mutex_unlock(&module_list_mutex);
	if (!err)
		blocking_notifier_call_chain(&module_notify_chain, MOD_COMING, mod);
	return err;
}

// Returns 0, so a misspelt parameter costs a warning and not the load.
int module_unknown_param(char *param, char *, const char *doing, void *)
{
	if (strstr(param, "dyndbg"))
		printk(KERN_WARNING "dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
	else
		printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", doing, param);
	return 0;
}

// The record that frees the init area one grace period after
// initialisation.
struct init_free_record {
	rcu_head rcu;
	// Kept here because do_init_module clears the module's own pointer before the callback runs.
	void *init_area;
};

void free_init_area_rcu(rcu_head *head)
{
	init_free_record *r = container_of(head, &init_free_record::rcu);
	mips_module_memory_free(r->init_area);
	kfree(r);
}

}  // namespace

// Callers have set MOD_GOING and run the notifiers. The record stays on the list as MOD_UNFORMED
// until its sysfs entries and uses are gone, so a new load of the same name waits for
// unlink_module instead of colliding. mod must not be touched after free_areas.
void module_free(module *mod)
{
	module_sysfs_teardown(mod);
	mutex_lock(&module_list_mutex);
	mod->state = MOD_UNFORMED;
	mutex_unlock(&module_list_mutex);
	if (mod->arch)
		mips_module_unlink_dbe_table(mod);
	module_drop_uses(mod);
	module_params_destroy(mod->param_table, mod->param_count);
	module_info_free(mod);
	unlink_module(mod);
	kfree(mod->args);
	mod->args = nullptr;
	free_areas(mod);
}

// Takes mod over from module_load, which has nothing left to undo whatever the result. The
// init_free_record is allocated before init runs, so that a successful init is not followed by a
// failure for lack of memory.
int do_init_module(module *mod)
{
	init_free_record *freeinit = static_cast<init_free_record *>(kmalloc(sizeof(*freeinit), GFP_KERNEL));
	int ret;
	if (!freeinit) {
		ret = -ENOMEM;
		goto fail;
	}
	freeinit->init_area = mod->init_area;
	// Cleared so that the test after init shows whether init started asynchronous work. The wait
	// there lets that work finish before the init area is given up.
	get_current()->flags &= ~PF_USED_ASYNC;
	if (mod->init_fn) {
		ret = initcall_run_one(mod->init_fn);
		if (ret < 0) {
			kfree(freeinit);
			goto fail;
		}
		if (ret > 0) {
			printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
					    "%s: loading module anyway...\n",
			       "do_init_module", mod->name, ret, "do_init_module");
			dump_stack();
		}
	}
	mod->state = MOD_LIVE;
	blocking_notifier_call_chain(&module_notify_chain, MOD_LIVE, mod);
	if (get_current()->flags & PF_USED_ASYNC)
		async_synchronize_full();

	mutex_lock(&module_list_mutex);
	// Drops the second of the two references that module_load set and leaves the base one for
	// delete_module.
	module_put(mod);
	if (mod->init_area) {
		unsigned long start = reinterpret_cast<unsigned long>(mod->init_area);
		// Fixup entries for init code have to go before that memory is freed, or a fault at a
		// reused address could match a stale entry.
		exception_table_drop_range(const_cast<const exception_table_entry **>(&mod->fixup_table),
					   &mod->fixup_count, start, mod->init_bytes);
	}
	mips_module_free_trampolines(mod);
	mod->init_area = nullptr;
	mod->init_bytes = mod->init_text_bytes = mod->init_ro_bytes = 0;
	if (freeinit->init_area)
		call_rcu_sched(&freeinit->rcu, free_init_area_rcu);
	else
		kfree(freeinit);
	mutex_unlock(&module_list_mutex);
	wake_up_all(&module_wait_queue);
	return 0;

fail:
	mod->state = MOD_GOING;
	synchronize_sched();
	module_put(mod);
	blocking_notifier_call_chain(&module_notify_chain, MOD_GOING, mod);
	module_free(mod);
	wake_up_all(&module_wait_queue);
	return ret;
}

namespace {

// The steps done so far, for unwinding.
enum load_stage {
	// The order carries meaning: the error path compares with >=, so a new step belongs at the
	// point where it is carried out.
	stage_checked,
	stage_arch,
	stage_moved,
	stage_listed,
	stage_info,
	stage_symbols,
	stage_args,
	stage_formed,
	stage_sysfs,
};

// Owns the image from the start and frees it on success and on failure alike, so the system calls
// do not.
int module_load(module_load_info *info, user_ptr<const char> uargs, int flags)
{
	int err = module_check_object(info, flags);
	if (err) {
		vfree(info->hdr);
		return err;
	}
	module *mod = record_of(info);
	load_stage stage = stage_checked;
	module_layout_sizes sizes = {};
	// The object's record reads as live (state 0) until it is listed: the
	// jump tables of a load that fails before then must not be kept as a
	// live module's.
	mod->state = MOD_UNFORMED;

	// The processor's record hangs on the object's copy of the module
	// record and moves with it.
	mod->arch = static_cast<mips_module_arch *>(kzalloc(sizeof(mips_module_arch), GFP_KERNEL));
	if (!mod->arch) {
		err = -ENOMEM;
		goto out;
	}
	INIT_LIST_HEAD(&mod->arch->dbe_list);
	stage = stage_arch;
	err = mips_module_prepare_trampolines(info->hdr, info->sechdrs, info->secstrings, mod);
	if (err < 0)
		goto out;
	err = module_layout_sections(info, &sizes);
	if (err)
		goto out;
	// On failure mod still points to the record in the image, and arch is freed through it. On
	// success arch was copied along with the record and belongs to the new one.
	err = module_move(info, &sizes);
	if (err)
		goto out;
	mod = record_of(info);
	stage = stage_moved;

	err = add_unformed_module(mod);
	if (err)
		goto out;
	stage = stage_listed;
	// The per-CPU section is section 0 here: an object that gives it a
	// size asks for per-CPU data this kernel has none of.
	if (info->sechdrs[info->pcpuindex].sh_size) {
		err = -ENOMEM;
		goto out;
	}
	// One reference is the base that delete_module removes; the other holds the module until
	// do_init_module drops it.
	__atomic_store_n(&mod->refcount, 2, __ATOMIC_RELAXED);
	INIT_LIST_HEAD(&mod->users_list);
	INIT_LIST_HEAD(&mod->uses_list);
	find_module_sections(mod, info);
	err = module_info_setup(mod, info);
	if (err)
		goto out;
	stage = stage_info;

	err = simplify_symbols(mod, info);
	// Set before err is looked at: a failed run may already have recorded uses of other modules,
	// which module_drop_uses has to undo.
	stage = stage_symbols;
	if (err)
		goto out;
	err = apply_relocations(mod, info);
	if (err)
		goto out;
	if (!module_pointers_ok(mod)) {
		err = -ENOEXEC;
		goto out;
	}
	// Sorted after the relocations, because they put the final addresses into the entries.
	exception_table_sort(mod->fixup_table, mod->fixup_table + mod->fixup_count);
	err = mips_module_finalize_dbe(info->hdr, info->sechdrs, info->secstrings, mod);
	if (err)
		goto out;
	{
		// The relocations wrote code as data, so the instruction cache must be brought up to date
		// before init runs. The address limit is raised for the flush, whose ranges are kernel
		// addresses, and put back at once.
		u32 old_limit = set_addr_limit(~0u);
		if (mod->init_area)
			flush_icache_range(reinterpret_cast<unsigned long>(mod->init_area),
					   reinterpret_cast<unsigned long>(mod->init_area) + mod->init_bytes);
		flush_icache_range(reinterpret_cast<unsigned long>(mod->core_area),
				   reinterpret_cast<unsigned long>(mod->core_area) + mod->core_bytes);
		set_addr_limit(old_limit);
	}
	// No string (a zero pointer) is a string that cannot be read: -EFAULT.
	mod->args = strndup_user(uargs, 0x7FFFFFFF);
	if (IS_ERR(mod->args)) {
		err = static_cast<int>(PTR_ERR(mod->args));
		mod->args = nullptr;
		goto out;
	}
	stage = stage_args;
	err = complete_formation(mod);
	if (err)
		goto out;
	// The notifier chain has now announced the module, so a failure from here on must also send
	// MOD_GOING.
	stage = stage_formed;
	{
		char *after = param_parse_argument_string(mod->name, mod->args, mod->param_table, mod->param_count,
							   -32768, 32767, nullptr, module_unknown_param);
		if (IS_ERR(after)) {
			err = static_cast<int>(PTR_ERR(after));
			goto out;
		}
		if (after)
			printk(KERN_WARNING "%s: parameters '%s' after `--' ignored\n", mod->name, after);
	}
	err = module_sysfs_setup(mod);
	if (err)
		goto out;
	stage = stage_sysfs;
	// The headers and strings that info points to are gone after this; the module lives on in its
	// own areas.
	vfree(info->hdr);
	return do_init_module(mod);

out:
	if (stage >= stage_formed)
		blocking_notifier_call_chain(&module_notify_chain, MOD_GOING, mod);
	if (stage >= stage_args) {
		synchronize_sched();
		kfree(mod->args);
		mod->args = nullptr;
	}
	if (stage >= stage_moved && mod->arch)
		mips_module_unlink_dbe_table(mod);
	if (stage >= stage_info)
		module_info_free(mod);
	if (stage >= stage_symbols)
		module_drop_uses(mod);
	if (stage >= stage_listed)
		unlink_module(mod);
	// After the move free_areas releases arch together with the areas; before it there is just
	// arch to release.
	if (stage >= stage_moved) {
		free_areas(mod);
	} else if (stage >= stage_arch) {
		mips_module_free_trampolines(mod);
		kfree(mod->arch);
		mod->arch = nullptr;
	}
	// Before the move mod lies inside this image, so it is freed after the last use of mod.
	vfree(info->hdr);
	return err;
}

int module_copy_from_file(int fd, module_load_info *info)
{
	filp *file = fd >= 0 ? fget(static_cast<unsigned int>(fd)) : nullptr;
	if (!file)
		return -ENOEXEC;
	file_attributes attr = {};
	int err = vfs_getattr(&file->path, &attr);
	if (err)
		goto out;
	if (attr.size > 0x7FFFFFFF) {
		err = -EFBIG;
		goto out;
	}
	if (attr.size == 0) {
		err = -EINVAL;
		goto out;
	}
	{
		unsigned long size = static_cast<unsigned long>(attr.size);
		char *image = static_cast<char *>(vmalloc(size));
		if (!image) {
			err = -ENOMEM;
			goto out;
		}
		unsigned long pos = 0;
		while (pos < size) {
			ssize_t n = kernel_read(file, static_cast<loff_t>(pos), image + pos, size - pos);
			if (n < 0) {
				vfree(image);
				err = static_cast<int>(n);
				goto out;
			}
			// The file ended before the size it reported. The load goes on with the bytes that
			// came, and len records how many.
			if (n == 0)
				break;
			pos += static_cast<unsigned long>(n);
		}
		info->hdr = reinterpret_cast<elf32_header *>(image);
		info->len = pos;
	}
out:
	fput(file);
	return err;
}

}  // namespace

long syscall_init_module(user_ptr<void> umod, unsigned long len, user_ptr<const char> uargs)
{
	int err = module_may_load();
	if (err)
		return err;
	if (len < sizeof(elf32_header))
		return -ENOEXEC;
	char *image = static_cast<char *>(__vmalloc(len, MODULE_IMAGE_GFP, kernel_page_prot()));
	if (!image)
		return -ENOMEM;
	for (unsigned long done = 0; done < len;) {
		// A length of 150000 is copied as 65536, 65536 and 18928 bytes, with a chance to
		// reschedule after each piece.
		unsigned long n = len - done < COPY_CHUNK ? len - done : COPY_CHUNK;
		if (copy_from_user(image + done, user_ptr<const void>(umod.addr + done), n)) {
			vfree(image);
			return -EFAULT;
		}
		done += n;
		cond_resched();
	}
	module_load_info info = {};
	info.hdr = reinterpret_cast<elf32_header *>(image);
	info.len = len;
	return module_load(&info, uargs, 0);
}

long syscall_finit_module(int fd, user_ptr<const char> uargs, int flags)
{
	int err = module_may_load();
	if (err)
		return err;
	if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
		return -EINVAL;
	module_load_info info = {};
	err = module_copy_from_file(fd, &info);
	if (err)
		return err;
	return module_load(&info, uargs, flags);
}

long syscall_delete_module(user_ptr<const char> name_user, unsigned int)
{
	int err = module_may_load();
	if (err)
		return err;
	char name[MODULE_NAME_BYTES];
	if (strncpy_from_user(name, name_user, MODULE_NAME_BYTES - 1) < 0)
		return -EFAULT;
	// strncpy_from_user leaves no terminator when the name fills the limit; the last byte of the
	// buffer is kept free for it.
	name[MODULE_NAME_BYTES - 1] = '\0';
	if (mutex_lock_interruptible(&module_list_mutex))
		return -EINTR;
	module *mod = find_module(name);
	if (!mod) {
		mutex_unlock(&module_list_mutex);
		return -ENOENT;
	}
	if (!list_empty(&mod->users_list)) {
		mutex_unlock(&module_list_mutex);
		return -EAGAIN;
	}
	// A module with an init but no exit routine has no way to undo its setup, so it cannot be
	// unloaded.
	if (mod->state != MOD_LIVE || (mod->init_fn && !mod->exit_fn)) {
		mutex_unlock(&module_list_mutex);
		return -EBUSY;
	}
	// Remove the base reference; anyone else's must be gone by now.
	if (rmw_sub_fetch(&mod->refcount, 1, __ATOMIC_SEQ_CST) != 0) {
		// Someone else holds a reference, so the base one is put back: a count of 3 went to 2,
		// returns to 3, and the caller gets -EAGAIN. If the last holder lets go meanwhile,
		// expected becomes 0, nothing is restored and the unload goes on.
		int expected = __atomic_load_n(&mod->refcount, __ATOMIC_RELAXED);
		bool restored = false;
		while (expected != 0) {
			if (rmw_compare_exchange(&mod->refcount, &expected, expected + 1, false,
							__ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
				restored = true;
				break;
			}
		}
		if (restored) {
			mutex_unlock(&module_list_mutex);
			return -EAGAIN;
		}
	}
	// Set under the mutex, so a second delete_module finds a state other than MOD_LIVE and gets
	// -EBUSY. The exit routine then runs without the mutex, which routines it calls may need.
	mod->state = MOD_GOING;
	mutex_unlock(&module_list_mutex);
	if (mod->exit_fn)
		mod->exit_fn();
	blocking_notifier_call_chain(&module_notify_chain, MOD_GOING, mod);
	async_synchronize_full();
	// Copied before module_free, which frees the record that holds the name.
	strlcpy(last_unloaded_name, mod->name, sizeof(last_unloaded_name));
	module_free(mod);
	return 0;
}

int register_module_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&module_notify_chain, nb); }
int unregister_module_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_chain, nb);
}

}  // namespace quarn
