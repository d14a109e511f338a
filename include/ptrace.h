// Process tracing as the system-call entry sees it. The tracing code
// provides the bodies.
#pragma once

namespace quarn {

struct exception_register_frame;

extern "C" {
// Entry stop of a traced system call: returns the number it was given,
// or a negative value when the call is not to be made.
long mips_syscall_trace_enter(exception_register_frame *regs, long number);
// Exit stop of a traced system call.
void mips_syscall_trace_leave(exception_register_frame *regs);
}

}  // namespace quarn
