// Identifying the processor: the maker and part from the processor-id
// register, the options, ISA level and TLB size from the configuration
// registers, the boot report and the options that switch features off.
// Runs once, first thing in the architecture set-up, before any of the
// code that reads cpu_data.
#include "cpu_data.h"

#include "init.h"
#include "mipsregs.h"
#include "panic.h"
#include "printk.h"
#include "traps.h"

namespace quarn {

cpu_description cpu_data[1];
const char *cpu_name_table[1];

namespace {

// Processor-id fields.
constexpr u32 PRID_COMP_MASK = 0x00FF0000;
constexpr u32 PRID_IMP_MASK = 0x0000FF00;
constexpr u32 PRID_REV_MASK = 0x000000FF;

constexpr u32 PRID_COMP_LEGACY = 0x000000;
constexpr u32 PRID_COMP_MIPS = 0x010000;
constexpr u32 PRID_COMP_BROADCOM = 0x020000;
constexpr u32 PRID_COMP_ALCHEMY = 0x030000;
constexpr u32 PRID_COMP_SIBYTE = 0x040000;
constexpr u32 PRID_COMP_SANDCRAFT = 0x050000;
constexpr u32 PRID_COMP_NXP = 0x060000;
constexpr u32 PRID_COMP_NETLOGIC = 0x0C0000;
constexpr u32 PRID_COMP_CAVIUM = 0x0D0000;
constexpr u32 PRID_COMP_INGENIC_D0 = 0xD00000;
constexpr u32 PRID_COMP_INGENIC_D1 = 0xD10000;
constexpr u32 PRID_COMP_INGENIC_E1 = 0xE10000;

// Configuration-register bits.
constexpr u32 MIPS_CONF_M = 1u << 31;
constexpr u32 MIPS_CONF_MT_SHIFT = 7;
constexpr u32 MIPS_CONF_AR_SHIFT = 10;
constexpr u32 MIPS_CONF_AT_SHIFT = 13;
constexpr u32 MIPS_CONF4_MMUEXTDEF = 0xC000;
constexpr u32 MIPS_CONF4_MMUEXTDEF_MMUSIZEEXT = 0x4000;
constexpr u32 MIPS_CONF4_MMUEXTDEF_FTLBSIZEEXT = 0x8000;
constexpr u32 MIPS_CONF4_MMUEXTDEF_VTLBSIZEEXT = 0xC000;
constexpr u32 MIPS_CONF6_FTLBEN = 1u << 4;
constexpr u32 MIPS_CONF7_34K_ERRATUM = 1u << 2;
constexpr u32 PG_IEC = 1u << 27;
constexpr u32 PWCTL_PWEN = 1u << 31;

constexpr u32 CP0_PWCTL_REG = CP0_WIRED;  // select 6
constexpr u32 CP0_PAGEGRAIN_REG = CP0_PAGEMASK;  // select 1

bool dsp_disabled;
bool htw_disabled;
bool ftlb_disabled;
bool fpu_disabled;
bool ftlb_configured;

void set_name(const char *name) { cpu_name_table[0] = name; }

void set_type(cpu_description &c, u32 type, const char *name)
{
	c.cputype = type;
	set_name(name);
}

u32 implementation(const cpu_description &c) { return c.processor_id & PRID_IMP_MASK; }
u32 revision(const cpu_description &c) { return c.processor_id & PRID_REV_MASK; }

void set_nofpu_state(cpu_description &c)
{
	c.options &= ~MIPS_CPU_FPU;
	c.fpu_msk31 = FPU_CSR_NOFPU_MASK;
	c.fpu_id = 0;
	if (c.isa_level & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 |
			   MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_R6)) {
		c.fpu_id |= 0x30000;  // single and double formats
		if (c.isa_level & (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_R6))
			c.fpu_id |= 0x700000;  // 64-bit registers, long and word formats
	}
}

// Configuration decoding, one routine per register; each answers whether
// the next register exists (bit 31).
u32 decode_config0(cpu_description &c)
{
	u32 config0 = read_c0_config(0);
	u32 mt = (config0 >> MIPS_CONF_MT_SHIFT) & 7;
	if (mt == 1 || mt == 4)
		c.options |= MIPS_CPU_TLB;

	u32 isa = (config0 >> MIPS_CONF_AT_SHIFT) & 3;
	u32 rel = (config0 >> MIPS_CONF_AR_SHIFT) & 7;
	if (isa == 0 && rel == 0)
		c.isa_level = MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1;
	else if (isa == 0 && rel == 1)
		c.isa_level = MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2;
	else if (isa == 0 && rel == 2)
		c.isa_level = MIPS_CPU_ISA_M32R6;
	else if (isa == 2 && rel == 0)
		c.isa_level = 0x5F;
	else if (isa == 2 && rel == 1)
		c.isa_level = 0xFF;
	else if (isa == 2 && rel == 2)
		c.isa_level = MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
	else
		panic("Unsupported ISA type, c0.config0: %d.", static_cast<int>(config0));
	return config0 & MIPS_CONF_M;
}

u32 decode_config1(cpu_description &c)
{
	u32 config1 = read_c0_config(1);
	if (config1 & (1u << 5))
		c.ases |= MIPS_ASE_MDMX;
	if (config1 & (1u << 3))
		c.options |= MIPS_CPU_WATCH;
	if (config1 & (1u << 2))
		c.ases |= MIPS_ASE_MIPS16;
	if (config1 & (1u << 1))
		c.options |= MIPS_CPU_EJTAG;
	if (config1 & 1u)
		c.options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
	c.tlbsize = static_cast<int>((config1 >> 25) & 0x3F) + 1;
	c.tlbsizevtlb = c.tlbsize;
	c.tlbsizeftlbsets = 0;
	return config1 & MIPS_CONF_M;
}

u32 decode_config2(cpu_description &c)
{
	u32 config2 = read_c0_config(2);
	if (config2 & 0xF0)
		c.scache.flags &= static_cast<u8>(~MIPS_CACHE_NOT_PRESENT);
	return config2 & MIPS_CONF_M;
}

u32 decode_config3(cpu_description &c)
{
	u32 config3 = read_c0_config(3);
	if (config3 & (1u << 1)) {
		c.ases |= MIPS_ASE_SMARTMIPS;
		c.options |= MIPS_CPU_RIXI;
	}
	if (config3 & (1u << 12))
		c.options |= MIPS_CPU_RIXI;
	if (config3 & (1u << 10))
		c.ases |= MIPS_ASE_DSP;
	if (config3 & (1u << 11))
		c.ases |= MIPS_ASE_DSP2P;
	if (config3 & (1u << 5))
		c.options |= MIPS_CPU_VINT;
	if (config3 & (1u << 6))
		c.options |= MIPS_CPU_VEIC;
	if (config3 & (1u << 2))
		c.ases |= MIPS_ASE_MIPSMT;
	if (config3 & (1u << 13))
		c.options |= MIPS_CPU_ULRI;
	if (config3 & (3u << 14))
		c.options |= MIPS_CPU_MICROMIPS;
	if (config3 & (1u << 23))
		c.ases |= MIPS_ASE_VZ;
	if (config3 & (1u << 25))
		c.options |= MIPS_CPU_SEGMENTS;
	if (config3 & (1u << 28))
		c.ases |= MIPS_ASE_MSA;
	if (config3 & (1u << 24)) {
		c.options |= MIPS_CPU_HTW;
		c.htw_seq = 0;
	}
	if (config3 & (1u << 3))
		c.options |= MIPS_CPU_CDMM;
	return config3 & MIPS_CONF_M;
}

u32 decode_config4(cpu_description &c)
{
	u32 config4 = read_c0_config(4);
	if (((config4 >> 29) & 3) == 2)
		c.options |= MIPS_CPU_TLBINV;

	u32 ext = config4 & MIPS_CONF4_MMUEXTDEF;
	if (ext == MIPS_CONF4_MMUEXTDEF_MMUSIZEEXT) {
		c.tlbsize += static_cast<int>(config4 & 0xFF) * 0x40;
		c.tlbsizevtlb = c.tlbsize;
	} else if (ext == MIPS_CONF4_MMUEXTDEF_VTLBSIZEEXT) {
		c.tlbsizevtlb += static_cast<int>(((config4 >> 24) & 0xF) << 6);
		c.tlbsize = c.tlbsizevtlb;
	}
	if ((ext == MIPS_CONF4_MMUEXTDEF_FTLBSIZEEXT || ext == MIPS_CONF4_MMUEXTDEF_VTLBSIZEEXT) &&
	    !ftlb_disabled) {
		// The FTLB page size field: 1 selects 4 KiB pages.
		u32 size_mask = ext == MIPS_CONF4_MMUEXTDEF_VTLBSIZEEXT ? 0x1F00 : 0x0700;
		u32 newcf4 = (config4 & ~size_mask) | (1u << 8);
		write_c0_config(4, newcf4);
		u32 back = read_c0_config(4);
		if (back != newcf4) {
			printk(KERN_ERR "PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n",
			       4096UL, back);
			mips_set_ftlb_enable(0);
		} else {
			c.tlbsizeftlbways = static_cast<int>((back >> 4) & 0xF) + 2;
			c.tlbsizeftlbsets = 1 << (back & 0xF);
			c.tlbsize += c.tlbsizeftlbways * c.tlbsizeftlbsets;
			ftlb_configured = true;
		}
	}
	c.kscratch_mask = static_cast<u8>((config4 >> 16) & 0xFF);
	return config4 & MIPS_CONF_M;
}

void decode_config5(cpu_description &c)
{
	u32 config5 = read_c0_config(5);
	config5 &= ~((1u << 2) | (1u << 9));
	write_c0_config(5, config5);
	if (config5 & (1u << 28))
		c.options |= MIPS_CPU_EVA;
	if (config5 & (1u << 3))
		c.options |= MIPS_CPU_MAAR;
	if (config5 & (1u << 4))
		c.options |= MIPS_CPU_RW_LLB;
}

// Makers' tables: implementation number and the type and name it gives.
struct cpu_part {
	u32 imp;
	u32 type;
	const char *name;
};

const cpu_part mips_parts[] = {
	{ 0x0000, CPU_QEMU_GENERIC, "MIPS GENERIC QEMU" },
	{ 0x8000, CPU_4KC, "MIPS 4Kc" },
	{ 0x8100, CPU_5KC, "MIPS 5Kc" },
	{ 0x8200, CPU_20KC, "MIPS 20Kc" },
	{ 0x8400, CPU_4KEC, "MIPS 4KEc" },
	{ 0x9000, CPU_4KEC, "MIPS 4KEc" },
	{ 0x8600, CPU_4KSC, "MIPS 4KSc" },
	{ 0x9200, CPU_4KSC, "MIPS 4KSc" },
	{ 0x8800, CPU_25KF, "MIPS 25Kc" },
	{ 0x8900, CPU_5KE, "MIPS 5KE" },
	{ 0x9300, CPU_24K, "MIPS 24Kc" },
	{ 0x9500, CPU_34K, "MIPS 34Kc" },
	{ 0x9600, CPU_24K, "MIPS 24KEc" },
	{ 0x9700, CPU_74K, "MIPS 74Kc" },
	{ 0x9900, CPU_1004K, "MIPS 1004Kc" },
	{ 0x9A00, CPU_1074K, "MIPS 1074Kc" },
	{ 0x9C00, CPU_M14KC, "MIPS M14Kc" },
	{ 0x9E00, CPU_M14KEC, "MIPS M14KEc" },
	{ 0xA000, CPU_INTERAPTIV, "MIPS interAptiv" },
	{ 0xA100, CPU_INTERAPTIV, "MIPS interAptiv (multi)" },
	{ 0xA200, CPU_PROAPTIV, "MIPS proAptiv" },
	{ 0xA300, CPU_PROAPTIV, "MIPS proAptiv (multi)" },
	{ 0xA700, CPU_M5150, "MIPS M5150" },
	{ 0xA800, CPU_P5600, "MIPS P5600" },
};

const cpu_part *find_part(const cpu_part *parts, size_t n, u32 imp)
{
	for (size_t i = 0; i < n; i++)
		if (parts[i].imp == imp)
			return &parts[i];
	return nullptr;
}

// Legacy parts: fixed options, ISA level and TLB size.
constexpr u64 R3K_OPTS = MIPS_CPU_TLB | MIPS_CPU_FPU;
constexpr u64 R4K_OPTS = MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER |
			 MIPS_CPU_LLSC;
constexpr u64 R4K_FPU = R4K_OPTS | MIPS_CPU_FPU | MIPS_CPU_32FPR;

struct legacy_part {
	u32 imp;
	u32 type;
	const char *name;
	u32 isa;
	u64 options;
	int tlbsize;
};

const legacy_part legacy_parts[] = {
	{ 0x0100, CPU_R2000, "R2000", 0, R3K_OPTS, 64 },
	{ 0x0300, CPU_R6000, "R6000", MIPS_CPU_ISA_II, MIPS_CPU_TLB | MIPS_CPU_FPU | MIPS_CPU_LLSC, 32 },
	{ 0x0600, CPU_R6000A, "R6000A", MIPS_CPU_ISA_II, MIPS_CPU_TLB | MIPS_CPU_FPU | MIPS_CPU_LLSC, 32 },
	{ 0x0B00, CPU_R4300, "R4300", MIPS_CPU_ISA_III, R4K_FPU, 32 },
	{ 0x2000, CPU_R4600, "R4600", MIPS_CPU_ISA_III, R4K_OPTS | MIPS_CPU_FPU, 48 },
	{ 0x2100, CPU_R4700, "R4700", MIPS_CPU_ISA_III, R4K_FPU, 48 },
	{ 0x2D00, CPU_TX49XX, "R49XX", MIPS_CPU_ISA_III, R4K_OPTS, 48 },
	{ 0x2300, CPU_R5000, "R5000", MIPS_CPU_ISA_IV, R4K_FPU, 48 },
	{ 0x5400, CPU_R5432, "R5432", MIPS_CPU_ISA_IV, R4K_FPU, 48 },
	{ 0x5500, CPU_R5500, "R5500", MIPS_CPU_ISA_IV, R4K_FPU, 48 },
	{ 0x2800, CPU_NEVADA, "Nevada", MIPS_CPU_ISA_IV, R4K_FPU, 48 },
	{ 0x2700, CPU_RM7000, "RM7000", MIPS_CPU_ISA_IV, R4K_FPU, 48 },
	{ 0x1000, CPU_R8000, "RM8000", MIPS_CPU_ISA_IV,
	  MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_FPU | MIPS_CPU_32FPR | MIPS_CPU_LLSC, 384 },
	{ 0x0900, CPU_R10000, "R10000", MIPS_CPU_ISA_IV, R4K_FPU, 64 },
	{ 0x0E00, CPU_R12000, "R12000", MIPS_CPU_ISA_IV, R4K_FPU, 64 },
};

void legacy(cpu_description &c, u32 type, const char *name, u32 isa, u64 options, int tlbsize)
{
	set_type(c, type, name);
	c.isa_level = isa;
	c.options = options;
	c.tlbsize = tlbsize;
}

// The parts whose revision (or configuration) picks the name.
bool cpu_probe_legacy_by_revision(cpu_description &c)
{
	u32 rev = revision(c);
	switch (implementation(c)) {
	case 0x0200:
		if (rev == 0x30)
			legacy(c, CPU_R3000A, "R3000A", 0, R3K_OPTS, 64);
		else
			legacy(c, CPU_R3000, "R3000", 0, R3K_OPTS, 64);
		return true;
	case 0x0400: {
		// Config bit 17 set: no secondary cache.
		bool pc = (read_c0_config(0) & (1u << 17)) != 0;
		bool r4400 = rev >= 0x40;
		u32 type = r4400 ? (pc ? CPU_R4400PC : CPU_R4400SC) : (pc ? CPU_R4000PC : CPU_R4000SC);
		const char *name = r4400 ? (pc ? "R4400PC" : "R4400SC") : (pc ? "R4000PC" : "R4000SC");
		legacy(c, type, name, MIPS_CPU_ISA_III, R4K_FPU | MIPS_CPU_WATCH, 48);
		return true;
	}
	case 0x0C00: {
		static const legacy_part vr41xx[] = {
			{ 0x50, CPU_VR4111, "NEC VR4111", 0, 0, 0 },
			{ 0x60, CPU_VR4121, "NEC VR4121", 0, 0, 0 },
			{ 0x70, CPU_VR4122, "NEC VR4122", 0, 0, 0 },
			{ 0x73, CPU_VR4181A, "NEC VR4181A", 0, 0, 0 },
			{ 0x80, CPU_VR4131, "NEC VR4131", 0, 0, 0 },
			{ 0x84, CPU_VR4133, "NEC VR4133", 0, 0, 0 },
		};
		const legacy_part *found = nullptr;
		for (const legacy_part &p : vr41xx)
			if ((rev & 0xF0) == (p.imp & 0xF0) && (rev & 0x0F) >= (p.imp & 0x0F))
				found = &p;
		if (found) {
			legacy(c, found->type, found->name, MIPS_CPU_ISA_III, R4K_OPTS, 32);
		} else {
			printk(KERN_INFO "Unexpected CPU of NEC VR4100 series\n");
			legacy(c, CPU_VR41XX, "NEC Vr41xx", MIPS_CPU_ISA_III, R4K_OPTS, 32);
		}
		return true;
	}
	case 0x2200:
		if ((rev & 0xF0) == 0x40)
			legacy(c, CPU_TX3927, "TX3927", 0, MIPS_CPU_TLB, 64);
		else if ((rev & 0xF0) == 0x30)
			legacy(c, CPU_TX3922, "TX3922", 0, MIPS_CPU_TLB, 64);
		else
			legacy(c, CPU_TX3912, "TX3912", 0, MIPS_CPU_TLB, 32);
		return true;
	case 0x0F00:
		if (rev >= 0x20)
			legacy(c, CPU_R16000, "R16000", MIPS_CPU_ISA_IV, R4K_FPU, 64);
		else
			legacy(c, CPU_R14000, "R14000", MIPS_CPU_ISA_IV, R4K_FPU, 64);
		return true;
	case 0x6300:
		if (rev >= 0x05)
			legacy(c, CPU_LOONGSON3, "ICT Loongson-3", MIPS_CPU_ISA_III, R4K_OPTS | MIPS_CPU_FPU, 64);
		else
			legacy(c, CPU_LOONGSON2, "ICT Loongson-2", MIPS_CPU_ISA_III, R4K_FPU, 64);
		return true;
	case 0x4200:
		set_type(c, CPU_LOONGSON1, "Loongson 1B");
		mips_decode_configs();
		return true;
	default:
		return false;
	}
}

void cpu_probe_legacy(cpu_description &c)
{
	if (cpu_probe_legacy_by_revision(c))
		return;
	for (const legacy_part &p : legacy_parts)
		if (p.imp == implementation(c)) {
			legacy(c, p.type, p.name, p.isa, p.options, p.tlbsize);
			return;
		}
}

void cpu_probe_mips(cpu_description &c)
{
	c.writecombine = 0x700;
	const cpu_part *part = find_part(mips_parts, sizeof(mips_parts) / sizeof(mips_parts[0]),
					 implementation(c));
	if (part)
		set_type(c, part->type, part->name);
	switch (c.cputype) {
	case CPU_INTERAPTIV:
	case CPU_PROAPTIV:
	case CPU_M5150:
	case CPU_P5600:
		break;
	default:
		c.writecombine = 0x200;
		break;
	}
	mips_decode_configs();
}

void cpu_probe_broadcom(cpu_description &c)
{
	u32 imp = implementation(c);
	u32 rev = revision(c);
	if (imp == 0x4000 || imp == 0x8000)
		set_type(c, CPU_BMIPS32, "Broadcom BMIPS32");
	else if (imp == 0x9000 || imp == 0x9100 || imp == 0x0000)
		set_type(c, CPU_BMIPS3300, "Broadcom BMIPS3300");
	else if (imp == 0xA000 && rev >= 0x40 && rev <= 0x6F)
		set_type(c, CPU_BMIPS4380, "Broadcom BMIPS4380");
	else if (imp == 0xA000)
		set_type(c, CPU_BMIPS4350, "Broadcom BMIPS4350");
	else if (imp == 0x5A00 || imp == 0x5B00)
		set_type(c, CPU_BMIPS5000, "Broadcom BMIPS5000");
	mips_decode_configs();
}

void cpu_probe_alchemy(cpu_description &c)
{
	u32 imp = implementation(c);
	if (imp == 0x8000 || imp == 0x8100) {
		switch ((c.processor_id >> 24) & 0xFF) {
		case 0: set_type(c, CPU_ALCHEMY, "Au1000"); break;
		case 1: set_type(c, CPU_ALCHEMY, "Au1500"); break;
		case 2: set_type(c, CPU_ALCHEMY, "Au1100"); break;
		case 3: set_type(c, CPU_ALCHEMY, "Au1550"); break;
		case 4:
			set_type(c, CPU_ALCHEMY, revision(c) == 2 ? "Au1210" : "Au1200");
			break;
		default: set_type(c, CPU_ALCHEMY, "Au1xxx"); break;
		}
	} else if (imp == 0x9000) {
		set_type(c, CPU_ALCHEMY, "Au1300");
	}
	mips_decode_configs();
}

void cpu_probe_sibyte(cpu_description &c)
{
	if (implementation(c) == 0x0100)
		set_type(c, CPU_SB1, "SiByte SB1");
	else if (implementation(c) == 0x1100)
		set_type(c, CPU_SB1A, "SiByte SB1A");
	mips_decode_configs();
}

void cpu_probe_netlogic(cpu_description &c)
{
	u32 imp = implementation(c);
	switch (imp) {
	case 0x1000: case 0x1100:
		set_type(c, CPU_XLP, "Netlogic XLP");
		break;
	case 0x1200: case 0x1300: case 0x1500:
		set_type(c, CPU_XLP, "Broadcom XLPII");
		break;
	case 0x0000: case 0x0200: case 0x0400: case 0x0600: case 0x0800: case 0x0A00:
	case 0x0B00: case 0x0C00: case 0x0F00:
		set_type(c, CPU_XLR, "Netlogic XLR");
		break;
	case 0x8000: case 0x8100: case 0x8800: case 0x8900: case 0x8C00: case 0x8E00:
	case 0x8F00: case 0xCE00:
		set_type(c, CPU_XLR, "Netlogic XLS");
		break;
	default:
		printk(KERN_INFO "Unknown Netlogic chip id [%02x]!\n", imp >> 8);
		return;
	}
	mips_decode_configs();
}

void cpu_probe_cavium(cpu_description &c)
{
	switch (implementation(c)) {
	case 0x0000: case 0x0100: case 0x0200:
		set_type(c, CPU_CAVIUM_OCTEON, "Cavium Octeon");
		break;
	case 0x0300: case 0x0400: case 0x0600: case 0x0700:
		set_type(c, CPU_CAVIUM_OCTEON_PLUS, "Cavium Octeon+");
		break;
	case 0x9000: case 0x9100: case 0x9200: case 0x9300: case 0x9400:
		set_type(c, CPU_CAVIUM_OCTEON2, "Cavium Octeon II");
		break;
	case 0x9500: case 0x9600: case 0x9700:
		set_type(c, CPU_CAVIUM_OCTEON3, "Cavium Octeon III");
		break;
	default:
		printk(KERN_INFO "Unknown Octeon chip!\n");
		c.cputype = CPU_UNKNOWN;
		return;
	}
	mips_decode_configs();
}

void cpu_probe_ingenic(cpu_description &c)
{
	if (implementation(c) != 0x0200)
		panic("Unknown Ingenic Processor ID!");
	set_type(c, CPU_JZRISC, "Ingenic JZRISC");
	mips_decode_configs();
}

int nodsp_option(char *)
{
	cpu_data[0].ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
	dsp_disabled = true;
	return 1;
}
boot_setup("nodsp", nodsp_option);

void clear_htw_option(cpu_description &c)
{
	c.options &= ~MIPS_CPU_HTW;
	mips_cp0_write(CP0_PWCTL_REG, 6, mips_cp0_read(CP0_PWCTL_REG, 6) & ~PWCTL_PWEN);
}

int nohtw_option(char *)
{
	htw_disabled = true;
	clear_htw_option(cpu_data[0]);
	return 1;
}
boot_setup("nohtw", nohtw_option);

int noftlb_option(char *)
{
	cpu_description &c = cpu_data[0];
	if (!ftlb_configured)
		return 1;
	mips_set_ftlb_enable(0);
	if ((read_c0_config(4) & MIPS_CONF4_MMUEXTDEF) == MIPS_CONF4_MMUEXTDEF_FTLBSIZEEXT) {
		printk(KERN_WARNING "FTLB could not be disabled!\n");
		return 1;
	}
	ftlb_disabled = true;
	ftlb_configured = false;
	printk(KERN_INFO "FTLB has been disabled\n");
	c.tlbsize -= c.tlbsizeftlbways * c.tlbsizeftlbsets;
	c.tlbsizeftlbsets = 0;
	c.tlbsizeftlbways = 0;
	return 1;
}
boot_setup("noftlb", noftlb_option);

int nofpu_option(char *)
{
	set_nofpu_state(cpu_data[0]);
	fpu_disabled = true;
	return 1;
}
boot_setup("nofpu", nofpu_option);

}  // namespace

