// /proc/timer_list: the hrtimer clock bases with their queued timers, and
// the tick device.
#include "clockchips.h"
#include "errno.h"
#include "hrtimer.h"
#include "init.h"
#include "irqflags.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "timekeeping.h"
#include "vfs.h"

namespace quarn {

namespace {

// Produces the text of a read-only proc file one record at a time through the seq_file callbacks.
// A small per-open cursor steps through a header, the clock bases with their queued timers, a
// record that prints nothing, and the tick device. Start rebuilds the cursor from the file offset,
// next moves it one step, and show picks the output from its two position fields. The time sampled
// at offset 0 stays in the cursor, so a read resumed at a later offset still measures expiries
// against the same instant.
struct timer_list_iter {
	int cpu;
	bool second_pass;
	u64 now;
};

void print_name_offset(seq_file_state *m, const void *sym) { seq_printf(m, "<%pK>", sym); }

void print_timer(seq_file_state *m, hrtimer *timer, int idx, u64 now)
{
	seq_printf(m, " #%d: ", idx);
	print_name_offset(m, timer);
	seq_printf(m, ", ");
	print_name_offset(m, reinterpret_cast<const void *>(timer->function));
	seq_printf(m, ", S:%02lx", timer->state);
	seq_printf(m, "\n");
	// The two ends are the soft and hard expiry. The differences are signed, so a timer already
	// due shows a negative distance: expiry 1000 at time 1500 prints -500.
	seq_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
		   static_cast<unsigned long long>(hrtimer_get_softexpires(timer)),
		   static_cast<unsigned long long>(hrtimer_get_expires(timer)),
		   static_cast<long long>(hrtimer_get_softexpires(timer) - static_cast<s64>(now)),
		   static_cast<long long>(hrtimer_get_expires(timer) - static_cast<s64>(now)));
}

// The n-th queued timer, found afresh for every n.
void print_active_timers(seq_file_state *m, hrtimer_clock *base, u64 now)
{
	// Each round walks again from the head, because a queue pointer can't be kept once interrupts
	// are back on: for next = 2 it takes two steps from the first entry. The work therefore grows
	// with the square of the queue length.
	for (int next = 0;; next++) {
		unsigned long flags;
		local_irq_save(flags);
		timerqueue_entry *curr = timerqueue_getnext(&base->active);
		for (int i = 0; curr && i < next; i++)
			curr = timerqueue_iterate_next(curr);
		if (!curr) {
			local_irq_restore(flags);
			return;
		}
		hrtimer *timer = container_of(curr, &hrtimer::node);
		// The copy is made while interrupts are still off, so the slow formatting can run with
		// them on and not touch a timer that may meanwhile expire or be requeued.
		hrtimer tmp = *timer;
		local_irq_restore(flags);
		print_timer(m, &tmp, next, now);
		(void)timer;
	}
}

void print_base(seq_file_state *m, hrtimer_clock *base, u64 now)
{
	seq_printf(m, "  .base:       %pK\n", base);
	seq_printf(m, "  .index:      %d\n", base->index);
	seq_printf(m, "  .resolution: %Lu nsecs\n", static_cast<unsigned long long>(base->resolution));
	seq_printf(m, "  .get_time:   ");
	print_name_offset(m, reinterpret_cast<const void *>(base->get_time));
	seq_printf(m, "\n");
	seq_printf(m, "active timers:\n");
	print_active_timers(m, base, now);
}

void print_cpu(seq_file_state *m, int cpu, u64 now)
{
	seq_printf(m, "cpu: %d\n", cpu);
	// The cpu argument only labels the output; the bases come from the single hrtimer_bases.
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		seq_printf(m, " clock %d:\n", i);
		print_base(m, &hrtimer_bases.clock_base[i], now);
	}
	seq_printf(m, "\n");
}

void print_routine(seq_file_state *m, const char *label, const void *fn)
{
	seq_printf(m, "%s", label);
	print_name_offset(m, fn);
	seq_printf(m, "\n");
}

// A template, since the callbacks printed through it have different signatures.
template <typename F>
const void *fn_address(F fn)
{
	return reinterpret_cast<const void *>(fn);
}

