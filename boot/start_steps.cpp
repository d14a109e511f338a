// Empty stand-ins for the start-up steps and services whose subsystems
// have not landed yet, so that the start routine runs through in its fixed
// order and ends as before: the idle loop's stand-in stops the processor.
//
// Every definition here is weak. The owner defines the real one in its own
// files and DELETES the stand-in here in the same change (the comment
// before each group names the owner). A real definition must keep the
// declared signature: a different parameter list would not replace the
// stand-in, it would add an overload that nothing calls.
#include "blkdev.h"
#include "console.h"
#include "cpumask.h"
#include "cred.h"
#include "delay.h"
#include "device.h"
#include "errno.h"
#include "exec.h"
#include "extable.h"
#include "fs.h"
#include "irq.h"
#include "kdev.h"
#include "ktime.h"
#include "mm.h"
#include "moduleparam.h"
#include "panic.h"
#include "pid.h"
#include "printk.h"
#include "proc_fs.h"
#include "random.h"
#include "rcupdate.h"
#include "sched.h"
#include "setup.h"
#include "signal.h"
#include "slab.h"
#include "task.h"
#include "timekeeping.h"
#include "timer.h"
#include "traps.h"
#include "tty.h"
#include "vfs.h"
#include "vsprintf.h"
#include "writeback.h"

#define STAND_IN __attribute__((weak))

namespace quarn {

}  // namespace quarn
