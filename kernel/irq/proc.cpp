// The /proc/interrupts listing. This system makes no /proc/irq tree: the
// per-line and per-action directory steps are empty.
#include "internals.h"
#include "irqdomain.h"
#include "seq_file.h"

namespace quarn {

void irq_proc_root_init() {}
void irq_register_action_proc(unsigned int, irq_action *) {}
void irq_unregister_action_proc(unsigned int, irq_action *) {}

namespace {

// Width of the line-number column, set by the header at position 0.
int column_width = 3;

}  // namespace

int interrupts_show_line(seq_file *file, long position)
{
	if (position > nr_irqs)
		return 0;
	if (position == nr_irqs)
		return mips_show_error_irq_count(file, column_width);

	if (position == 0) {
		int prec = 3;
		for (long j = 1000; prec < 9 && j <= nr_irqs; j *= 10)
			prec++;
		column_width = prec;
		seq_printf(file, "%*s", prec + 8, "");
		seq_printf(file, "CPU%-8d", 0);
		seq_putc(file, '\n');
	}

	unsigned int line = static_cast<unsigned int>(position);
	irq_descriptor *desc = irq_to_desc(line);
	unsigned long flags;
	local_irq_save(flags);
	irq_action *action = desc->action;
	u32 count = *desc->kstat_irqs;
	if (!action && !count) {
		local_irq_restore(flags);
		return 0;
	}
	seq_printf(file, "%*d: ", column_width, static_cast<int>(line));
	seq_printf(file, "%10u ", count);
	irq_chip *chip = desc->irq_data.chip;
	if (chip && chip->print_chip)
		chip->print_chip(&desc->irq_data, file);
	else if (chip)
		seq_printf(file, " %8s", chip->name ? chip->name : "-");
	else
		seq_printf(file, " %8s", "None");
	if (desc->irq_data.domain)
		seq_printf(file, " %*d", column_width, static_cast<int>(desc->irq_data.hw_number));
	if (desc->name)
		seq_printf(file, "-%-8s", desc->name);
	if (action) {
		seq_printf(file, "  %s", action->name);
		for (action = action->next; action; action = action->next)
			seq_printf(file, ", %s", action->name);
	}
	seq_putc(file, '\n');
	local_irq_restore(flags);
	return 0;
}

}  // namespace quarn
