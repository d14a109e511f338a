// The generated TLB handlers, word by word, for the RC32434's 4Kc and the
// variations the generator knows.
#include "kernel_errno.h"

#include <cstring>

#include "cacheflush.h"
#include "cpu_data.h"
#include "fake_mips.h"
#include "mmu_context.h"
#include "pgtable.h"
#include "tlbex.h"

using namespace quarn;

namespace quarn {
extern unsigned long mips_exception_base;
}

namespace {

// Fixed addresses, so the listings do not depend on where the host put
// things: the directory word at 0x80400010, the save area at 0x80401000.
const tlbex_symbols sym = { 0x80400010, 0x80401000, 0x80123450, 0x80123460 };

void set_cpu(u32 prid, u32 type, u32 isa)
{
	std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
	cpu_data[0].processor_id = prid;
	cpu_data[0].cputype = type;
	cpu_data[0].isa_level = isa;
	cpu_data[0].options = MIPS_CPU_TLB;
	tlbex_reset();
}

void set_4kc() { set_cpu(0x0001800A, CPU_4KC, MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1); }

void expect_listing(const u32 *expected, unsigned int n, const u32 *actual, unsigned int actual_n)
{
	EXPECT_EQ(n, actual_n) << "instruction count";
	for (unsigned int i = 0; i < n && i < actual_n; i++)
		EXPECT_EQ(expected[i], actual[i]) << "word " << i << std::hex << ": expected 0x" << expected[i]
						  << ", got 0x" << actual[i];
}

const u32 refill_4kc[] = {
	0x3C1B8040,  // lui k1, %hi(current_page_directory)
	0x401A4000,  // mfc0 k0, BadVAddr
	0x8F7B0010,  // lw k1, %lo(current_page_directory)(k1)
	0x001AD582,  // srl k0, k0, 22
	0x001AD080,  // sll k0, k0, 2
	0x037AD821,  // addu k1, k1, k0
	0x401A2000,  // mfc0 k0, Context
	0x8F7B0000,  // lw k1, 0(k1)
	0x001AD042,  // srl k0, k0, 1
	0x335A0FF8,  // andi k0, k0, 0xff8
	0x037AD821,  // addu k1, k1, k0
	0x8F7A0000,  // lw k0, 0(k1)
	0x8F7B0004,  // lw k1, 4(k1)
	0x001AD142,  // srl k0, k0, 5
	0x409A1000,  // mtc0 k0, EntryLo0
	0x001BD942,  // srl k1, k1, 5
	0x409B1800,  // mtc0 k1, EntryLo1
	0x00000000,  // nop: the 4Kc's EntryLo-to-tlbwr hazard
	0x42000006,  // tlbwr
	0x42000018,  // eret
};

TEST(Tlbex, RefillHandlerOfThe4KcIsTwentyInstructions)
{
	set_4kc();
	u32 out[TLBEX_REFILL_WORDS];
	unsigned int n = tlbex_build_refill_handler(out, sym);
	expect_listing(refill_4kc, 20, out, n);
	for (unsigned int i = n; i < TLBEX_REFILL_WORDS; i++)
		EXPECT_EQ(0u, out[i]) << "the rest of the vector is cleared";
}

TEST(Tlbex, RefillWriteAndHazardByProcessor)
{
	struct {
		const char *what;
		u32 prid, type, isa;
		unsigned int words;
		u32 tail[3];  // the last words before eret
	} cases[] = {
		{ "4KEc: no hazard instruction", 0x00018400, CPU_4KEC, 0x11, 19, { 0x409B1800, 0x42000006 } },
		{ "PR4450: nop then write", 0x00061200, CPU_PR4450, 0x11, 20, { 0x409B1800, 0, 0x42000006 } },
		{ "JZRISC: write then nop", 0x00D00200, CPU_JZRISC, 0x11, 20, { 0x409B1800, 0x42000006, 0 } },
		{ "R2 core: ehb then write", 0x00019300, CPU_24K, 0x31, 20, { 0x409B1800, 0xC0, 0x42000006 } },
		{ "74K: write alone", 0x00019700, CPU_74K, 0x31, 19, { 0x409B1800, 0x42000006 } },
	};
	for (const auto &c : cases) {
		set_cpu(c.prid, c.type, c.isa);
		u32 out[TLBEX_REFILL_WORDS];
		unsigned int n = tlbex_build_refill_handler(out, sym);
		EXPECT_EQ(c.words, n) << c.what;
		unsigned int tail = c.words - 17;  // words after mtc0 EntryLo1, eret excluded
		for (unsigned int i = 0; i < tail && i < 3; i++)
			EXPECT_EQ(c.tail[i], out[16 + i]) << c.what << " word " << 16 + i;
		EXPECT_EQ(0x42000018u, out[n - 1]) << c.what;
	}
}

TEST(Tlbex, UnknownProcessorHasNoRefillHandler)
{
	set_cpu(0x00000400, CPU_R4000SC, MIPS_CPU_ISA_III);
	u32 out[TLBEX_REFILL_WORDS];
	try {
		tlbex_build_refill_handler(out, sym);
		FAIL() << "no panic";
	} catch (const fake_mips::panic_error &e) {
		EXPECT_STREQ("No TLB refill handler yet (CPU type: 12)", e.what());
	}
}

TEST(Tlbex, RefillRotatesOnReadInhibitCores)
{
	set_4kc();
	cpu_data[0].options |= MIPS_CPU_RIXI;
	u32 out[TLBEX_REFILL_WORDS];
	tlbex_build_refill_handler(out, sym);
	EXPECT_EQ(0x003AD142u, out[13]) << "rotr k0, k0, 5";
	EXPECT_EQ(0x003BD942u, out[15]) << "rotr k1, k1, 5";
}

// The fast paths on the 4Kc: no scratch register (registers 1 and 2 go to
// the save area), the probe in the test branch's delay slot.
const u32 head_4kc[] = {
	0x3C1A8040,  // lui k0, %hi(save area)
	0x275A1000,  // addiu k0, k0, %lo(save area)
	0xAF410000,  // sw at, 0(k0)
	0xAF420004,  // sw v0, 4(k0)
	0x3C018040,  // lui at, %hi(current_page_directory)
	0x401B4000,  // mfc0 k1, BadVAddr
	0x8C210010,  // lw at, %lo(current_page_directory)(at)
	0x001BDD82,  // srl k1, k1, 22
	0x001BD880,  // sll k1, k1, 2
	0x003B0821,  // addu at, at, k1
	0x401B4000,  // mfc0 k1, BadVAddr
	0x8C210000,  // lw at, 0(at)
	0x001BDA82,  // srl k1, k1, 10
	0x337B0FFC,  // andi k1, k1, 0xffc
	0x003B0821,  // addu at, at, k1
	0x8C3B0000,  // lw k1, 0(at): the PTE
};

const u32 tail_4kc[] = {
	0x34210004,  // ori at, at, 4
	0x38210004,  // xori at, at, 4: the even PTE
	0x8C3B0000,  // lw k1, 0(at)
	0x8C210004,  // lw at, 4(at)
	0x001BD942,  // srl k1, k1, 5
	0x409B1000,  // mtc0 k1, EntryLo0
	0x00010942,  // srl at, at, 5
	0x40811800,  // mtc0 at, EntryLo1
	0x00000000,  // nop
	0x42000002,  // tlbwi
	0x8F410000,  // leave: lw at, 0(k0)
	0x8F420004,  // lw v0, 4(k0)
	0x42000018,  // eret
	0x8F410000,  // slow path: lw at, 0(k0)
	0x8F420004,  // lw v0, 4(k0)
};

std::vector<u32> fastpath(std::initializer_list<u32> test, u32 mark, u32 jump)
{
	std::vector<u32> v(head_4kc, head_4kc + 16);
	v.insert(v.end(), test);
	v.push_back(0x42000008);  // tlbp in the delay slot
	v.push_back(0x377B0000 | mark);  // ori k1, k1, mark
	v.push_back(0xAC3B0000);  // sw k1, 0(at)
	v.insert(v.end(), tail_4kc, tail_4kc + 15);
	v.push_back(jump);
	v.push_back(0);
	return v;
}

TEST(Tlbex, FastPathsOfThe4Kc)
{
	// The branch at word 18 reaches the slow path at word 35: field 16.
	auto load = fastpath({ 0x33620003, 0x38420003, 0x14400010 }, 0x48, 0x08048D14);
	auto store = fastpath({ 0x33620005, 0x38420005, 0x14400010 }, 0xD8, 0x08048D18);
	auto modify = fastpath({ 0x001B1082, 0x30420001, 0x10400010 }, 0xD8, 0x08048D18);
	u32 out[TLBEX_FASTPATH_WORDS];

	set_4kc();
	unsigned int n = tlbex_build_load_fastpath(out, sym);
	expect_listing(load.data(), static_cast<unsigned int>(load.size()), out, n);
	n = tlbex_build_store_fastpath(out, sym);
	expect_listing(store.data(), static_cast<unsigned int>(store.size()), out, n);
	n = tlbex_build_modify_fastpath(out, sym);
	expect_listing(modify.data(), static_cast<unsigned int>(modify.size()), out, n);
}

TEST(Tlbex, SetupPgdStoresTheDirectory)
{
	set_4kc();
	u32 out[TLBEX_SETUP_PGD_WORDS];
	unsigned int n = tlbex_build_setup_pgd(out, sym);
	const u32 expected[] = {
		0x3C068040,  // lui a2, %hi(current_page_directory)
		0xACC40010,  // sw a0, %lo(current_page_directory)(a2)
		0x03E00008,  // jr ra
		0x00000000,  // nop: no scratch register to load
	};
	expect_listing(expected, 4, out, n);
}

TEST(Tlbex, ScratchRegistersReplaceTheSaveArea)
{
	set_4kc();
	cpu_data[0].kscratch_mask = 0x0C;  // selects 2 and 3
	tlbex_scratch_register = tlbex_allocate_kscratch();
	u32 out[TLBEX_FASTPATH_WORDS];
	tlbex_build_setup_pgd(out, sym);
	EXPECT_EQ(2, tlbex_scratch_register);
	EXPECT_EQ(3, tlbex_pgd_register);
	EXPECT_EQ(0x4084F803u, out[3]) << "mtc0 a0, $31, 3 in the delay slot";

	unsigned int n = tlbex_build_refill_handler(out, sym);
	EXPECT_EQ(0x401BF803u, out[0]) << "mfc0 k1, $31, 3: the directory from its register";
	EXPECT_EQ(19u, n);

	tlbex_build_load_fastpath(out, sym);
	EXPECT_EQ(0x4081F802u, out[0]) << "mtc0 at, $31, 2: register 1 saved in scratch";
	EXPECT_EQ(-1, tlbex_allocate_kscratch()) << "both registers claimed";
}

TEST(Tlbex, BuildHandlersFillsTheAreasAndTheVector)
{
	set_4kc();
	std::vector<std::pair<unsigned long, unsigned long>> flushed;
	static std::vector<std::pair<unsigned long, unsigned long>> *log;
	log = &flushed;
	local_flush_icache_range = [](unsigned long s, unsigned long e) { log->push_back({ s, e }); };

	tlbex_build_handlers();
	EXPECT_EQ(20u, tlbex_refill_handler_words);
	EXPECT_EQ(0, std::memcmp(reinterpret_cast<void *>(mips_exception_base), tlbex_refill_handler, 0x100));
	EXPECT_EQ(0x42000018u, reinterpret_cast<u32 *>(mips_exception_base)[19]);
	EXPECT_EQ(0x42000008u, tlb_load_fastpath[19]) << "the load fast path is in place";
	const u32 *setup = reinterpret_cast<const u32 *>(tlbmiss_handler_setup_pgd);
	EXPECT_EQ(0x03E00008u, setup[2]);
	ASSERT_EQ(5u, flushed.size()) << "three fast paths, the loader and the vector";
	EXPECT_EQ(std::make_pair(mips_exception_base, mips_exception_base + 0x100), flushed[4]);

	// A second call writes only the refill handler again.
	tlb_load_fastpath[0] = 0;
	tlbex_build_handlers();
	EXPECT_EQ(0u, tlb_load_fastpath[0]);
	EXPECT_EQ(6u, flushed.size());
	local_flush_icache_range = nullptr;
}

}  // namespace
