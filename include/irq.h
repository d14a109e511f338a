// The interrupt core: one descriptor per line (256 lines), the interrupt
// chips that drive the controllers, the flow handlers that decide how a
// line's events are masked, acknowledged and run, and the installed
// handler actions. The board's dispatcher hands a line number to
// generic_handle_irq; drivers install their handlers with
// request_threaded_irq or setup_irq.
#pragma once

#include "interrupt.h"
#include "types.h"
#include "wait.h"

namespace quarn {

struct irq_chip;
struct irq_descriptor;
struct irq_domain;
struct irq_action;
struct module;
struct seq_file;
struct task_struct;
struct device;

constexpr unsigned int NR_IRQS = 256;
// Always NR_IRQS; exported for the /proc listing and the drivers.
extern int nr_irqs;

// Handler results; the results of a shared line's actions are or-ed.
constexpr int IRQ_IGNORED = 0;      // not this device's interrupt
constexpr int IRQ_CLAIMED = 1;      // handled
constexpr int IRQ_WAKE_THREAD = 2;  // handled in part: wake the action's thread

using irq_handler_t = int (*)(unsigned int line, void *cookie);
using irq_flow_handler_t = void (*)(unsigned int line, irq_descriptor *desc);

// What every chip operation receives; embedded first in the descriptor.
struct irq_data {
	u32 line_bit;  // reserved for chip code; unused by the core
	u32 line;
	u32 hw_number;  // the line's number within its domain
	u32 node;       // memory node, always 0
	u32 state;      // LINE_* bits
	irq_chip *chip;  // never null: none_irq_chip when unconfigured
	irq_domain *domain;
	void *handler_data;
	void *chip_data;
	void *msi_record;       // always null
	unsigned long affinity;  // CPU mask; no effect on one CPU
};

// The operations of an interrupt controller. Every slot is optional except
// ack for handle_edge_irq lines, eoi for handle_fasteoi_irq lines and mask
// (or mask_ack) for handle_level_irq lines. Called with the line's
// descriptor lock held (interrupts off). The state word of irq_data is the
// core's: an operation does not write it.
struct irq_chip {
	const char *name;
	unsigned int (*startup)(irq_data *data);
	void (*shutdown)(irq_data *data);
	void (*enable)(irq_data *data);
	void (*disable)(irq_data *data);
	void (*ack)(irq_data *data);
	void (*mask)(irq_data *data);
	void (*mask_ack)(irq_data *data);
	void (*unmask)(irq_data *data);
	void (*eoi)(irq_data *data);
	int (*set_affinity)(irq_data *data, const unsigned long *mask, bool force);
	int (*retrigger)(irq_data *data);  // non-zero when the chip re-raised it
	int (*set_type)(irq_data *data, unsigned int type);
	int (*set_wake)(irq_data *data, unsigned int on);
	void (*bus_lock)(irq_data *data);
	void (*bus_sync_unlock)(irq_data *data);
	void (*cpu_online)(irq_data *data);
	void (*cpu_offline)(irq_data *data);
	void (*suspend)(irq_data *data);
	void (*resume)(irq_data *data);
	void (*pm_shutdown)(irq_data *data);
	void (*calc_mask)(irq_data *data);
	void (*print_chip)(irq_data *data, seq_file *file);
	int (*request_resources)(irq_data *data);
	void (*release_resources)(irq_data *data);
	void (*compose_msi_msg)(irq_data *data, void *msg);
	void (*write_msi_msg)(irq_data *data, void *msg);
	int (*get_irqchip_state)(irq_data *data, int which, bool *state);
	int (*set_irqchip_state)(irq_data *data, int which, bool state);
	u32 flags;  // CHIP_*
};

// Chip flags.
constexpr u32 CHIP_SET_TYPE_MASKED = 0x01;  // mask the line around set_type
constexpr u32 CHIP_EOI_IF_HANDLED = 0x02;   // fasteoi skips eoi when no action ran
constexpr u32 CHIP_SKIP_SET_WAKE = 0x10;    // wake settings succeed without set_wake
constexpr u32 CHIP_ONESHOT_SAFE = 0x20;     // one-shot needs no masking
constexpr u32 CHIP_EOI_THREADED = 0x40;     // one-shot: eoi once the threads are done

// Line settings (irq_descriptor::settings).
constexpr u32 TRIGGER_NONE = 0x00;
constexpr u32 TRIGGER_EDGE_RISING = 0x01;
constexpr u32 TRIGGER_EDGE_FALLING = 0x02;
constexpr u32 TRIGGER_EDGE_BOTH = 0x03;
constexpr u32 TRIGGER_LEVEL_HIGH = 0x04;
constexpr u32 TRIGGER_LEVEL_LOW = 0x08;
constexpr u32 TRIGGER_LEVEL_MASK = 0x0C;
constexpr u32 TRIGGER_MASK = 0x0F;
constexpr u32 TRIGGER_PROBE = 0x10;  // set_type argument while auto-probing
constexpr u32 IRQ_LEVEL = 0x100;
constexpr u32 IRQ_PER_CPU = 0x200;
constexpr u32 IRQ_NOPROBE = 0x400;
constexpr u32 IRQ_NOREQUEST = 0x800;
constexpr u32 IRQ_NOAUTOEN = 0x1000;
constexpr u32 IRQ_NOBALANCE = 0x2000;
constexpr u32 IRQ_MOVE_IN_PROCESS = 0x4000;
constexpr u32 IRQ_NESTED = 0x8000;
constexpr u32 IRQ_NOTHREAD = 0x10000;
constexpr u32 IRQ_PERCPU_DEVICE = 0x20000;
constexpr u32 IRQ_POLLED = 0x40000;
// The bits irq_modify_status may change (trigger bits included).
constexpr u32 IRQ_MODIFY_MASK = 0x7FF0F;

// Line state (irq_data::state).
constexpr u32 LINE_TRIGGER_MASK = 0x0F;
constexpr u32 LINE_NO_BALANCING = 0x400;
constexpr u32 LINE_PER_CPU = 0x800;
constexpr u32 LINE_LEVEL = 0x2000;
constexpr u32 LINE_WAKEUP = 0x4000;
constexpr u32 LINE_MOVE_IN_PROCESS = 0x8000;
constexpr u32 LINE_DISABLED = 0x10000;
constexpr u32 LINE_MASKED = 0x20000;
constexpr u32 LINE_IN_PROGRESS = 0x40000;
constexpr u32 LINE_WAKEUP_ARMED = 0x80000;

// Core-internal state (irq_descriptor::istate).
constexpr u32 IRQS_AUTODETECT = 0x01;
constexpr u32 IRQS_SPURIOUS_OFF = 0x02;
constexpr u32 IRQS_POLLING = 0x08;
constexpr u32 IRQS_THREAD_ONESHOT = 0x20;
constexpr u32 IRQS_REPLAY = 0x40;
constexpr u32 IRQS_WAITING = 0x80;
constexpr u32 IRQS_PENDING = 0x200;
constexpr u32 IRQS_ASLEEP = 0x800;

// Action flags (irq_action::flags), as requesters pass them.
constexpr u32 IRQA_TRIGGER_RISING = 0x01;
constexpr u32 IRQA_TRIGGER_FALLING = 0x02;
constexpr u32 IRQA_TRIGGER_HIGH = 0x04;
constexpr u32 IRQA_TRIGGER_LOW = 0x08;
constexpr u32 IRQA_TRIGGER_MASK = 0x0F;
constexpr u32 IRQA_SHARED = 0x80;
constexpr u32 IRQA_PROBE_SHARED = 0x100;
constexpr u32 IRQA_TIMER = 0x200;
constexpr u32 IRQA_PERCPU = 0x400;
constexpr u32 IRQA_NOBALANCING = 0x800;
constexpr u32 IRQA_IRQPOLL = 0x1000;
constexpr u32 IRQA_ONESHOT = 0x2000;
constexpr u32 IRQA_NO_SUSPEND = 0x4000;
constexpr u32 IRQA_NO_THREAD = 0x10000;
constexpr u32 IRQA_COND_SUSPEND = 0x40000;

// Thread flags (irq_action::thread_flags), changed with atomic bit ops.
constexpr unsigned int IRQT_RUN = 0;       // bit 0: the thread has work
constexpr unsigned int IRQT_WARNED = 1;    // bit 1: missing-thread message printed
constexpr unsigned int IRQT_AFFINITY = 2;  // bit 2: adopt the line's affinity
constexpr unsigned int IRQT_FORCED = 3;    // bit 3: force-threaded

// request_any_context_irq results.
constexpr int IRQ_CONTEXT_HARD = 0;
constexpr int IRQ_CONTEXT_NESTED = 1;

// One installed handler.
struct irq_action {
	irq_handler_t handler;  // hard-interrupt context
	void *cookie;           // identifies the action on a shared line
	void *percpu_cookie;    // unused
	irq_action *next;
	irq_handler_t thread_fn;  // runs in the action's thread, or null
	task_struct *thread;      // holds a task reference while set
	u32 line;
	u32 flags;         // IRQA_*
	unsigned long thread_flags;  // IRQT_* bits
	u32 thread_mask;   // this action's bit in threads_oneshot
	const char *name;
	void *proc_dir;    // always null
};

struct irq_descriptor {
	::quarn::irq_data irq_data;
	u32 *kstat_irqs;  // per-CPU event count of this line (one CPU)
	irq_flow_handler_t handle_irq;
	irq_action *action;  // installation order
	u32 settings;        // IRQ_* and TRIGGER_* bits
	u32 istate;          // IRQS_*
	u32 depth;           // nested disables; 0 = enabled
	u32 wake_depth;
	u32 count;           // events since the last spurious verdict
	u32 last_unhandled;  // jiffies of the last unhandled event
	u32 unhandled;
	int threads_handled;       // thread runs that returned IRQ_CLAIMED
	s32 threads_handled_last;  // bit 31: deferred spurious check active
	// The descriptor lock is the disabling of interrupts on this system.
	unsigned long *percpu_enabled;  // never allocated here
	u32 threads_oneshot;  // one-shot actions whose thread has not finished
	int threads_active;   // woken threads that have not finished
	waitqueue_head wait_for_threads;  // synchronize_irq sleeps here
	void *proc_dir;  // always null
	s32 parent_line;
	module *owner;
	const char *name;  // the flow handler's name, for /proc/interrupts
};

// The unconfigured chip, and a chip that accepts everything and does
// nothing (for lines that need no controller work).
extern irq_chip none_irq_chip;
extern irq_chip dummy_irq_chip;

irq_descriptor *irq_to_desc(unsigned int line);
irq_data *irq_get_irq_data(unsigned int line);
inline irq_chip *irq_data_get_irq_chip(irq_data *data) { return data->chip; }
inline void *irq_data_get_irq_chip_data(irq_data *data) { return data->chip_data; }
// The line's total of events over all CPUs.
u32 kstat_irqs(unsigned int line);

// Called by the board's dispatcher with interrupts off, between
// irq_enter_hardirq_context and irq_exit_hardirq_context.
int generic_handle_irq(unsigned int line);

// Flow handlers: (line, descriptor), called with interrupts off.
void handle_level_irq(unsigned int line, irq_descriptor *desc);
void handle_edge_irq(unsigned int line, irq_descriptor *desc);
void handle_fasteoi_irq(unsigned int line, irq_descriptor *desc);
void handle_simple_irq(unsigned int line, irq_descriptor *desc);
void handle_nested_irq(unsigned int line);
void handle_cpu_local_irq(unsigned int line, irq_descriptor *desc);
void handle_unassigned_irq(unsigned int line, irq_descriptor *desc);

// Line configuration (board and controller code).
int irq_set_chip(unsigned int line, irq_chip *chip);
void __irq_set_handler(unsigned int line, irq_flow_handler_t handler, bool chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int line, irq_chip *chip, irq_flow_handler_t handler,
				   const char *name);
inline void irq_set_chip_and_handler(unsigned int line, irq_chip *chip, irq_flow_handler_t handler)
{
	irq_set_chip_and_handler_name(line, chip, handler, nullptr);
}
inline void irq_set_handler(unsigned int line, irq_flow_handler_t handler)
{
	__irq_set_handler(line, handler, false, nullptr);
}
int irq_set_handler_data(unsigned int line, void *data);
int irq_set_chip_data(unsigned int line, void *data);
void irq_modify_status(unsigned int line, u32 clear, u32 set);
inline void irq_set_status_flags(unsigned int line, u32 set) { irq_modify_status(line, 0, set); }
inline void irq_clear_status_flags(unsigned int line, u32 clear) { irq_modify_status(line, clear, 0); }
int irq_set_irq_type(unsigned int line, unsigned int type);
int irq_set_irq_wake(unsigned int line, unsigned int on);

// Descriptor allocation: the first line or a negative error.
int __irq_alloc_descs(int line, unsigned int from, unsigned int count, int node, module *owner);
void irq_free_descs(unsigned int from, unsigned int count);
// Boot, before interrupts are enabled.
void irq_descs_early_init();

// Installing and removing handlers.
int request_threaded_irq(unsigned int line, irq_handler_t handler, irq_handler_t thread_fn,
			 u32 flags, const char *name, void *cookie);
inline int request_irq(unsigned int line, irq_handler_t handler, u32 flags, const char *name,
		       void *cookie)
{
	return request_threaded_irq(line, handler, nullptr, flags, name, cookie);
}
int request_any_context_irq(unsigned int line, irq_handler_t handler, u32 flags, const char *name,
			    void *cookie);
int setup_irq(unsigned int line, irq_action *action);
void free_irq(unsigned int line, void *cookie);
void remove_irq(unsigned int line, irq_action *action);
void irq_wake_thread(unsigned int line, void *cookie);
// Always IRQ_IGNORED.
int no_action(unsigned int line, void *cookie);

// Nested disabling: the line is enabled exactly when its depth is 0.
void disable_irq_nosync(unsigned int line);
void disable_irq(unsigned int line);
bool disable_hardirq(unsigned int line);
void enable_irq(unsigned int line);
bool synchronize_hardirq(unsigned int line);
void synchronize_irq(unsigned int line);
void enable_percpu_irq(unsigned int line, unsigned int type);
void disable_percpu_irq(unsigned int line);

// Boot option "threadirqs": every line that allows it runs its handlers
// in threads.
extern bool irq_force_threads;

// Auto-probing (one probe at a time; finish every probe started).
unsigned long probe_irq_on();
unsigned int probe_irq_mask(unsigned long mask);
int probe_irq_off(unsigned long mask);

// Device-managed requests, released with their device.
int devm_request_threaded_irq(device *dev, unsigned int line, irq_handler_t handler,
			      irq_handler_t thread_fn, u32 flags, const char *name, void *cookie);
inline int devm_request_irq(device *dev, unsigned int line, irq_handler_t handler, u32 flags,
			    const char *name, void *cookie)
{
	return devm_request_threaded_irq(dev, line, handler, nullptr, flags, name, cookie);
}
int devm_request_any_context_irq(device *dev, unsigned int line, irq_handler_t handler, u32 flags,
				 const char *name, void *cookie);
void devm_free_irq(device *dev, unsigned int line, void *cookie);

// Spurious-interrupt accounting: called by the flow handlers with the
// combined handler result; notes nothing with "noirqdebug".
void spurious_note_event(unsigned int line, irq_descriptor *desc, int result);
extern bool noirqdebug;
extern int irqfixup;

// /proc/interrupts: one call per position 0 .. nr_irqs.
int interrupts_show_line(seq_file *file, long position);

// The board's services that the core calls.
void mips_report_unexpected_irq(unsigned int line);
int mips_show_error_irq_count(seq_file *file, int width);

// Boot steps of the start routine.
// The board's interrupt controllers and dispatch.
void mips_init_irq();
// The /proc/irq tree (empty on this build).
void irq_proc_root_init();

}  // namespace quarn
