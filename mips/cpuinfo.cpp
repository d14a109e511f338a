// The text of /proc/cpuinfo: one record for the one processor.
#include "cpu_data.h"
#include "idle.h"
#include "notifier.h"
#include "rb532.h"
#include "seq_file.h"

namespace quarn {

namespace {

// Called for each CPU's record after its lines; nobody registers on this
// system, but the hook is exported.
RAW_NOTIFIER_HEAD(proc_cpuinfo_chain);

int popcount8(u8 v)
{
	int n = 0;
	for (; v; v &= static_cast<u8>(v - 1))
		n++;
	return n;
}

}  // namespace

int register_cpuinfo_notifier(notifier_entry *nb)
{
	return raw_notifier_chain_register(&proc_cpuinfo_chain, nb);
}

void *mips_cpuinfo_start(seq_file *, loff_t *pos)
{
	unsigned long i = static_cast<unsigned long>(*pos);
	return i == 0 ? reinterpret_cast<void *>(i + 1) : nullptr;
}

void *mips_cpuinfo_next(seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return mips_cpuinfo_start(m, pos);
}

void mips_cpuinfo_stop(seq_file *, void *) {}

int mips_cpuinfo_show(seq_file *m, void *v)
{
	unsigned long n = reinterpret_cast<unsigned long>(v) - 1;
	const cpu_description &c = cpu_data[n];
	bool has_fpu = (c.options & MIPS_CPU_FPU) != 0;

	if (n == 0) {
		seq_printf(m, "system type\t\t: %s\n",
			   rb532_get_system_type());
		if (const char *machine = mips_get_machine_name())
			seq_printf(m, "machine\t\t\t: %s\n", machine);
	}
	seq_printf(m, "processor\t\t: %ld\n", static_cast<long>(n));
	if (has_fpu)
		seq_printf(m, "cpu model\t\t: %s V%d.%d  FPU V%d.%d\n", cpu_name_string(),
			   (c.processor_id >> 4) & 0x0F, c.processor_id & 0x0F,
			   (c.fpu_id >> 4) & 0x0F, c.fpu_id & 0x0F);
	else
		seq_printf(m, "cpu model\t\t: %s V%d.%d\n", cpu_name_string(),
			   (c.processor_id >> 4) & 0x0F, c.processor_id & 0x0F);
	seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", static_cast<unsigned>(c.udelay_val / 2000),
		   static_cast<unsigned>((c.udelay_val / 20) % 100));
	seq_printf(m, "wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
	seq_printf(m, "microsecond timers\t: %s\n", "yes");
	seq_printf(m, "tlb_entries\t\t: %d\n", c.tlbsize);
	seq_printf(m, "extra interrupt vector\t: %s\n", "yes");
	seq_printf(m, "hardware watchpoint\t: %s", (c.options & MIPS_CPU_WATCH) ? "yes, " : "no\n");
	if (c.options & MIPS_CPU_WATCH) {
		seq_printf(m, "count: %d, address/irw mask: [", c.watch_reg_count);
		int shown = c.watch_reg_count < 4 ? c.watch_reg_count : 4;
		for (int i = 0; i < shown; i++)
			seq_printf(m, "%s0x%04x", i ? ", " : "", c.watch_reg_masks[i]);
		seq_printf(m, "]\n");
	}

	seq_printf(m, "isa\t\t\t:");
	seq_printf(m, " mips1");
	if (c.isa_level & MIPS_CPU_ISA_II)
		seq_printf(m, " mips2");
	if (c.isa_level & MIPS_CPU_ISA_III)
		seq_printf(m, " mips3");
	if (c.isa_level & MIPS_CPU_ISA_IV)
		seq_printf(m, " mips4");
	if (c.isa_level & MIPS_CPU_ISA_V)
		seq_printf(m, " mips5");
	seq_printf(m, " mips32r1");
	if (c.isa_level & MIPS_CPU_ISA_M32R6)
		seq_printf(m, " mips32r6");
	if (c.isa_level & MIPS_CPU_ISA_M64R6)
		seq_printf(m, " mips64r6");
	seq_printf(m, "\n");

	seq_printf(m, "ASEs implemented\t:");
	if (c.ases & MIPS_ASE_VZ)
		seq_printf(m, "%s", " vz");
	if (c.options & MIPS_CPU_EVA)
		seq_printf(m, "%s", " eva");
	if (c.options & MIPS_CPU_HTW)
		seq_printf(m, "%s", " htw");
	if (c.options & MIPS_CPU_XPA)
		seq_printf(m, "%s", " xpa");
	seq_printf(m, "\n");

	seq_printf(m, "shadow register sets\t: %d\n", c.srsets);
	seq_printf(m, "kscratch registers\t: %d\n", popcount8(c.kscratch_mask));
	seq_printf(m, "package\t\t\t: %d\n", c.package);
	seq_printf(m, "core\t\t\t: %d\n", c.core);
	seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'D', "not available");
	seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'I', "not available");
	cpuinfo_notifier_args args = { m, n };
	raw_notifier_call_chain(&proc_cpuinfo_chain, 0, &args);
	seq_printf(m, "\n");
	return 0;
}

}  // namespace quarn
