// Dumpers: clients that get the kernel log when the system panics, oopses
// or stops. Each client reads through its own iterator, from the clear
// point to the end of the log as it was when the dump began.
//
// Lock: interrupts off around the list changes and the iterators.
#include "errno.h"
#include "irqflags.h"
#include "kmsg_dump.h"
#include "log.h"
#include "printk.h"
#include "rcupdate.h"

namespace quarn {

namespace {

LIST_HEAD(dump_list);

// Records overwritten while the client read: go on with the oldest left.
// Interrupts off.
void dumper_catch_up(kmsg_dump_client *dumper)
{
	if (dumper->cur_seq < log_first_seq) {
		dumper->cur_seq = log_first_seq;
		dumper->cur_idx = log_first_idx;
	}
}

}  // namespace

int kmsg_dump_register(kmsg_dump_client *dumper)
{
	unsigned long flags;
	int err = -EBUSY;

	if (!dumper->dump)
		return -EINVAL;
	local_irq_save(flags);
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail(&dumper->list, &dump_list);
		err = 0;
	}
	local_irq_restore(flags);
	return err;
}

int kmsg_dump_unregister(kmsg_dump_client *dumper)
{
	unsigned long flags;
	int err = -EINVAL;

	local_irq_save(flags);
	if (dumper->registered) {
		dumper->registered = false;
		list_del(&dumper->list);
		err = 0;
	}
	local_irq_restore(flags);
	synchronize_rcu();
	return err;
}

void kmsg_dump_run(kmsg_dump_reason reason)
{
	if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
		return;

	for (list_link *l = dump_list.next, *next; l != &dump_list; l = next) {
		kmsg_dump_client *dumper = container_of(l, &kmsg_dump_client::list);
		next = l->next;

		if (dumper->max_reason && reason > dumper->max_reason)
			continue;
		dumper->active = true;
		kmsg_dump_rewind(dumper);
		dumper->dump(dumper, reason);
		dumper->active = false;
	}
}

bool kmsg_dump_get_line(kmsg_dump_client *dumper, bool syslog, char *line, size_t size,
			size_t *len)
{
	unsigned long flags;
	bool ret = false;
	size_t l = 0;

	local_irq_save(flags);
	if (!dumper->active)
		goto out;
	dumper_catch_up(dumper);
	if (dumper->cur_seq >= log_next_seq)
		goto out;
	l = log_record_print_text(log_from_idx(dumper->cur_idx), 0, syslog, line, size);
	dumper->cur_idx = log_next(dumper->cur_idx);
	dumper->cur_seq++;
	ret = true;
out:
	if (len)
		*len = l;
	local_irq_restore(flags);
	return ret;
}

bool kmsg_dump_get_buffer(kmsg_dump_client *dumper, bool syslog, char *buf, size_t size,
			  size_t *len)
{
	unsigned long flags;
	bool ret = false;
	size_t l = 0;
	u64 seq, next_seq;
	u32 idx, next_idx;
	u8 prev;

	local_irq_save(flags);
	if (!dumper->active)
		goto out;
	dumper_catch_up(dumper);
	if (dumper->cur_seq >= dumper->next_seq)
		goto out;

	// The whole rest, measured with the syslog prefix.
	seq = dumper->cur_seq;
	idx = dumper->cur_idx;
	prev = 0;
	while (seq < dumper->next_seq) {
		const printk_log_record *msg = log_from_idx(idx);
		l += log_record_print_text(msg, prev, true, nullptr, 0);
		idx = log_next(idx);
		seq++;
		prev = msg->flags();
	}

	// Skip the oldest records until the rest fits.
	seq = dumper->cur_seq;
	idx = dumper->cur_idx;
	prev = 0;
	while (l > size && seq < dumper->next_seq) {
		const printk_log_record *msg = log_from_idx(idx);
		l -= log_record_print_text(msg, prev, true, nullptr, 0);
		idx = log_next(idx);
		seq++;
		prev = msg->flags();
	}

	// The next call returns what lies before the first record here.
	next_seq = seq;
	next_idx = idx;

	l = 0;
	while (seq < dumper->next_seq) {
		const printk_log_record *msg = log_from_idx(idx);
		l += log_record_print_text(msg, prev, syslog, buf + l, size - l);
		idx = log_next(idx);
		seq++;
		prev = msg->flags();
	}

	dumper->next_seq = next_seq;
	dumper->next_idx = next_idx;
	ret = true;
out:
	if (len)
		*len = l;
	local_irq_restore(flags);
	return ret;
}

void kmsg_dump_rewind(kmsg_dump_client *dumper)
{
	unsigned long flags;

	local_irq_save(flags);
	dumper->cur_seq = clear_seq;
	dumper->cur_idx = clear_idx;
	dumper->next_seq = log_next_seq;
	dumper->next_idx = log_next_idx;
	local_irq_restore(flags);
}

}  // namespace quarn
