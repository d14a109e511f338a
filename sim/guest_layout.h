// The few records of the kernel that quarn-sim reads by offset (the end of
// piped input, main.cpp): where the console's terminal keeps the tasks
// that wait to read it, and the queues of the kernel's timers.
// tests/boot/common/guest_layout_check.cpp compiles
// these numbers against the kernel's own headers for the board: a change
// that moves one fails the build there, and is mended here.
//
// Plain numbers, no includes: the kernel's compiler reads this file too.
#pragma once

namespace sim::guest {

// The 8250 driver's uart_driver_record, by its symbol; its terminal
// driver (a tty_driver *).
constexpr const char kSerialDriver[] = "quarn::serial8250_driver_record";
constexpr unsigned kUartDriverTerminalDriver = 0x20;
// tty_driver: its table of terminals by line (a tty **); the console is
// line 0, ttyS0.
constexpr unsigned kTtyDriverTable = 0x68;
// tty: the wait queue of its readers (read and poll wait there); a
// waitqueue_head is a list head, empty when it points to itself.
constexpr unsigned kTtyReadWait = 0x154;
constexpr unsigned kWaitQueueHeadList = 0x0;

// The timers: hrtimer_bases (a hrtimer_cpu_state), its clock bases
// (hrtimer_clock records, one after the other) and the red-black tree of
// each base's queued timers. A timer's tree node is at its own address
// (hrtimer.node.node at offset 0). The sched_clock's wrap timer is always
// queued; every other timer is a timed wait or a timeout.
constexpr const char kHrtimerBases[] = "quarn::hrtimer_bases";
constexpr const char kSchedClockTimer[] = "quarn::(anonymous namespace)::sched_clock_timer";
constexpr unsigned kHrtimerCpuClockBase = 0x10;
constexpr unsigned kHrtimerClockBases = 4;
constexpr unsigned kHrtimerClockSize = 0x38;
constexpr unsigned kHrtimerClockQueueRoot = 0x0c;  // active.head.rb_node
constexpr unsigned kRbNodeRight = 0x4, kRbNodeLeft = 0x8;

}  // namespace sim::guest
