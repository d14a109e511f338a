// Test-only program start for the user-mode task tests, until programs
// can be executed: the init thread runs the whole start routine, and its
// exec of "/init" (wrapped here) loads the program linked into the kernel
// into a fresh address space through the address-space calls, points the
// register frame at it and returns 0, so that the init thread goes on to
// user mode as pid 1.
//
// The archive is not unpacked into a root file system yet: "/init" is
// taken to exist, and the program's standard output and error go to the
// serial line directly; descriptors 0 to 2 hold the root directory so that
// the program's own files start at 3.
//
// The page lock and dirty marks come from page_cache_standins.cpp.
//
// The vDSO page is mapped as exec maps it, so that signal handlers return
// through its trampolines.
#include "err.h"
#include "exec.h"
#include "exit.h"
#include "mm.h"
#include "mm_types.h"
#include "mmap_layout.h"
#include "mmu_context.h"
#include "page.h"
#include "printk.h"
#include "process.h"
#include "sched.h"
#include "signal.h"
#include "string.h"
#include "task.h"
#include "task_work.h"
#include "irqflags.h"
#include "thread_info.h"
#include "uaccess.h"
#include "vfs.h"

extern "C" {
extern const quarn::u8 user_elf_start[], user_elf_end[];
int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(
	quarn::pathname_record *name, const char *const *argv, const char *const *envp);
int __real__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(
	quarn::pathname_record *name, const char *const *argv, const char *const *envp);
long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(quarn::user_ptr<const char> path, int mode);

long __real__ZN5quarn13syscall_writeEjNS_8user_ptrIKcEEj(unsigned int fd, quarn::user_ptr<const char> buf,
							 quarn::size_t count);
long __wrap__ZN5quarn13syscall_writeEjNS_8user_ptrIKcEEj(unsigned int fd, quarn::user_ptr<const char> buf,
							 quarn::size_t count);
}

namespace {

using namespace quarn;

constexpr unsigned long STACK_TOP = 0x7FFF0000;
constexpr unsigned long STACK_SIZE = 48 * 1024;  // with the bench program: a 64 KiB space
constexpr unsigned long PROT_RWX = 7;
constexpr unsigned long MAP_FIXED_PRIVATE_ANON = 0x10 | 0x02 | 0x800;

u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 rd16(const u8 *p) { return p[0] | p[1] << 8; }

bool map_anonymous(unsigned long start, unsigned long end)
{
	unsigned long addr = vm_mmap(nullptr, start, end - start, PROT_RWX, MAP_FIXED_PRIVATE_ANON, 0);
	return addr == start;
}

bool put_word(unsigned long addr, u32 value)
{
	return copy_to_user(user_ptr<void>(addr), &value, sizeof(value)) == 0;
}

// argc, argv, envp and an empty auxiliary vector below STACK_TOP.
unsigned long build_stack(const char *const *argv, const char *const *envp)
{
	unsigned long strings = STACK_TOP - 1024;
	unsigned long at = strings;
	u32 words[32];
	unsigned int n = 0, argc = 0;
	words[n++] = 0;
	for (; argv && argv[argc] && n < 12; argc++) {
		size_t len = strlen(argv[argc]) + 1;
		copy_to_user(user_ptr<void>(at), argv[argc], len);
		words[n++] = static_cast<u32>(at);
		at += len;
	}
	words[0] = argc;
	words[n++] = 0;
	for (unsigned int i = 0; envp && envp[i] && n < 24; i++) {
		size_t len = strlen(envp[i]) + 1;
		copy_to_user(user_ptr<void>(at), envp[i], len);
		words[n++] = static_cast<u32>(at);
		at += len;
	}
	words[n++] = 0;
	words[n++] = 0;  // AT_NULL
	words[n++] = 0;
	unsigned long sp = STACK_TOP - 2048;
	for (unsigned int i = 0; i < n; i++)
		put_word(sp + 4 * i, words[i]);
	return sp;
}

// Descriptors 0, 1 and 2 hold the root directory while no console is
// open, so that the program's own files (pipes) never take them: writes
// to 1 and 2 go to the serial line whatever the descriptor holds.
void hold_standard_descriptors()
{
	for (;;) {
		filp *root = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
		if (IS_ERR(root))
			return;
		int fd = get_unused_fd_flags(0);
		if (fd < 0 || fd > 2) {
			if (fd >= 0)
				put_unused_fd(static_cast<unsigned int>(fd));
			fput(root);
			return;
		}
		fd_install(static_cast<unsigned int>(fd), root);
	}
}

}  // namespace

