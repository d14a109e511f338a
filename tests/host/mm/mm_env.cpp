#include "mm_env.h"

#include "../kernel_errno.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "irqflags.h"
#include "memblock.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "uaccess.h"
#include "vsprintf.h"

namespace quarn {
uintptr_t direct_map_base;
}

namespace {

bool irqs_off;
quarn::alloc_task_state task_state;
unsigned char *ram;
bool booted;

}  // namespace

namespace mm_env {

unsigned long fake_jiffies = 1000;

std::string &log()
{
	static std::string text;
	return text;
}
void clear_log() { log().clear(); }
bool logged(const std::string &text) { return log().find(text) != std::string::npos; }
void set_task_state(const quarn::alloc_task_state &state) { task_state = state; }
void *phys(unsigned long addr) { return ram + addr; }

void boot(const board &b)
{
	using namespace quarn;
	// Globals start from their static values once per process: ctest runs
	// every test in a process of its own.
	if (booted) {
		std::fprintf(stderr, "mm_env::boot: one boot per process (run the tests through ctest)\n");
		std::abort();
	}
	booted = true;
	ram = static_cast<unsigned char *>(std::aligned_alloc(PAGE_SIZE, b.ram_bytes));
	std::memset(ram, 0x5a, b.ram_bytes);
	direct_map_base = reinterpret_cast<uintptr_t>(ram);
	unsigned long pages = b.ram_bytes >> PAGE_SHIFT;
	unsigned long reserved_end = b.reserved_bytes >> PAGE_SHIFT;
	memblock_add_memory_on_node(0, b.ram_bytes, 0);
	max_low_pfn = max_pfn = pages;
	unsigned long mapsize = bootmem_node_init(0, reserved_end, 0, pages);
	bootmem_release_range(reserved_end << PAGE_SHIFT, b.ram_bytes - (reserved_end << PAGE_SHIFT));
	bootmem_reserve_range(reserved_end << PAGE_SHIFT, mapsize, BOOTMEM_DEFAULT);
	unsigned long max_zone_pfn[MAX_NR_ZONES] = {pages, 0};
	zones_init_from_pfn_limits(max_zone_pfn);
	zonelists_rebuild_and_report();
	if (!b.stop_before_handover)
		bootmem_release_all_free_pages();
}

void boot() { boot(board{}); }

}  // namespace mm_env

namespace quarn {

volatile unsigned long jiffies;

int vprintk(const char *fmt, va_list args)
{
	char text[2048];
	int len = vscnprintf(text, sizeof(text), fmt, args);
	// A continuation joins the line before it, as on the console.
	const char *start = text;
	if (len >= 2 && text[0] == '\001' && text[1] == 'c')
		start += 2;
	mm_env::log().append(start, static_cast<size_t>(len - (start - text)));
	return len;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int len = vprintk(fmt, args);
	va_end(args);
	return len;
}

void panic(const char *fmt, ...)
{
	char text[1024];
	va_list args;
	va_start(args, fmt);
	vscnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	throw mm_env::panic_error{text};
}

unsigned long arch_local_irq_save()
{
	unsigned long was = irqs_off;
	irqs_off = true;
	return was;
}
void arch_local_irq_restore(unsigned long flags) { irqs_off = flags != 0; }
void arch_local_irq_disable() { irqs_off = true; }
void arch_local_irq_enable() { irqs_off = false; }
bool arch_irqs_disabled() { return irqs_off; }

alloc_task_state alloc_task_state_get() { return task_state; }
const char *current_task_comm() { return "mm_tests"; }
unsigned long mm_jiffies() { return mm_env::fake_jiffies; }
void mm_dump_stack() { printk("Call Trace: (host)\n"); }
void mm_print_modules() {}
void mm_taint_bad_page() {}
unsigned long bdev_count_cached_pages() { return 0; }

kernel_image_sizes kernel_image_sizes_get() { return {600 << 10, 100 << 10, 200 << 10, 120 << 10, 80 << 10}; }

}  // namespace quarn

// Until the slab allocator is linked in, kmalloc comes from the host.
namespace quarn {
__attribute__((weak)) void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = std::malloc(size ? size : 1);
	if (p && (flags & GFP_ZERO))
		std::memset(p, 0, size);
	return p;
}
__attribute__((weak)) void kfree(const void *block)
{
	if (reinterpret_cast<uintptr_t>(block) > 16)
		std::free(const_cast<void *>(block));
}
__attribute__((weak)) void *vmalloc(unsigned long size) { return __kmalloc(size, 0); }
}  // namespace quarn

// The library's other neighbours, as far as the tests reach them.
namespace quarn {
__attribute__((weak)) char *kstrndup(const char *text, size_t max, gfp_t flags)
{
	size_t len = strnlen(text, max);
	char *p = static_cast<char *>(__kmalloc(len + 1, flags));
	if (p) {
		std::memcpy(p, text, len);
		p[len] = 0;
	}
	return p;
}
__attribute__((weak)) unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	std::memcpy(to, reinterpret_cast<const void *>(from.addr), n);
	return 0;
}
__attribute__((weak)) task_struct *get_current() { return nullptr; }
}  // namespace quarn
