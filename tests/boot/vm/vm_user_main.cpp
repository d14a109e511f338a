// The vm_user test kernel: the linked-in program runs where the boot task
// would become the idle task (linked with --wrap of quarn::cpu_idle_loop).
#include "vm_user_runner.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

void __wrap__ZN5quarn13cpu_idle_loopEv() { vm_user::run(__real__ZN5quarn13cpu_idle_loopEv); }