void mips_set_ftlb_enable(int enable)
{
	u32 type = cpu_data[0].cputype;
	if (type != CPU_P5600 && type != CPU_PROAPTIV)
		return;
	u32 config6 = read_c0_config(6);
	if (enable)
		config6 |= MIPS_CONF6_FTLBEN;
	else
		config6 &= ~MIPS_CONF6_FTLBEN;
	write_c0_config(6, config6);
}

void mips_decode_configs()
{
	cpu_description &c = cpu_data[0];

	c.options = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC |
		    MIPS_CPU_MCHECK | MIPS_CPU_LLSC;
	c.scache.flags = MIPS_CACHE_NOT_PRESENT;

	if (!ftlb_disabled)
		mips_set_ftlb_enable(1);

	// Each register says whether the next one exists.
	if (decode_config0(c) && decode_config1(c) && decode_config2(c) && decode_config3(c) &&
	    decode_config4(c))
		decode_config5(c);

	mips_probe_watch_registers(&c);

	if (c.options & MIPS_CPU_RIXI) {
		mips_cp0_write(CP0_PAGEGRAIN_REG, 1, mips_cp0_read(CP0_PAGEGRAIN_REG, 1) | PG_IEC);
		if (mips_cp0_read(CP0_PAGEGRAIN_REG, 1) & PG_IEC)
			c.options |= MIPS_CPU_RIXIEX;
	}

	if (c.isa_level & MIPS_CPU_ISA_R6)
		c.core = static_cast<int>(mips_cp0_read(CP0_PRID, 1) & 0x3FF);
}

