// The CPU probe over a fake register file, the boot report and the
// /proc/cpuinfo record.
#include "kernel_errno.h"

#include <cstring>
#include <string>

#include "cpu_data.h"
#include "fake_mips.h"
#include "fakes.h"
#include "notifier.h"
#include "seq_file.h"

using namespace quarn;

namespace quarn {

// What the board, idle and watch code contribute to the record.
const char *rb532_get_system_type() { return "Mikrotik RB532"; }
// A non-null cpu_wait goes with the "wait instruction: yes" line expected in the record.
static void fake_wait() {}
void (*cpu_wait)() = fake_wait;
// Supplies one watch pair with mask 0x0FFF, which the record prints as "count: 1" and "[0x0fff]".
void mips_probe_watch_registers(cpu_description *c)
{
	c->watch_reg_count = 1;
	c->watch_reg_use_cnt = 1;
	c->watch_reg_masks[0] = 0x0FFF;
}

}  // namespace quarn

namespace {

// Clears the CPU's entry before probing, so that nothing a previous test stored there can pass for
// a probe result. The registers must be in place before the probe reads them.
void probe(void (*set_registers)() = fake_mips::set_rc32434)
{
	std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
	set_registers();
	mips_cpu_probe();
}

TEST(CpuProbe, IdentifiesTheRc32434)
{
	probe();
	const cpu_description &c = cpu_data[0];
	EXPECT_EQ(static_cast<u32>(CPU_4KC), c.cputype);
	EXPECT_STREQ("MIPS 4Kc", cpu_name_string());
	EXPECT_EQ(0x0001800Au, c.processor_id);
	EXPECT_EQ(16, c.tlbsize) << "Config1 MMU size 15";
	EXPECT_EQ(MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1, c.isa_level);
	u64 expected = MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER |
		       MIPS_CPU_WATCH | MIPS_CPU_DIVEC | MIPS_CPU_MCHECK | MIPS_CPU_LLSC;
	EXPECT_EQ(expected, c.options);
	EXPECT_EQ(0u, c.ases);
	EXPECT_EQ(0x30000u, c.fpu_id) << "no FPU: single and double formats reported";
	EXPECT_EQ(0x007C0000u, c.fpu_msk31);
	EXPECT_EQ(0x200u, c.writecombine);
	EXPECT_EQ(1, c.srsets);
	EXPECT_EQ(MIPS_CACHE_NOT_PRESENT, c.scache.flags);
}

TEST(CpuProbe, ReportsTheRevision)
{
	probe();
	fakes::clear_kernel_log();
	mips_cpu_report();
	EXPECT_EQ("\0016CPU0 revision is: 0001800a (MIPS 4Kc)\n", fakes::kernel_log());
}

TEST(CpuProbe, UnsupportedIsaTypeStopsTheSystem)
{
	std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
	fake_mips::set_rc32434();
	// Bits 13 and 14 of Config hold the architecture type, so the added 0x2000 makes it 1.
	fake_mips::cp0()[{16, 0}] = 0x80002083;  // architecture type 1
	try {
		mips_cpu_probe();
		FAIL() << "no panic";
	} catch (const fake_mips::panic_error &e) {
		// The message prints the register as a signed decimal number, so 0x80002083 appears as
		// -2147475325.
		EXPECT_EQ("Unsupported ISA type, c0.config0: " + std::to_string(static_cast<int>(0x80002083)) + ".",
			  std::string(e.what()));
	}
}

TEST(CpuProbe, MakersAndParts)
{
	// In these ids bits 16 to 23 name the maker, bits 8 to 15 the part, and the low byte is the
	// revision. The revision can decide the name too: 0x0002A045 and 0x0002A010 differ only there.
	// The last row is a part that is not recognised, which is named "unknown" and does not panic.
	struct {
		u32 prid;
		const char *name;
		u32 type;
	} cases[] = {
		{ 0x00019300, "MIPS 24Kc", CPU_24K },
		{ 0x00019700, "MIPS 74Kc", CPU_74K },
		{ 0x0001A100, "MIPS interAptiv (multi)", CPU_INTERAPTIV },
		{ 0x00029000, "Broadcom BMIPS3300", CPU_BMIPS3300 },
		{ 0x0002A045, "Broadcom BMIPS4380", CPU_BMIPS4380 },
		{ 0x0002A010, "Broadcom BMIPS4350", CPU_BMIPS4350 },
		{ 0x04038001, "Au1200", CPU_ALCHEMY },
		{ 0x04038102, "Au1210", CPU_ALCHEMY },
		{ 0x00040100, "SiByte SB1", CPU_SB1 },
		{ 0x00061200, "Philips PR4450", CPU_PR4450 },
		{ 0x000D9500, "Cavium Octeon III", CPU_CAVIUM_OCTEON3 },
		{ 0x00000440, "R4400SC", CPU_R4400SC },
		{ 0x00122500, "unknown", CPU_UNKNOWN },
	};
	for (const auto &c : cases) {
		// This restores the whole register set, after which only the processor id is replaced. The
		// entry is cleared once more below, because this call has already filled it for the 4Kc.
		probe();
		fake_mips::cp0()[{15, 0}] = c.prid;
		std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
		mips_cpu_probe();
		EXPECT_STREQ(c.name, cpu_name_string()) << std::hex << c.prid;
		EXPECT_EQ(c.type, cpu_data[0].cputype) << std::hex << c.prid;
	}
}

TEST(CpuProbe, UnknownIngenicPartStopsTheSystem)
{
	fake_mips::set_rc32434();
	// Maker 0xD0 with part 0x07. Unlike the unknown part in the table above, this one ends in a
	// panic.
	fake_mips::cp0()[{15, 0}] = 0x00D00700;
	EXPECT_THROW(mips_cpu_probe(), fake_mips::panic_error);
}

TEST(CpuProbe, ErratumOfEarly34KcCores)
{
	probe();
	// Type and id are written straight into the probed entry, since mips_check_bugs decides from
	// these and not from a new probe.
	cpu_data[0].cputype = CPU_34K;
	cpu_data[0].processor_id = 0x00019522;
	mips_check_bugs();
	EXPECT_EQ(4u, fake_mips::cp0()[std::make_pair(16u, 7u)]);
	// Cleared by hand; the 4 from the first call would otherwise still be there and fail the
	// second check.
	fake_mips::cp0()[{16, 7}] = 0;
	cpu_data[0].processor_id = 0x00019523;
	mips_check_bugs();
	EXPECT_EQ(0u, fake_mips::cp0()[std::make_pair(16u, 7u)]) << "revision 0x23 is fixed";
}

TEST(CpuInfo, RecordOfThe4Kc)
{
	probe();
	// BogoMIPS comes out as this value divided by 2000, so 1000000 gives 500.00.
	cpu_data[0].udelay_val = 1000000;
	std::string text;
	loff_t pos = 0;
	void *v = mips_cpuinfo_start(nullptr, &pos);
	ASSERT_NE(nullptr, v);
	// The fake seq_printf casts the seq_file pointer back to a std::string and appends to it, so
	// text collects the record.
	mips_cpuinfo_show(reinterpret_cast<seq_file *>(&text), v);
	EXPECT_EQ(nullptr, mips_cpuinfo_next(nullptr, v, &pos)) << "one record only";
	EXPECT_EQ(1, pos);
	// The version is the revision byte printed nibble by nibble in decimal: 0x0A gives V0.10.
	EXPECT_EQ("system type\t\t: Mikrotik RB532\n"
		  "machine\t\t\t: Unknown\n"
		  "processor\t\t: 0\n"
		  "cpu model\t\t: MIPS 4Kc V0.10\n"
		  "BogoMIPS\t\t: 500.00\n"
		  "wait instruction\t: yes\n"
		  "microsecond timers\t: yes\n"
		  "tlb_entries\t\t: 16\n"
		  "extra interrupt vector\t: yes\n"
		  "hardware watchpoint\t: yes, count: 1, address/irw mask: [0x0fff]\n"
		  "isa\t\t\t: mips1 mips2 mips32r1\n"
		  "ASEs implemented\t:\n"
		  "shadow register sets\t: 1\n"
		  "kscratch registers\t: 0\n"
		  "package\t\t\t: 0\n"
		  "core\t\t\t: 0\n"
		  "VCED exceptions\t\t: not available\n"
		  "VCEI exceptions\t\t: not available\n"
		  "\n",
		  text);
}

TEST(CpuInfo, FpuSuffixAndExtensions)
{
	probe();
	cpu_data[0].options |= MIPS_CPU_FPU | MIPS_CPU_EVA | MIPS_CPU_HTW;
	// The low byte 0x23 becomes "FPU V2.3".
	cpu_data[0].fpu_id = 0x00000523;
	cpu_data[0].ases |= MIPS_ASE_VZ;
	// The record shows the number of bits set, and 0x0C has two.
	cpu_data[0].kscratch_mask = 0x0C;
	// 1234567 / 2000 is 617.2835, shown with two decimals as 617.28.
	cpu_data[0].udelay_val = 1234567;
	std::string text;
	loff_t pos = 0;
	mips_cpuinfo_show(reinterpret_cast<seq_file *>(&text), mips_cpuinfo_start(nullptr, &pos));
	EXPECT_NE(std::string::npos, text.find("cpu model\t\t: MIPS 4Kc V0.10  FPU V2.3\n")) << text;
	EXPECT_NE(std::string::npos, text.find("BogoMIPS\t\t: 617.28\n")) << text;
	EXPECT_NE(std::string::npos, text.find("ASEs implemented\t: vz eva htw\n")) << text;
	EXPECT_NE(std::string::npos, text.find("kscratch registers\t: 2\n")) << text;
}

}  // namespace

namespace {

int extra_line(notifier_entry *, unsigned long, void *data)
{
	auto *args = static_cast<cpuinfo_notifier_args *>(data);
	quarn::seq_printf(args->m, "extra\t\t\t: cpu %lu\n", args->n);
	return NOTIFY_OK;
}

TEST(CpuInfo, NotifierLinesComeBeforeTheBlankLine)
{
	probe();
	// Static because the entry stays registered after the test returns. Records shown later in the
	// same run carry the extra line as well, so a test that compares the whole text, as
	// RecordOfThe4Kc does, has to run before this one.
	static notifier_entry nb = { extra_line, nullptr, 0 };
	ASSERT_EQ(0, register_cpuinfo_notifier(&nb));
	std::string text;
	loff_t pos = 0;
	mips_cpuinfo_show(reinterpret_cast<seq_file *>(&text), mips_cpuinfo_start(nullptr, &pos));
	EXPECT_NE(std::string::npos, text.find("not available\nextra\t\t\t: cpu 0\n\n")) << text;
}

}  // namespace
