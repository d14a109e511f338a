// Test-only faults for the fuzzer's own test: umask(0x5a5a) stores through
// a null pointer (an oops in a system call); with FUZZ_PLANTED_HANG,
// umask(0x5a5b) sleeps for good where no signal reaches it (a hang); with
// FUZZ_PLANTED_LEAK, umask(0x5a5c) takes 128 kB of vmalloc space and
// never gives it back (a leak). Every other mask goes to the real call.
#include "sched.h"
#include "task.h"
#include "vmalloc.h"

extern "C" long __real__ZN5quarn13syscall_umaskEi(int mask);

extern "C" long __wrap__ZN5quarn13syscall_umaskEi(int mask)
{
	if (mask == 0x5a5a)
		*reinterpret_cast<volatile int *>(static_cast<uintptr_t>(0)) = 1;
#ifdef FUZZ_PLANTED_HANG
	if (mask == 0x5a5b) {
		for (;;) {
			quarn::set_current_state(quarn::TASK_UNINTERRUPTIBLE);
			quarn::schedule();
		}
	}
#endif
#ifdef FUZZ_PLANTED_LEAK
	if (mask == 0x5a5c)
		quarn::vmalloc(128 * 1024);
#endif
	return __real__ZN5quarn13syscall_umaskEi(mask);
}
