// The offsets quarn-sim reads the kernel's records by (sim/guest_layout.h),
// checked against the kernel's headers as the board's compiler lays them
// out. Compiled with the kernel's flags and linked nowhere: a record that
// changed fails the build here, and the emulator's numbers are mended.
#include "../../../sim/guest_layout.h"

#include "hrtimer.h"
#include "serial_core.h"
#include "tty.h"
#include "wait_types.h"

namespace quarn {

static_assert(__builtin_offsetof(uart_driver_record, terminal_driver) == sim::guest::kUartDriverTerminalDriver);
static_assert(__builtin_offsetof(tty_driver, table) == sim::guest::kTtyDriverTable);
static_assert(__builtin_offsetof(tty, read_wait) == sim::guest::kTtyReadWait);
static_assert(__builtin_offsetof(waitqueue_head, task_list) == sim::guest::kWaitQueueHeadList);
static_assert(__builtin_offsetof(hrtimer_cpu_state, clock_base) == sim::guest::kHrtimerCpuClockBase);
static_assert(HRTIMER_MAX_CLOCK_BASES == sim::guest::kHrtimerClockBases);
static_assert(sizeof(hrtimer_clock) == sim::guest::kHrtimerClockSize);
static_assert(__builtin_offsetof(hrtimer_clock, active) + __builtin_offsetof(timerqueue_root, head) +
		      __builtin_offsetof(rbtree_root, rb_node) ==
	      sim::guest::kHrtimerClockQueueRoot);
static_assert(__builtin_offsetof(rbtree_node, rb_right) == sim::guest::kRbNodeRight);
static_assert(__builtin_offsetof(rbtree_node, rb_left) == sim::guest::kRbNodeLeft);
static_assert(__builtin_offsetof(hrtimer, node) == 0 && __builtin_offsetof(timerqueue_entry, node) == 0);
static_assert(sizeof(void *) == 4);

}  // namespace quarn
