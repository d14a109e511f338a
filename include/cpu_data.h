// The processor description filled by the CPU probe at the start of the
// architecture set-up and read by the cache, TLB, exception, timer, idle,
// delay and PCI code. One entry: the system runs on one processor.
#pragma once

#include "types.h"

namespace quarn {

struct seq_file;

// Processor types. The numbers are part of what the boot messages print
// ("No TLB refill handler yet (CPU type: %d)"): keep the order.
enum cpu_type : u32 {
	CPU_UNKNOWN,
	CPU_R2000, CPU_R3000, CPU_R3000A, CPU_R3041, CPU_R3051, CPU_R3052, CPU_R3081, CPU_R3081E,
	CPU_R6000, CPU_R6000A,
	CPU_R4000PC, CPU_R4000SC, CPU_R4000MC, CPU_R4200, CPU_R4300, CPU_R4310,
	CPU_R4400PC, CPU_R4400SC, CPU_R4400MC, CPU_R4600, CPU_R4640, CPU_R4650,
	CPU_R4700, CPU_R5000, CPU_R5500, CPU_NEVADA, CPU_R5432, CPU_R10000,
	CPU_R12000, CPU_R14000, CPU_R16000, CPU_VR41XX, CPU_VR4111, CPU_VR4121, CPU_VR4122,
	CPU_VR4131, CPU_VR4133, CPU_VR4181, CPU_VR4181A, CPU_RM7000,
	CPU_SR71000, CPU_TX49XX,
	CPU_R8000,
	CPU_TX3912, CPU_TX3922, CPU_TX3927,
	CPU_4KC, CPU_4KEC, CPU_4KSC, CPU_24K, CPU_34K, CPU_1004K, CPU_74K,
	CPU_ALCHEMY, CPU_PR4450, CPU_BMIPS32, CPU_BMIPS3300, CPU_BMIPS4350,
	CPU_BMIPS4380, CPU_BMIPS5000, CPU_JZRISC, CPU_LOONGSON1, CPU_M14KC,
	CPU_M14KEC, CPU_INTERAPTIV, CPU_P5600, CPU_PROAPTIV, CPU_1074K, CPU_M5150,
	CPU_5KC, CPU_5KE, CPU_20KC, CPU_25KF, CPU_SB1, CPU_SB1A, CPU_LOONGSON2,
	CPU_LOONGSON3, CPU_CAVIUM_OCTEON, CPU_CAVIUM_OCTEON_PLUS,
	CPU_CAVIUM_OCTEON2, CPU_CAVIUM_OCTEON3, CPU_XLR, CPU_XLP,
	CPU_QEMU_GENERIC,
	CPU_LAST
};

static_assert(CPU_4KC == 47 && CPU_74K == 53 && CPU_ALCHEMY == 54 && CPU_JZRISC == 61);
static_assert(CPU_M14KC == 63 && CPU_1074K == 68 && CPU_M5150 == 69);
static_assert(CPU_CAVIUM_OCTEON == 78 && CPU_CAVIUM_OCTEON3 == 81 && CPU_QEMU_GENERIC == 84);

// ISA levels.
constexpr u32 MIPS_CPU_ISA_II = 0x1;
constexpr u32 MIPS_CPU_ISA_III = 0x2;
constexpr u32 MIPS_CPU_ISA_IV = 0x4;
constexpr u32 MIPS_CPU_ISA_V = 0x8;
constexpr u32 MIPS_CPU_ISA_M32R1 = 0x10;
constexpr u32 MIPS_CPU_ISA_M32R2 = 0x20;
constexpr u32 MIPS_CPU_ISA_M64R1 = 0x40;
constexpr u32 MIPS_CPU_ISA_M64R2 = 0x80;
constexpr u32 MIPS_CPU_ISA_M32R6 = 0x100;
constexpr u32 MIPS_CPU_ISA_M64R6 = 0x200;
constexpr u32 MIPS_CPU_ISA_R6 = MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
constexpr u32 MIPS_CPU_ISA_32_64 = 0x3F0;

// Option flags.
constexpr u64 MIPS_CPU_TLB = 0x1;
constexpr u64 MIPS_CPU_4KEX = 0x2;
constexpr u64 MIPS_CPU_4K_CACHE = 0x8;
constexpr u64 MIPS_CPU_FPU = 0x20;
constexpr u64 MIPS_CPU_32FPR = 0x40;
constexpr u64 MIPS_CPU_COUNTER = 0x80;
constexpr u64 MIPS_CPU_WATCH = 0x100;
constexpr u64 MIPS_CPU_DIVEC = 0x200;
constexpr u64 MIPS_CPU_MCHECK = 0x2000;
constexpr u64 MIPS_CPU_EJTAG = 0x4000;
constexpr u64 MIPS_CPU_LLSC = 0x10000;
constexpr u64 MIPS_CPU_INCLUSIVE_CACHES = 0x20000;
constexpr u64 MIPS_CPU_PREFETCH = 0x40000;
constexpr u64 MIPS_CPU_VINT = 0x80000;
constexpr u64 MIPS_CPU_VEIC = 0x100000;
constexpr u64 MIPS_CPU_ULRI = 0x200000;
constexpr u64 MIPS_CPU_PCI = 0x400000;
constexpr u64 MIPS_CPU_RIXI = 0x800000;
constexpr u64 MIPS_CPU_MICROMIPS = 0x1000000;
constexpr u64 MIPS_CPU_TLBINV = 0x2000000;
constexpr u64 MIPS_CPU_SEGMENTS = 0x4000000;
constexpr u64 MIPS_CPU_EVA = 0x80000000;
constexpr u64 MIPS_CPU_HTW = 0x100000000;
constexpr u64 MIPS_CPU_RIXIEX = 0x200000000;
constexpr u64 MIPS_CPU_MAAR = 0x400000000;
constexpr u64 MIPS_CPU_RW_LLB = 0x1000000000;
constexpr u64 MIPS_CPU_XPA = 0x2000000000;
constexpr u64 MIPS_CPU_CDMM = 0x4000000000;

// Application-specific extensions.
constexpr u32 MIPS_ASE_MIPS16 = 0x1;
constexpr u32 MIPS_ASE_MDMX = 0x2;
constexpr u32 MIPS_ASE_SMARTMIPS = 0x8;
constexpr u32 MIPS_ASE_DSP = 0x10;
constexpr u32 MIPS_ASE_MIPSMT = 0x20;
constexpr u32 MIPS_ASE_DSP2P = 0x40;
constexpr u32 MIPS_ASE_VZ = 0x80;
constexpr u32 MIPS_ASE_MSA = 0x100;

// Cache descriptor flags.
constexpr u8 MIPS_CACHE_NOT_PRESENT = 0x01;
constexpr u8 MIPS_CACHE_VTAG = 0x02;
constexpr u8 MIPS_CACHE_ALIASES = 0x04;
constexpr u8 MIPS_CACHE_IC_F_DC = 0x08;
constexpr u8 MIPS_CACHE_PINDEX = 0x20;

struct cache_descriptor {
	u32 waysize;  // bytes per way
	u16 sets;
	u8 ways;
	u8 linesz;    // bytes; 0 when there is no cache
	u8 waybit;    // log2 of the way size: steps the way-select bits
	u8 flags;     // MIPS_CACHE_*
};

// The FPU control mask of a processor without an FPU.
constexpr u32 FPU_CSR_NOFPU_MASK = 0x007C0000;

struct cpu_description {
	// The last address-space id handed out: hardware id in bits 0-7, the
	// generation above. Written by the TLB code and the context switch.
	u32 asid_generation_counter;
	u32 ases;
	u64 options;
	unsigned long udelay_val;  // loops per jiffy, from the delay calibration
	u32 processor_id;          // company 16-23, implementation 8-15, revision 0-7
	u32 fpu_id;
	u32 fpu_csr31;
	u32 fpu_msk31;
	u32 cputype;  // enum cpu_type
	u32 isa_level;
	int tlbsize;
	int tlbsizevtlb;
	int tlbsizeftlbsets;
	int tlbsizeftlbways;
	cache_descriptor icache;
	cache_descriptor dcache;
	cache_descriptor scache;
	cache_descriptor tcache;
	int srsets;
	int package;
	int core;
	// Watch registers (probed by the watch code): pairs reported, pairs
	// used (at most 4), and per pair the writable WatchHi mask bits with
	// the access kinds WatchLo accepts.
	int watch_reg_count;
	int watch_reg_use_cnt;
	u16 watch_reg_masks[4];
	u8 kscratch_mask;
	u32 htw_seq;
	u32 writecombine;  // cache attribute for write-combined mappings
	// Nesting of hardware page-table walker stops (processors with one).
	int htw_stop_depth;
};

extern cpu_description cpu_data[1];

inline cpu_description &current_cpu_data() { return cpu_data[0]; }
inline bool cpu_has_option(u64 flag) { return (cpu_data[0].options & flag) != 0; }
inline int cpu_dcache_line_size() { return cpu_data[0].dcache.linesz; }
inline int cpu_icache_line_size() { return cpu_data[0].icache.linesz; }

// The processor names, one per CPU (here one), set with the type.
extern const char *cpu_name_table[1];
const char *cpu_name_string();

// Fills cpu_data[0] from the processor-id and configuration registers.
void mips_cpu_probe();
// Decodes configuration registers 0 to 5 of an architecture-compliant core.
void mips_decode_configs();
// Switches the fixed-page-size TLB of the cores that have one.
void mips_set_ftlb_enable(int enable);
// "CPU0 revision is: ..." (and the FPU revision when there is one).
void mips_cpu_report();
// Work-arounds for known processor errata, run once at boot.
void mips_check_bugs();
// "Unknown": nothing on this board names the machine.
const char *mips_get_machine_name();

struct notifier_entry;

// What the /proc/cpuinfo chain's entries are called with: the file and
// the CPU whose record is being written.
struct cpuinfo_notifier_args {
	seq_file *m;
	unsigned long n;
};
int register_cpuinfo_notifier(notifier_entry *nb);

// The sequence operations of /proc/cpuinfo: one record, at position 0,
// whose token is the CPU number plus one.
void *mips_cpuinfo_start(seq_file *m, loff_t *pos);
void *mips_cpuinfo_next(seq_file *m, void *v, loff_t *pos);
void mips_cpuinfo_stop(seq_file *m, void *v);
int mips_cpuinfo_show(seq_file *m, void *v);

}  // namespace quarn
