// Self-test kernel for the start-up sequence. The real start routine runs
// every step. There is no scheduler yet, so no thread is created: where
// the boot task would become the idle task it runs the init thread's body
// itself, as pid 1. Programs are "executed" by a stand-in: /sbin/init
// exists but cannot run (-8), /etc/init runs (unless the command line has
// "selftest_no_programs"), /init is in the archive but does not run (-2),
// nothing else exists.
//
// On the way the self-test supplies what is still missing for the init
// thread's path: vmalloc and the system calls above. The emulator checks the log's lines (--expect); the
// checks here look at the state the init thread leaves.
#include "../common/selftest_check.h"
#include "../common/test_console.h"
#include "errno.h"
#include "exec.h"
#include "fs.h"
#include "init.h"
#include "gfp.h"
#include "machine.h"
#include "module.h"
#include "page.h"
#include "pid.h"
#include "printk.h"
#include "slab.h"
#include "sections.h"
#include "setup.h"
#include "../../../boot/start.h"
#include "string.h"
#include "types.h"

using namespace quarn;

namespace {

using selftest::check;

int (*init_fn)(void *);

bool on_command_line(const char *word) { return strstr(saved_cmdline, word) != nullptr; }

const char *exec_argv[INIT_VECTOR_SLOTS + 1];
const char *exec_envp[INIT_VECTOR_SLOTS + 1];
int exec_count;

void copy_vector(const char **to, const char *const *from)
{
	int i = 0;
	for (; from[i] && i < INIT_VECTOR_SLOTS; i++)
		to[i] = from[i];
	to[i] = nullptr;
}

bool vector_is(const char *const *v, const char *const *expected)
{
	for (; *expected; v++, expected++)
		if (!*v || strcmp(*v, *expected) != 0)
			return false;
	return !*v;
}

}  // namespace

extern "C" {

// vmalloc is not there yet: the decoder's dictionary comes from kmalloc
// (it is small for these archives), which kvfree gives back.
void *__wrap__ZN5quarn7vmallocEm(unsigned long size) { return kmalloc(size, GFP_KERNEL); }

// No modules are loaded: %pF finds no module for an address.
module *__wrap__ZN5quarn16__module_addressEm(unsigned long) { return nullptr; }

// Releases of reserved memory, as asked for.
struct release {
	void *start, *end;
	int poison;
	const char *name;
};
release releases[4];
int release_count;

unsigned long __real__ZN5quarn18free_reserved_areaEPvS0_iPKc(void *start, void *end, int poison,
							       const char *name);
unsigned long __wrap__ZN5quarn18free_reserved_areaEPvS0_iPKc(void *start, void *end, int poison,
							       const char *name)
{
	if (release_count < 4)
		releases[release_count++] = {start, end, poison, name};
	if (totalram_pages)
		return __real__ZN5quarn18free_reserved_areaEPvS0_iPKc(start, end, poison, name);
	// The page allocator holds no pages yet: only the poison is laid.
	memset(start, poison, static_cast<size_t>(static_cast<char *>(end) - static_cast<char *>(start)));
	return 0;
}

// The consoles start here: the polled test console stands in for the
// serial driver, before the start routine's last checks can panic.
void __wrap__ZN5quarn22tty_console_early_initEv() { test_console_register(); }

long __wrap__ZN5quarn24spawn_kernel_thread_taskEPFiPvES0_m(int (*fn)(void *), void *,
							       unsigned long)
{
	static long next_pid = 1;
	if (next_pid == 1)
		init_fn = fn;
	return next_pid++;
}

int __wrap__ZN5quarn16__task_pid_nr_nsEPNS_11task_structEiPNS_13pid_namespaceE(task_struct *, int,
										pid_namespace *)
{
	return 1;  // the boot task stands in for the init thread
}

long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(user_ptr<const char> path, int)
{
	return strcmp(reinterpret_cast<const char *>(path.addr), "/init") == 0 ? 0 : -ENOENT;
}

// The record is the path itself.
pathname_record *__wrap__ZN5quarn27pathname_from_kernel_stringEPKc(const char *path)
{
	return reinterpret_cast<pathname_record *>(const_cast<char *>(path));
}

int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(
	pathname_record *name, const char *const *argv, const char *const *envp)
{
	const char *path = reinterpret_cast<const char *>(name);
	if (strcmp(path, "/sbin/init") == 0)
		return -ENOEXEC;
	if (strcmp(path, "/etc/init") != 0 || on_command_line("selftest_no_programs"))
		return -ENOENT;
	exec_count++;
	copy_vector(exec_argv, argv);
	copy_vector(exec_envp, envp);
	return 0;
}

}  // extern "C"

namespace {

int selftest_initcall_stand_in() { return 0; }

// The other subsystems' routines expect threads, timers and devices that
// do not exist here: in the table they make way for a routine that does
// nothing, so the passes still run one routine per slot. The unpacker
// keeps its own.
void keep_only_start_up_initcalls()
{
	for (initcall_t *fn = initcall_start; fn < initcall_end; fn++)
		if (*fn != initramfs_populate_rootfs)
			*fn = selftest_initcall_stand_in;
}

}  // namespace

extern "C" {

// Where the boot task becomes the idle task.
[[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv()
{
	check(init_fn == init_thread_main, "the first thread runs init_thread_main", 1, 0);
	keep_only_start_up_initcalls();
	int ret = init_fn(nullptr);
	check(ret == 0, "init_thread_main executed a program", 0, ret);
	check(exec_count == 1, "one program executed", 1, exec_count);

	static const char *const argv[] = {"/etc/init", "single", "x=1", nullptr};
	static const char *const envp[] = {"HOME=/", "TERM=quarn", "FOO=baz", nullptr};
	check(vector_is(exec_argv, argv), "argv: /etc/init single x=1", 1, 0);
	check(vector_is(exec_envp, envp), "envp: HOME=/ TERM=quarn FOO=baz", 1, 0);
	check(system_state == SYSTEM_RUNNING, "system_state is running", SYSTEM_RUNNING,
	      system_state);

	const release *boot_only = nullptr;
	for (int i = 0; i < release_count; i++)
		if (releases[i].name && strcmp(releases[i].name, "unused kernel") == 0)
			boot_only = &releases[i];
	check(boot_only, "the boot-only region is released as \"unused kernel\"", 1, 0);
	if (boot_only) {
		check(boot_only->start == boot_only_start, "from the boot-only start",
		      reinterpret_cast<long>(boot_only_start), reinterpret_cast<long>(boot_only->start));
		check(boot_only->end == zero_area_start, "up to the zero area",
		      reinterpret_cast<long>(zero_area_start), reinterpret_cast<long>(boot_only->end));
		check(boot_only->poison == 0xCC, "poisoned with 0xCC", 0xCC, boot_only->poison);
	}

	// The boot-only region went back to the page allocator poisoned.
	long not_poisoned = 0;
	for (const char *p = boot_only_start; p < zero_area_start; p++)
		if (static_cast<u8>(*p) != 0xCC)
			not_poisoned++;
	check(not_poisoned == 0, "boot-only bytes read 0xCC", 0, not_poisoned);
	check(zero_area_start - boot_only_start >= 4096, "the region is at least a page", 4096,
	      zero_area_start - boot_only_start);

	selftest::print_summary();
	mips_machine_restart(nullptr);
}

}  // extern "C"
