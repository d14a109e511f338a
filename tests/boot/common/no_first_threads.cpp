// For self-test kernels that take over where the boot task becomes the
// idle task: the start routine creates no threads, so the test runs right
// after the start routine, before the init thread's initcalls (which call
// services that are not all linked into every kernel yet). Link with
// -Wl,--wrap=_ZN5quarn24spawn_kernel_thread_taskEPFiPvES0_m.
#include "errno.h"

extern "C" long __wrap__ZN5quarn24spawn_kernel_thread_taskEPFiPvES0_m(int (*)(void *), void *, unsigned long)
{
	return -quarn::ENOSYS;
}
