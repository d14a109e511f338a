// The entry code's fixed offsets (entry_frame.h) are those of the records
// the C++ side uses (thread_info.h).
#include "entry_frame.h"
#include "thread_info.h"

namespace quarn {

static_assert(PT_ARG4 == offsetof(exception_register_frame, args[4]));
static_assert(PT_ARG7 == offsetof(exception_register_frame, args[7]));
static_assert(PT_R0 == offsetof(exception_register_frame, regs[0]));
static_assert(PT_R(31) == offsetof(exception_register_frame, regs[31]));
static_assert(PT_STATUS == offsetof(exception_register_frame, cp0_status));
static_assert(PT_HI == offsetof(exception_register_frame, hi));
static_assert(PT_LO == offsetof(exception_register_frame, lo));
static_assert(PT_BVADDR == offsetof(exception_register_frame, cp0_badvaddr));
static_assert(PT_CAUSE == offsetof(exception_register_frame, cp0_cause));
static_assert(PT_EPC == offsetof(exception_register_frame, cp0_epc));
static_assert(PT_SIZE == sizeof(exception_register_frame));

static_assert(TI_TASK == offsetof(thread_stack_info, task));
static_assert(TI_FLAGS == offsetof(thread_stack_info, flags));
static_assert(TI_TP_VALUE == offsetof(thread_stack_info, tls_value));
static_assert(TI_CPU == offsetof(thread_stack_info, cpu));
static_assert(TI_PRE_COUNT == offsetof(thread_stack_info, preempt_count));
static_assert(TI_ADDR_LIMIT == offsetof(thread_stack_info, addr_limit));
static_assert(TI_REGS == offsetof(thread_stack_info, regs));
static_assert(TI_SYSCALL == offsetof(thread_stack_info, syscall_nr));
static_assert(THREAD_SIZE == THREAD_STACK_SIZE);

static_assert(_TIF_NEED_RESCHED == 1u << TIF_NEED_RESCHED);
static_assert(_TIF_WORK_MASK == TIF_WORK_MASK);
static_assert(_TIF_WORK_SYSCALL_ENTRY == TIF_WORK_SYSCALL_ENTRY);
static_assert(_TIF_WORK_SYSCALL_EXIT == TIF_WORK_SYSCALL_EXIT);
static_assert(_TIF_ALLWORK_MASK == TIF_ALLWORK_MASK);
static_assert(TIF_SYSCALL_TRACE_BIT == TIF_SYSCALL_TRACE);
// The work mask fits an andi, and the trace bit is the rest of the mask
// that is ever set.
static_assert(TIF_WORK_MASK < 0x8000);
static_assert((TIF_ALLWORK_MASK & ~TIF_WORK_MASK & ~(1u << TIF_SYSCALL_TRACE)) ==
	      (1u << TIF_SYSCALL_AUDIT | 1u << TIF_NOHZ | 1u << TIF_SYSCALL_TRACEPOINT));

}  // namespace quarn
