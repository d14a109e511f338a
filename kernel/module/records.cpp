// Module records as the rest of the kernel sees them: reference counts,
// the use records between modules, the exported-symbol tables of the
// kernel and of every module, lookups by name and by address, the
// information strings of ".modinfo", /proc/modules and the "Modules linked
// in:" line of crash reports.
#include "atomic_rmw.h"
#include "internal.h"

#include "err.h"
#include "errno.h"
#include "exit.h"
#include "file.h"
#include "vfs.h"
#include "extable.h"
#include "init.h"
#include "module_arch.h"
#include "mutex.h"
#include "printk.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "sort.h"
#include "string.h"

extern "C" {
// The kernel's export tables, sorted by name by the link.
extern const quarn::kernel_symbol ksymtab_start[], ksymtab_end[];
extern const quarn::kernel_symbol ksymtab_gpl_start[], ksymtab_gpl_end[];
extern const quarn::kernel_symbol ksymtab_gpl_future_start[], ksymtab_gpl_future_end[];
}

namespace quarn {

extern unsigned long module_area_min, module_area_max;

// --- Reference counts ------------------------------------------------------------

bool try_module_get(module *mod)
{
	if (!mod)
		return true;
	if (mod->state == MOD_GOING)
		return false;
	int count = __atomic_load_n(&mod->refcount, __ATOMIC_RELAXED);
	while (count != 0) {
		if (rmw_compare_exchange(&mod->refcount, &count, count + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

void module_put(module *mod)
{
	if (!mod)
		return;
	int count = __atomic_load_n(&mod->refcount, __ATOMIC_RELAXED);
	while (count > 0) {
		if (rmw_compare_exchange(&mod->refcount, &count, count - 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return;
	}
}

void __module_get(module *mod)
{
	if (mod)
		rmw_add_fetch(&mod->refcount, 1, __ATOMIC_SEQ_CST);
}

int module_refcount(const module *mod) { return __atomic_load_n(&mod->refcount, __ATOMIC_RELAXED) - 1; }

void __module_put_and_exit(module *mod, long code)
{
	module_put(mod);
	do_exit(code);
}

const char *module_name(const module *mod) { return mod ? mod->name : "kernel"; }
void *module_core_area(const module *mod) { return mod->core_area; }
unsigned int module_core_bytes(const module *mod) { return mod->core_bytes; }
mips_module_arch *module_arch_part(module *mod) { return mod->arch; }
bool module_is_live(const module *mod) { return mod->state == MOD_LIVE; }
module_kobject *module_mkobj_of(module *mod) { return &mod->mkobj; }

// --- Uses ----------------------------------------------------------------------------

int ref_module(module *user, module *used)
{
	if (!used)
		return 0;
	list_link *pos;
	list_for_each(pos, &used->users_list) {
		if (container_of(pos, &module_use::users_link)->user == user)
			return 0;
	}
	if (used->state == MOD_COMING)
		return -EBUSY;
	if (!try_module_get(used))
		return -ENOENT;
	module_use *use = static_cast<module_use *>(kmalloc(sizeof(*use), GFP_ATOMIC));
	if (!use) {
		printk(KERN_WARNING "%s: out of memory loading\n", user->name);
		module_put(used);
		return -ENOMEM;
	}
	use->user = user;
	use->used = used;
	list_add(&use->users_link, &used->users_list);
	list_add(&use->uses_link, &user->uses_list);
	return 0;
}

void module_drop_uses(module *mod)
{
	mutex_lock(&module_list_mutex);
	while (!list_empty(&mod->uses_list)) {
		module_use *use = container_of(mod->uses_list.next, &module_use::uses_link);
		list_del(&use->users_link);
		list_del(&use->uses_link);
		module_put(use->used);
		kfree(use);
	}
	mutex_unlock(&module_list_mutex);
}

module *find_module(const char *name)
{
	list_link *pos;
	list_for_each(pos, &modules_list) {
		module *m = container_of(pos, &module::module_link);
		if (m->state != MOD_UNFORMED && strcmp(m->name, name) == 0)
			return m;
	}
	return nullptr;
}

// --- Symbols -------------------------------------------------------------------------

bool each_symbol_section(bool (*fn)(const kernel_symbol *start, const kernel_symbol *end, module *owner,
				    void *data),
			 void *data)
{
	if (fn(ksymtab_start, ksymtab_end, nullptr, data) || fn(ksymtab_gpl_start, ksymtab_gpl_end, nullptr, data) ||
	    fn(ksymtab_gpl_future_start, ksymtab_gpl_future_end, nullptr, data))
		return true;
	list_link *pos;
	list_for_each(pos, &modules_list) {
		module *m = container_of(pos, &module::module_link);
		if (m->state == MOD_UNFORMED)
			continue;
		if (fn(m->export_table, m->export_table + m->export_count, m, data) ||
		    fn(m->gpl_export_table, m->gpl_export_table + m->gpl_export_count, m, data) ||
		    fn(m->future_export_table, m->future_export_table + m->future_export_count, m, data))
			return true;
	}
	return false;
}

namespace {

struct symbol_search {
	const char *name;
	const kernel_symbol *found;
	module *owner;
};

int symbol_compare(const void *key, const void *element)
{
	return strcmp(static_cast<const char *>(key), static_cast<const kernel_symbol *>(element)->name);
}

bool find_in_table(const kernel_symbol *start, const kernel_symbol *end, module *owner, void *data)
{
	auto *s = static_cast<symbol_search *>(data);
	if (start == end)
		return false;
	const void *hit = bsearch(s->name, start, static_cast<size_t>(end - start), sizeof(kernel_symbol),
				  symbol_compare);
	if (!hit)
		return false;
	s->found = static_cast<const kernel_symbol *>(hit);
	s->owner = owner;
	return true;
}

}  // namespace

const kernel_symbol *find_symbol(const char *name, module **owner, const unsigned long **crc)
{
	symbol_search s = {name, nullptr, nullptr};
	if (!each_symbol_section(find_in_table, &s))
		return nullptr;
	if (owner)
		*owner = s.owner;
	if (crc)
		*crc = nullptr;
	return s.found;
}

void *__symbol_get(const char *name)
{
	module *owner = nullptr;
	const kernel_symbol *sym = find_symbol(name, &owner, nullptr);
	if (!sym || (owner && owner->state == MOD_COMING) || !try_module_get(owner))
		return nullptr;
	return reinterpret_cast<void *>(sym->value);
}

void __symbol_put(const char *name)
{
	module *owner = nullptr;
	// A name that is not exported is the caller's fault: nothing to put.
	if (find_symbol(name, &owner, nullptr))
		module_put(owner);
}

void symbol_put_addr(void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (kernel_core_text_check(a))
		return;
	module_put(__module_text_address(a));
}

// --- Address lookups ---------------------------------------------------------------

namespace {

bool in_area(unsigned long addr, const void *area, u32 size)
{
	unsigned long start = reinterpret_cast<unsigned long>(area);
	return area && addr >= start && addr - start < size;
}

}  // namespace

module *__module_address(unsigned long addr)
{
	if (addr < module_area_min || addr > module_area_max)
		return nullptr;
	list_link *pos;
	list_for_each(pos, &modules_list) {
		module *m = container_of(pos, &module::module_link);
		if (m->state == MOD_UNFORMED)
			continue;
		if (in_area(addr, m->init_area, m->init_bytes) || in_area(addr, m->core_area, m->core_bytes))
			return m;
	}
	return nullptr;
}

module *__module_text_address(unsigned long addr)
{
	module *m = __module_address(addr);
	if (m && !in_area(addr, m->init_area, m->init_text_bytes) && !in_area(addr, m->core_area, m->core_text_bytes))
		return nullptr;
	return m;
}

bool module_address_is_text(unsigned long addr) { return __module_text_address(addr) != nullptr; }

const exception_table_entry *module_extable_find(unsigned long addr)
{
	list_link *pos;
	list_for_each(pos, &modules_list) {
		module *m = container_of(pos, &module::module_link);
		if (m->state == MOD_UNFORMED || !m->fixup_count)
			continue;
		const exception_table_entry *e =
			exception_table_bsearch(m->fixup_table, m->fixup_table + m->fixup_count - 1, addr);
		if (e)
			return e;
	}
	return nullptr;
}

// --- Information strings ------------------------------------------------------------

namespace {

// The value of tag in ".modinfo", or null.
const char *modinfo_value(const module_load_info *info, const char *tag)
{
	if (!info->infoindex)
		return nullptr;
	const elf32_section_header &s = info->sechdrs[info->infoindex];
	const char *p = reinterpret_cast<const char *>(s.sh_addr);
	const char *end = p + s.sh_size;
	size_t taglen = strlen(tag);
	// The section ends with a terminator (checked with the object).
	while (p < end) {
		if (strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
			return p + taglen + 1;
		p += strlen(p) + 1;
	}
	return nullptr;
}

}  // namespace

int module_info_setup(module *mod, const module_load_info *info)
{
	const char *v = modinfo_value(info, "version");
	const char *sv = modinfo_value(info, "srcversion");
	mod->version_text = v ? kstrdup(v, GFP_KERNEL) : nullptr;
	mod->srcversion_text = sv ? kstrdup(sv, GFP_KERNEL) : nullptr;
	return 0;
}

void module_info_free(module *mod)
{
	kfree(mod->version_text);
	kfree(mod->srcversion_text);
	mod->version_text = mod->srcversion_text = nullptr;
}

// --- /proc/modules and the crash report ------------------------------------------------

namespace {

void *modules_start(seq_file *m, loff_t *pos)
{
	(void)m;
	mutex_lock(&module_list_mutex);
	return seq_list_start(&modules_list, *pos);
}

void *modules_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &modules_list, pos); }

void modules_stop(seq_file *, void *) { mutex_unlock(&module_list_mutex); }

int modules_show(seq_file *m, void *v)
{
	module *mod = container_of(static_cast<list_link *>(v), &module::module_link);
	if (mod->state == MOD_UNFORMED)
		return 0;
	seq_printf(m, "%s %u", mod->name, mod->init_bytes + mod->core_bytes);
	seq_printf(m, " %i ", module_refcount(mod));
	bool printed = false;
	list_link *pos;
	list_for_each(pos, &mod->users_list) {
		seq_printf(m, "%s,", container_of(pos, &module_use::users_link)->user->name);
		printed = true;
	}
	if (mod->init_fn && !mod->exit_fn) {
		seq_puts(m, "[permanent],");
		printed = true;
	}
	if (!printed)
		seq_puts(m, "-");
	seq_printf(m, " %s", mod->state == MOD_GOING ? "Unloading" : mod->state == MOD_COMING ? "Loading" : "Live");
	seq_printf(m, " 0x%pK\n", mod->core_area);
	return 0;
}

const seq_iter_ops modules_seq_ops = {
	.start = modules_start,
	.stop = modules_stop,
	.next = modules_next,
	.show = modules_show,
};

int modules_open(inode_cache *, filp *file) { return seq_open(file, &modules_seq_ops); }

const file_ops proc_modules_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = modules_open,
	.release = seq_release,
};

int proc_modules_init()
{
	proc_create("modules", 0444, nullptr, &proc_modules_ops);
	return 0;
}
device_initcall(proc_modules_init);

}  // namespace

void module_print_loaded_list()
{
	printk(KERN_DEFAULT "Modules linked in:");
	list_link *pos;
	list_for_each(pos, &modules_list) {
		module *m = container_of(pos, &module::module_link);
		if (m->state == MOD_UNFORMED)
			continue;
		const char *flag = m->state == MOD_GOING ? "(-)" : m->state == MOD_COMING ? "(+)" : "";
		printk(KERN_CONT " %s%s", m->name, flag);
	}
	if (last_unloaded_name[0])
		printk(KERN_CONT " [last unloaded: %s]", last_unloaded_name);
	printk(KERN_CONT "\n");
}

}  // namespace quarn