void print_tickdevice(seq_file_state *m, tick_device *td, int cpu)
{
	// A null td is accepted: it prints mode 0 and then ends at the <NULL> line, like a tick device
	// without an event device.
	clockevent *dev = td ? td->evtdev : nullptr;
	seq_printf(m, "Tick Device: mode:     %d\n", td ? td->mode : 0);
	if (cpu < 0)
		seq_printf(m, "Broadcast device\n");
	else
		seq_printf(m, "Per CPU device: %d\n", cpu);
	seq_printf(m, "Clock Event Device: ");
	if (!dev) {
		seq_printf(m, "<NULL>\n");
		return;
	}
	seq_printf(m, "%s\n", dev->name);
	seq_printf(m, " max_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->max_delta_ns));
	seq_printf(m, " min_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->min_delta_ns));
	seq_printf(m, " mult:           %u\n", dev->mult);
	seq_printf(m, " shift:          %u\n", dev->shift);
	seq_printf(m, " mode:           %d\n", dev->mode);
	seq_printf(m, " next_event:     %Ld nsecs\n", static_cast<long long>(dev->next_event));
	print_routine(m, " set_next_event: ", fn_address(dev->set_next_event));
	// A device with set_mode gets just that line; otherwise the per-state callbacks are listed,
	// leaving out those that are null.
	if (dev->set_mode) {
		print_routine(m, " set_mode:       ", fn_address(dev->set_mode));
	} else {
		if (dev->set_state_shutdown)
			print_routine(m, " shutdown: ", fn_address(dev->set_state_shutdown));
		if (dev->set_state_periodic)
			print_routine(m, " periodic: ", fn_address(dev->set_state_periodic));
		if (dev->set_state_oneshot)
			print_routine(m, " oneshot:  ", fn_address(dev->set_state_oneshot));
		if (dev->tick_resume)
			print_routine(m, " resume:   ", fn_address(dev->tick_resume));
	}
	print_routine(m, " event_handler:  ", fn_address(dev->event_handler));
	seq_printf(m, " retries:        %lu\n", dev->retries);
	seq_printf(m, "\n");
}

int timer_list_show(seq_file_state *m, void *v)
{
	auto *iter = static_cast<timer_list_iter *>(v);
	// In the second pass cpu -1 matches no branch, so that step succeeds without output.
	if (iter->cpu == -1 && !iter->second_pass) {
		seq_printf(m, "Timer List Version: v0.7\n");
		seq_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
		seq_printf(m, "now at %Ld nsecs\n", static_cast<long long>(iter->now));
		seq_printf(m, "\n");
	} else if (!iter->second_pass) {
		print_cpu(m, iter->cpu, iter->now);
	} else if (iter->cpu >= 0) {
		print_tickdevice(m, tick_device_get(iter->cpu), iter->cpu);
	}
	return 0;
}

// One processor: -1, 0, then -1 and 0 of the second pass.
void *move_iter(timer_list_iter *iter, loff_t offset)
{
	// From the start state, offset 1 gives cpu 0, offset 2 gives -1 in the second pass, offset 3
	// gives cpu 0 there, and offset 4 returns null, which ends the sequence.
	for (; offset; offset--) {
		if (iter->cpu == -1) {
			iter->cpu = 0;
		} else if (!iter->second_pass) {
			iter->cpu = -1;
			iter->second_pass = true;
		} else {
			return nullptr;
		}
	}
	// The same pointer comes back for each position; the position itself is in the fields, changed
	// in place.
	return iter;
}

void *timer_list_start(seq_file_state *m, loff_t *offset)
{
	auto *iter = static_cast<timer_list_iter *>(m->private_data);
	if (!*offset)
		iter->now = static_cast<u64>(ktime_get());
	iter->cpu = -1;
	iter->second_pass = false;
	return move_iter(iter, *offset);
}

void *timer_list_next(seq_file_state *, void *v, loff_t *offset)
{
	// The offset advances even when the move hits the end, so a later start with it also returns
	// null.
	++*offset;
	return move_iter(static_cast<timer_list_iter *>(v), 1);
}

// Start takes no lock or reference, so there is nothing to release here.
void timer_list_stop(seq_file_state *, void *) {}

const seq_iter_ops timer_list_sops = {
	.start = timer_list_start,
	.stop = timer_list_stop,
	.next = timer_list_next,
	.show = timer_list_show,
};

int timer_list_open(inode_cache *, filp *file)
{
	// Allocates the cursor for this open file; seq_release_private in the table below is its
	// counterpart and must stay paired with it.
	return seq_open_private(file, &timer_list_sops, sizeof(timer_list_iter));
}

const file_ops timer_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = timer_list_open,
	.release = seq_release_private,
};

int init_timer_list_procfs()
{
	if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
		return -ENOMEM;
	return 0;
}
fs_initcall(init_timer_list_procfs);

}  // namespace

}  // namespace quarn