void mips_cpu_probe()
{
	cpu_description &c = cpu_data[0];

	c.fpu_id = 0;
	c.cputype = CPU_UNKNOWN;
	set_name("unknown");
	c.writecombine = 0x200;
	c.fpu_csr31 = 0;
	c.fpu_msk31 = FPU_CSR_NOFPU_MASK;

	c.processor_id = mips_cp0_read(CP0_PRID, 0);
	switch (c.processor_id & PRID_COMP_MASK) {
	case PRID_COMP_LEGACY: cpu_probe_legacy(c); break;
	case PRID_COMP_MIPS: cpu_probe_mips(c); break;
	case PRID_COMP_BROADCOM: cpu_probe_broadcom(c); break;
	case PRID_COMP_ALCHEMY: cpu_probe_alchemy(c); break;
	case PRID_COMP_SIBYTE: cpu_probe_sibyte(c); break;
	case PRID_COMP_SANDCRAFT:
		if (implementation(c) == 0x0400)
			set_type(c, CPU_SR71000, "Sandcraft SR71000");
		mips_decode_configs();
		break;
	case PRID_COMP_NXP:
		if (implementation(c) == 0x1200)
			set_type(c, CPU_PR4450, "Philips PR4450");
		mips_decode_configs();
		break;
	case PRID_COMP_NETLOGIC: cpu_probe_netlogic(c); break;
	case PRID_COMP_CAVIUM: cpu_probe_cavium(c); break;
	case PRID_COMP_INGENIC_D0:
	case PRID_COMP_INGENIC_D1:
	case PRID_COMP_INGENIC_E1:
		cpu_probe_ingenic(c);
		break;
	default:
		break;
	}

	if (fpu_disabled)
		c.options &= ~MIPS_CPU_FPU;
	if (dsp_disabled)
		c.ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
	if (htw_disabled)
		clear_htw_option(c);

	if (!(c.options & MIPS_CPU_FPU))
		set_nofpu_state(c);

	c.srsets = 1;
	if (c.isa_level & MIPS_CPU_ISA_R6) {
		c.srsets = static_cast<int>((mips_cp0_read(CP0_STATUS, 2) >> 26) & 0xF) + 1;
		c.options |= MIPS_CPU_PCI;
	}
}

const char *cpu_name_string()
{
	return cpu_name_table[0] ? cpu_name_table[0] : "unknown";
}

void mips_cpu_report()
{
	const cpu_description &c = cpu_data[0];
	printk(KERN_INFO "CPU%d revision is: %08x (%s)\n", 0, c.processor_id, cpu_name_string());
	if (c.options & MIPS_CPU_FPU)
		printk(KERN_INFO "FPU revision is: %08x\n", c.fpu_id);
}

void mips_check_bugs()
{
	const cpu_description &c = cpu_data[0];
	if (c.cputype == CPU_34K && revision(c) < 0x23)
		write_c0_config(7, read_c0_config(7) | MIPS_CONF7_34K_ERRATUM);
}

const char *mips_get_machine_name()
{
	return "Unknown";
}

}  // namespace quarn
