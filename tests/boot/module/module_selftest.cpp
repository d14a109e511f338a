// Loadable modules after the real start-up: the init thread has run the
// initcalls; the test takes over where the root would be mounted, mounts
// proc and sysfs, and drives init_module, finit_module and delete_module
// with the module files embedded in this kernel.
#include "../common/capture_console.h"
#include "../common/selftest_check.h"
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "file.h"
#include "fs.h"
#include "module.h"
#include "notifier.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "vsprintf.h"

extern "C" {
[[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();

#define MODULE_FILE(name) extern const char module_file_##name[], module_file_##name##_end[];
MODULE_FILE(testmod)
MODULE_FILE(usermod)
MODULE_FILE(user2mod)
MODULE_FILE(permmod)
MODULE_FILE(suspmod)
MODULE_FILE(failmod)
MODULE_FILE(bigmod)
MODULE_FILE(testmod_truncated)
MODULE_FILE(testmod_machine)
MODULE_FILE(testmod_rela)
MODULE_FILE(testmod_common)
MODULE_FILE(testmod_unknown)
MODULE_FILE(testmod_shstrndx)
MODULE_FILE(testmod_strlink)
MODULE_FILE(testmod_shndx)
MODULE_FILE(testmod_stname)
MODULE_FILE(testmod_shname)
MODULE_FILE(testmod_relsym)
}

namespace {

using namespace quarn;

using selftest::check;
using selftest::check_eq;

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

[[noreturn]] void finish()
{
	selftest::print_summary();
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

void check_text(const char *expected, const char *actual, const char *name)
{
	check(!strcmp(expected, actual), name, 0, 0);
	if (strcmp(expected, actual))
		printk("  expected \"%s\" got \"%s\"\n", expected, actual);
}

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

// --- The kernel log, as the consoles see it ----------------------------------------

void log_reset() { captured_reset(); }

void check_logged(const char *text, const char *name)
{
	check(captured_has(text), name, 1, 0);
	if (!captured_has(text))
		printk("  \"%s\" not logged\n", text);
}

// --- Files ------------------------------------------------------------------------

// The whole file into buf (terminated); its length or an error.
long read_file(const char *path, char *buf, size_t size)
{
	long fd = syscall_open(uptr(path), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		long n = syscall_read(static_cast<unsigned int>(fd), uptr(buf + total), size - 1 - static_cast<size_t>(total));
		if (n <= 0)
			break;
		total += n;
	}
	buf[total] = 0;
	sys_close(static_cast<unsigned int>(fd));
	return total;
}

bool exists(const char *path)
{
	stat64_o32 st;
	return syscall_lstat64(uptr(path), uptr(&st)) == 0;
}

// The line of /proc/modules that starts with name, or "".
const char *modules_line(const char *name, char *out, size_t len)
{
	static char buf[4096];
	out[0] = 0;
	if (read_file("/proc/modules", buf, sizeof(buf)) < 0)
		return out;
	size_t n = strlen(name);
	for (char *p = buf; *p;) {
		char *nl = strchr(p, '\n');
		size_t l = nl ? static_cast<size_t>(nl - p) : strlen(p);
		if (!strncmp(p, name, n) && p[n] == ' ' && l < len) {
			memcpy(out, p, l);
			out[l] = 0;
			return out;
		}
		p += l + (nl ? 1 : 0);
	}
	return out;
}

long load(const char *start, const char *end, const char *args = "")
{
	return syscall_init_module(uptr(const_cast<char *>(start)), static_cast<unsigned long>(end - start),
				   uptr(args));
}

#define LOAD(name, ...) load(module_file_##name, module_file_##name##_end, ##__VA_ARGS__)

long unload(const char *name) { return syscall_delete_module(uptr(name), 0); }

module *module_named(const char *name)
{
	mutex_lock(&module_list_mutex);
	module *m = find_module(name);
	mutex_unlock(&module_list_mutex);
	return m;
}

// --- Refused objects ------------------------------------------------------------------

void test_refused()
{
	check_eq(-ENOEXEC, syscall_init_module(uptr(const_cast<char *>(module_file_testmod)), 51, uptr("")),
		 "51 bytes");
	log_reset();
	check_eq(-ENOEXEC, LOAD(testmod_truncated), "last section one byte past the end");
	char text[64];
	snprintf(text, sizeof(text), "Module len %lu truncated",
		 static_cast<unsigned long>(module_file_testmod_truncated_end - module_file_testmod_truncated));
	check_logged(text, "the truncation is reported");

	struct {
		const char *start, *end;
		long expected;
		const char *protects;
	} cases[] = {
		{module_file_testmod_machine, module_file_testmod_machine_end, -ENOEXEC, "wrong machine"},
		{module_file_testmod_rela, module_file_testmod_rela_end, -ENOEXEC, "a RELA section"},
		{module_file_testmod_common, module_file_testmod_common_end, -ENOEXEC, "a common symbol"},
		{module_file_testmod_unknown, module_file_testmod_unknown_end, -ENOENT, "an unknown symbol"},
		{module_file_testmod_shstrndx, module_file_testmod_shstrndx_end, -ENOEXEC, "section names past the table"},
		{module_file_testmod_strlink, module_file_testmod_strlink_end, -ENOEXEC, "string-table link past the table"},
		{module_file_testmod_shndx, module_file_testmod_shndx_end, -ENOEXEC, "symbol section past the table"},
		{module_file_testmod_stname, module_file_testmod_stname_end, -ENOEXEC, "symbol name past its strings"},
		{module_file_testmod_shname, module_file_testmod_shname_end, -ENOEXEC, "section name past the names"},
		{module_file_testmod_relsym, module_file_testmod_relsym_end, -ENOEXEC, "relocation symbol past the table"},
	};
	for (const auto &c : cases)
		check_eq(c.expected, load(c.start, c.end), c.protects);
	check_logged("please compile with -fno-common", "the common symbol is reported");
	check_logged("Unknown symbol", "the unknown symbol is reported");
	char line[160];
	check_text("", modules_line("testmod", line, sizeof(line)), "no refused object is listed");
	check(!exists("/sys/module/testmod"), "nor has a directory", 1, 0);

	// Without CAP_SYS_MODULE.
	cred_jar *user = prepare_creds();
	user->uid = user->euid = user->fsuid = 1000;
	user->cap_effective = {};
	const cred_jar *old = override_creds(user);
	check_eq(-EPERM, LOAD(testmod), "unprivileged init_module");
	check_eq(-EPERM, syscall_finit_module(0, uptr(""), 0), "unprivileged finit_module");
	check_eq(-EPERM, unload("testmod"), "unprivileged delete_module");
	revert_creds(old);
	put_cred(user);

	// With modules disabled ("nomodule", kernel/modules_disabled).
	modules_disabled = 1;
	check_eq(-EPERM, LOAD(testmod), "init_module with modules disabled");
	check_eq(-EPERM, unload("testmod"), "delete_module with modules disabled");
	modules_disabled = 0;
}

// --- Loading, the files, unloading ----------------------------------------------------

// Prints the crash-report list while a module is coming, as an oops in
// its initialisation would.
int print_list_when_coming(notifier_entry *, unsigned long action, void *)
{
	if (action == MOD_COMING)
		module_print_loaded_list();
	return NOTIFY_DONE;
}

notifier_entry coming_notifier = {print_list_when_coming, nullptr, 0};

void test_load_and_files()
{
	log_reset();
	check_eq(0, register_module_notifier(&coming_notifier), "a module notifier");
	check_eq(0, LOAD(testmod, "a=1 -- b=2"), "load testmod");
	unregister_module_notifier(&coming_notifier);
	check_logged("Modules linked in: testmod(+)", "a loading module is flagged");
	check_logged("testmod: parameters 'b=2' after `--' ignored", "text after -- is reported");
	check_logged("testmod: init a=1 b=0", "a set, b not");
	module *m = module_named("testmod");
	check(m != nullptr, "testmod is listed", 1, 0);
	if (!m)
		return;
	check_eq(-EEXIST, LOAD(testmod), "a second load of a live name");

	char expected[160], line[160];
	snprintf(expected, sizeof(expected), "testmod %u 0 - Live 0x%pK", m->core_bytes + m->init_bytes,
		 m->core_area);
	check_text(expected, modules_line("testmod", line, sizeof(line)), "/proc/modules line");
	check_eq(0, m->init_bytes, "the init area is gone");

	char buf[256];
	struct {
		const char *file, *text;
	} files[] = {
		{"/sys/module/testmod/initstate", "live\n"},
		{"/sys/module/testmod/refcnt", "0\n"},
		{"/sys/module/testmod/taint", "\n"},
		{"/sys/module/testmod/initsize", "0\n"},
		{"/sys/module/testmod/version", "1.0\n"},
		{"/sys/module/testmod/srcversion", "A1B2C3\n"},
		{"/sys/module/testmod/parameters/a", "1\n"},
	};
	for (const auto &f : files) {
		read_file(f.file, buf, sizeof(buf));
		check_text(f.text, buf, f.file);
	}
	snprintf(expected, sizeof(expected), "%u\n", m->core_bytes);
	read_file("/sys/module/testmod/coresize", buf, sizeof(buf));
	check_text(expected, buf, "coresize");
	check(exists("/sys/module/testmod/holders"), "a holders directory", 1, 0);

	// The uevent file takes every write whole; only an action name
	// sends an event.
	long fd = syscall_open(uptr("/sys/module/testmod/uevent"), O_WRONLY, 0);
	check(fd >= 0, "open uevent", 0, fd);
	check_eq(8, syscall_write(static_cast<unsigned int>(fd), uptr("nonsense"), 8), "a word that is no action");
	check_eq(6, syscall_write(static_cast<unsigned int>(fd), uptr("change"), 6), "an action");
	sys_close(static_cast<unsigned int>(fd));

	// Two users, most recent first; each holds a reference.
	check_eq(0, LOAD(usermod), "load usermod");
	check_eq(0, LOAD(user2mod), "load user2mod");
	snprintf(expected, sizeof(expected), "testmod %u 2 user2mod,usermod, Live 0x%pK", m->core_bytes, m->core_area);
	check_text(expected, modules_line("testmod", line, sizeof(line)), "users listed");
	check(exists("/sys/module/testmod/holders/usermod"), "holder link of usermod", 1, 0);
	check(exists("/sys/module/testmod/holders/user2mod"), "holder link of user2mod", 1, 0);
	check_eq(-EAGAIN, unload("testmod"), "unloading a used module");
	check_eq(-ENOENT, unload("nosuchmod"), "unloading an unknown name");

	// Crash reports list the modules.
	log_reset();
	module_print_loaded_list();
	check_logged("Modules linked in: user2mod usermod testmod", "the crash-report list");

	check_eq(0, unload("user2mod"), "unload user2mod");
	check_eq(0, unload("usermod"), "unload usermod");
	check(!exists("/sys/module/testmod/holders/usermod"), "its holder link goes", 1, 0);
	check_eq(0, unload("testmod"), "unload testmod");
	check_text("", modules_line("testmod", line, sizeof(line)), "testmod is gone");
	check(!exists("/sys/module/testmod"), "and its directory", 1, 0);
	log_reset();
	module_print_loaded_list();
	check_logged("[last unloaded: testmod]", "the last unloaded name");
}

void test_init_results()
{
	char line[160], expected[160];
	check_eq(0, LOAD(permmod), "load permmod");
	module *m = module_named("permmod");
	if (m) {
		snprintf(expected, sizeof(expected), "permmod %u 0 [permanent], Live 0x%pK", m->core_bytes, m->core_area);
		check_text(expected, modules_line("permmod", line, sizeof(line)), "[permanent],");
	}
	check_eq(-EBUSY, unload("permmod"), "init without exit cannot be unloaded");

	log_reset();
	check_eq(0, LOAD(suspmod), "an init returning 1 loads");
	check_logged("do_init_module: 'suspmod'->init suspiciously returned 1, it should follow 0/-E convention",
		     "the suspicious result is reported");
	check_logged("do_init_module: loading module anyway...", "and that it loads anyway");
	check(module_named("suspmod") != nullptr, "suspmod is listed", 1, 0);
	check_eq(0, unload("suspmod"), "unload suspmod");

	check_eq(-19, LOAD(failmod), "a failing init");
	check_text("", modules_line("failmod", line, sizeof(line)), "a failed load is not listed");
	check(!exists("/sys/module/failmod"), "nor has a directory", 1, 0);
}

void test_finit()
{
	check_eq(0, syscall_mkdir(uptr("/tmp"), 0755), "a directory for module files");
	long fd = syscall_open(uptr("/tmp/bigmod.ko"), O_CREAT | O_RDWR, 0644);
	check(fd >= 0, "create bigmod.ko", 0, fd);
	long len = module_file_bigmod_end - module_file_bigmod;
	check_eq(len, syscall_write(static_cast<unsigned int>(fd), uptr(module_file_bigmod), static_cast<size_t>(len)),
		 "write it");
	check_eq(-EINVAL, syscall_finit_module(static_cast<int>(fd), uptr(""), 4), "finit_module flags 4");
	check_eq(0, syscall_finit_module(static_cast<int>(fd), uptr(""), 0), "finit_module of a file");
	check(module_named("bigmod") != nullptr, "bigmod is listed", 1, 0);
	check_eq(0, unload("bigmod"), "unload bigmod");
	sys_close(static_cast<unsigned int>(fd));

	long empty = syscall_open(uptr("/tmp/empty.ko"), O_CREAT | O_RDWR, 0644);
	check_eq(-EINVAL, syscall_finit_module(static_cast<int>(empty), uptr(""), 0), "an empty file");
	sys_close(static_cast<unsigned int>(empty));
	check_eq(-ENOEXEC, syscall_finit_module(77, uptr(""), 0), "no file behind the descriptor");
}

}  // namespace

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	capture_console_register();
	captured_reset();
	syscall_mkdir(uptr("/proc"), 0755);
	syscall_mkdir(uptr("/sys"), 0755);
	check_eq(0, syscall_mount(uptr("proc"), uptr("/proc"), uptr("proc"), 0, user_ptr<const void>()), "mount proc");
	check_eq(0, syscall_mount(uptr("sysfs"), uptr("/sys"), uptr("sysfs"), 0, user_ptr<const void>()), "mount sysfs");
	test_refused();
	test_load_and_files();
	test_init_results();
	test_finit();
	finish();
}
