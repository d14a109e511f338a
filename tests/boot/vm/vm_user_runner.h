// Running a user program linked into a test kernel in an address space
// built by the area code, before the kernel can execute programs itself:
// its segments and stack are mappings like exec would make, it enters user
// mode through the kernel's own return path, and the test kernel serves
// the few system calls it makes (the address-space calls go to the real
// handlers; fork and wait are test stand-ins, each child a test task with
// a copy of the parent's space).
//
// Test calls: 4017 catch(buffer, record) arms the signal catcher (SIGSEGV
// resumes at the buffer's first word with v0 = the signal, a0 = buffer);
// 4018 pfn(addr): the frame behind addr; 4028 turn(wait_for, set_to): set
// the shared turn, then sleep until it has the awaited value; 4031
// sysctl(name, text) writes a vm sysctl; 4032 cap(number, held); 4035
// rlimit(which, value); 4044 mark() records the CP0 count (benchmarks).
#pragma once

#include "types.h"

namespace vm_user {

// Starts the linked-in program in a new test task and idles (the program
// ends the run through reboot); never returns.
[[noreturn]] void run(void (*idle)());
// The counts recorded by the mark call (two instructions per count).
extern quarn::u32 marks[16];
extern int mark_count;
// Called at every mark; null: none.
extern void (*mark_hook)();

}  // namespace vm_user