int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(pathname_record *name,
									  const char *const *argv,
									  const char *const *envp)
{
	task_struct *task = get_current();
	// Only the init thread's exec starts the program; the helpers' execs
	// (hotplug, module requests) go their ordinary way.
	if (task->pid != 1)
		return __real__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(name, argv, envp);
	if (!IS_ERR_OR_NULL(name))
		pathname_put(name);

	mm_struct *mm = mm_allocate_initialised();
	if (!mm)
		return -ENOMEM;
	mm_struct *borrowed = task->active_mm;
	task->mm = mm;
	task->active_mm = mm;
	mips_switch_mm(borrowed, mm);
	if (borrowed)
		mmdrop(borrowed);
	task->flags &= ~PF_KTHREAD;
	mips_choose_mmap_layout(mm);

	const u8 *elf = user_elf_start;
	u32 phoff = rd32(elf + 28), phentsize = rd16(elf + 42), phnum = rd16(elf + 44);
	// One anonymous area over all segments (they share pages), then their
	// contents.
	unsigned long low = ~0UL, brk = 0;
	for (u32 i = 0; i < phnum; i++) {
		const u8 *ph = elf + phoff + i * phentsize;
		if (rd32(ph) != 1)  // PT_LOAD
			continue;
		u32 vaddr = rd32(ph + 8), memsz = rd32(ph + 20);
		if ((vaddr & PAGE_MASK) < low)
			low = vaddr & PAGE_MASK;
		if (((vaddr + memsz + PAGE_SIZE - 1) & PAGE_MASK) > brk)
			brk = (vaddr + memsz + PAGE_SIZE - 1) & PAGE_MASK;
	}
	if (!map_anonymous(low, brk))
		return -ENOEXEC;
	for (u32 i = 0; i < phnum; i++) {
		const u8 *ph = elf + phoff + i * phentsize;
		if (rd32(ph) != 1)
			continue;
		u32 offset = rd32(ph + 4), vaddr = rd32(ph + 8), filesz = rd32(ph + 16);
		if (copy_to_user(user_ptr<void>(vaddr), elf + offset, filesz))
			return -ENOEXEC;
	}
	mm->heap_start = mm->heap_end = brk;
	if (!map_anonymous(STACK_TOP - STACK_SIZE, STACK_TOP))
		return -ENOMEM;
	unsigned long sp = build_stack(argv, envp);
	int err = mips_map_vdso_pages(false);
	if (err)
		return err;

	hold_standard_descriptors();
	set_addr_limit(USER_ADDR_LIMIT);
	mips_start_user_thread(task_stack_frame(task->stack), rd32(elf + 24), sp);
	return 0;
}

long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(user_ptr<const char>, int) { return 0; }

long __wrap__ZN5quarn13syscall_writeEjNS_8user_ptrIKcEEj(unsigned int fd, user_ptr<const char> buf, size_t count)
{
	if (fd != 1 && fd != 2)
		return __real__ZN5quarn13syscall_writeEjNS_8user_ptrIKcEEj(fd, buf, count);
	volatile u32 *uart = reinterpret_cast<volatile u32 *>(0xB8058000);
	for (size_t i = 0; i < count; i++) {
		char c;
		if (copy_from_user(&c, buf + static_cast<ptrdiff_t>(i), 1))
			return -EFAULT;
		while (!(uart[5] & 0x20))
			;
		uart[0] = static_cast<u8>(c);
	}
	return static_cast<long>(count);
}
