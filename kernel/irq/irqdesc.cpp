// The 256 interrupt descriptors: their defaults, the allocation bitmap of
// lines in use, the entry from the board's dispatcher and the lock helpers.
#include "bitmap.h"
#include "compiler.h"
#include "errno.h"
#include "internals.h"
#include "interrupt.h"
#include "mutex.h"
#include "printk.h"

namespace quarn {

int nr_irqs = NR_IRQS;

irq_descriptor irq_desc_table[NR_IRQS];

namespace {

// One event counter per line and CPU; one CPU here, so a plain array
// stands in for the per-CPU allocation.
u32 irq_line_counts[NR_IRQS];

// Lines in use, under the descriptor allocation mutex (process context).
unsigned long allocated_irqs[BITS_TO_LONGS(NR_IRQS)];
DEFINE_MUTEX(irq_alloc_lock);

}  // namespace

irq_descriptor *irq_to_desc(unsigned int line)
{
	return line < NR_IRQS ? &irq_desc_table[line] : nullptr;
}

irq_data *irq_get_irq_data(unsigned int line)
{
	irq_descriptor *desc = irq_to_desc(line);
	return desc ? &desc->irq_data : nullptr;
}

u32 kstat_irqs(unsigned int line)
{
	irq_descriptor *desc = irq_to_desc(line);
	return desc && desc->kstat_irqs ? *desc->kstat_irqs : 0;
}

void irq_count_event(irq_descriptor *desc)
{
	(*desc->kstat_irqs)++;
	kstat.irqs_sum++;
}

// The level flow, the one most lines have, runs in place: called through
// the descriptor's pointer it would build a frame of its own on every
// interrupt. Any other flow is called through the pointer.
int generic_handle_irq(unsigned int line)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc)
		return -EINVAL;
	// Opaque: else each field's address is worked out anew from the
	// table and the line, in registers of their own.
	__asm__("" : "+r"(desc));
	if (likely(desc->handle_irq == handle_level_irq))
		handle_level_irq(line, desc);
	else
		desc->handle_irq(line, desc);
	return 0;
}

void irq_desc_reset(irq_descriptor *desc, unsigned int line, module *owner)
{
	irq_data &data = desc->irq_data;
	data.line = line;
	data.hw_number = 0;
	data.node = 0;
	data.chip = &none_irq_chip;
	data.domain = nullptr;
	data.chip_data = nullptr;
	data.handler_data = nullptr;
	data.msi_record = nullptr;
	// The state bits that mirror the settings go with them.
	data.state = (data.state & ~(LINE_TRIGGER_MASK | LINE_NO_BALANCING | LINE_PER_CPU | LINE_LEVEL |
				     LINE_MOVE_IN_PROCESS)) |
		     LINE_DISABLED;
	desc->settings &= ~IRQ_MODIFY_MASK;
	desc->handle_irq = handle_unassigned_irq;
	desc->depth = 1;
	desc->count = 0;
	desc->unhandled = 0;
	desc->name = nullptr;
	desc->owner = owner;
	desc->kstat_irqs = &irq_line_counts[line];
	*desc->kstat_irqs = 0;
	init_waitqueue_head(&desc->wait_for_threads);
}

void irq_descs_early_init()
{
	pr_info("NR_IRQS:%d\n", static_cast<int>(NR_IRQS));
	for (unsigned int line = 0; line < NR_IRQS; line++)
		irq_desc_reset(&irq_desc_table[line], line, nullptr);
}

void irq_mark_line_allocated(unsigned int line)
{
	mutex_lock(&irq_alloc_lock);
	__set_bit(line, allocated_irqs);
	mutex_unlock(&irq_alloc_lock);
}

int __irq_alloc_descs(int line, unsigned int from, unsigned int count, int node, module *owner)
{
	(void)node;
	if (!count)
		return -EINVAL;
	if (line >= 0) {
		if (from > static_cast<unsigned int>(line))
			return -EINVAL;
		from = static_cast<unsigned int>(line);
	}

	mutex_lock(&irq_alloc_lock);
	unsigned long start = bitmap_find_next_zero_area(allocated_irqs, NR_IRQS, from, count, 0);
	int ret;
	if (line >= 0 && start != static_cast<unsigned long>(line))
		ret = -EEXIST;
	else if (start + count > static_cast<unsigned long>(nr_irqs))
		ret = -ENOMEM;
	else {
		bitmap_set(allocated_irqs, static_cast<unsigned int>(start), static_cast<int>(count));
		ret = static_cast<int>(start);
	}
	mutex_unlock(&irq_alloc_lock);
	if (ret < 0)
		return ret;

	for (unsigned int i = 0; i < count; i++)
		irq_desc_table[start + i].owner = owner;
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int count)
{
	if (from >= NR_IRQS || from + count > NR_IRQS)
		return;
	for (unsigned int i = 0; i < count; i++) {
		unsigned long flags;
		local_irq_save(flags);
		irq_desc_reset(&irq_desc_table[from + i], from + i, nullptr);
		local_irq_restore(flags);
	}
	mutex_lock(&irq_alloc_lock);
	bitmap_clear(allocated_irqs, from, static_cast<int>(count));
	mutex_unlock(&irq_alloc_lock);
}

irq_descriptor *irq_line_lock(unsigned int line, unsigned long *flags, bool bus, int check)
{
	irq_descriptor *desc = irq_to_desc(line);
	if (!desc)
		return nullptr;
	if (check) {
		bool percpu = desc->settings & IRQ_PERCPU_DEVICE;
		if ((check & IRQ_GET_DESC_CHECK_GLOBAL) && percpu)
			return nullptr;
		if ((check & IRQ_GET_DESC_CHECK_PERCPU) && !percpu)
			return nullptr;
	}
	if (bus && desc_chip(desc)->bus_lock)
		desc_chip(desc)->bus_lock(&desc->irq_data);
	local_irq_save(*flags);
	return desc;
}

void irq_line_unlock(irq_descriptor *desc, unsigned long flags, bool bus)
{
	local_irq_restore(flags);
	if (bus && desc_chip(desc)->bus_sync_unlock)
		desc_chip(desc)->bus_sync_unlock(&desc->irq_data);
}

}  // namespace quarn
