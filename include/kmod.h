// User-mode helpers: running a user program from the kernel (the module
// loader, the hotplug helper, orderly shutdown), and asking user space to
// load a module by name.
#pragma once

#include "gfp.h"
#include "types.h"
#include "uaccess.h"
#include "workqueue.h"

namespace quarn {

struct completion;
struct cred_jar;

// How long call_usermodehelper_exec waits: not at all, until the program
// has been started (or failed to), until it has exited; UMH_KILLABLE may
// be added to the last two.
constexpr int UMH_NO_WAIT = 0;
constexpr int UMH_WAIT_EXEC = 1;
constexpr int UMH_WAIT_PROC = 2;
constexpr int UMH_KILLABLE = 4;

struct usermodehelper_request {
	work_struct work;
	completion *complete;	// the waiter's, or null when nobody waits
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;		// exit status or error
	int (*init)(usermodehelper_request *info, cred_jar *new_cred);
	void (*cleanup)(usermodehelper_request *info);
	void *data;
};

// A request, or null when memory is short.
usermodehelper_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
						  int (*init)(usermodehelper_request *info, cred_jar *new_cred),
						  void (*cleanup)(usermodehelper_request *info), void *data);
// Runs the request and consumes it: 0, the program's result, or an error
// (-EBUSY while helpers are disabled).
int call_usermodehelper_exec(usermodehelper_request *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// With wait set, returns once the started loader program has finished:
// 0, the loader's result, or a negative error.
int __request_module(bool wait, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define request_module(...) ::quarn::__request_module(true, __VA_ARGS__)
#define request_module_nowait(...) ::quarn::__request_module(false, __VA_ARGS__)

// "/sbin/modprobe" unless changed through /proc/sys/kernel/modprobe; empty
// switches module requests off.
constexpr size_t MODPROBE_PATH_LEN = 256;
extern char modprobe_program_path[MODPROBE_PATH_LEN];

// Helper levels: enabled, freezing, disabled (at boot until the init
// thread enables them).
constexpr int UMH_ENABLED = 0;
constexpr int UMH_FREEZING = 1;
constexpr int UMH_DISABLED = 2;

// Init thread: creates the "khelper" workqueue.
void usermodehelper_create_workqueue();
void usermodehelper_set_disable_level(int level);
// 0, -EINVAL for level 0, -EAGAIN when running helpers did not finish in
// 5 seconds (helpers are then enabled again).
int usermodehelper_disable_and_drain(int level);
inline int usermodehelper_disable() { return usermodehelper_disable_and_drain(UMH_DISABLED); }
// Sections that need helpers: 0 or -EAGAIN; ticks left, 0 on timeout or
// -EINVAL.
int usermodehelper_read_trylock();
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();

// The capability limits of helpers, /proc/sys/kernel/usermodehelper.
struct sysctl_table_entry;
int usermodehelper_cap_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			      loff_t *ppos);

}  // namespace quarn
