// The generated clear_page and copy_page, run by a small interpreter of
// the instructions they use: what they write, where they prefetch, and how
// many instructions a page costs.
#include "kernel_errno.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cpu_data.h"
#include "fake_mips.h"
#include "page_gen.h"
#include "page_gen_emit.h"

using namespace quarn;

namespace {

// Guest memory: three pages from 0x80100000; the routines work on the
// middle one and must leave the others alone.
constexpr u32 GUEST_BASE = 0x80100000;
constexpr u32 PAGE = GUEST_BASE + 4096;

struct run_result {
	unsigned long instructions = 0;
	std::vector<u32> prefetches;  // effective addresses
	bool ok = true;
	std::string error;
};

struct machine {
	std::vector<u8> mem = std::vector<u8>(3 * 4096 + 4096);  // one more page for copy's source
	u32 regs[32] = {};

	u8 *at(u32 addr, run_result &r)
	{
		if (addr < GUEST_BASE || addr + 4 > GUEST_BASE + mem.size() || (addr & 3)) {
			r.ok = false;
			r.error = "bad access";
			return nullptr;
		}
		return &mem[addr - GUEST_BASE];
	}

	// Runs code until jr ra (ra = 0 marks the return).
	run_result run(const u32 *code, unsigned int words)
	{
		run_result r;
		regs[31] = 0;
		u32 pc = 0;
		long pending = -1;
		while (r.ok && r.instructions < 100000) {
			if (pc >= words) {
				r.ok = false;
				r.error = "ran off the code";
				break;
			}
			u32 w = code[pc];
			r.instructions++;
			long next_pending = -1;
			unsigned op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
			s32 simm = static_cast<s16>(w & 0xFFFF);
			u32 uimm = w & 0xFFFF;
			bool stop = false;
			switch (op) {
			case 0x00:
				if ((w & 0x3F) == 0x00 && w == 0) {  // nop
				} else if ((w & 0x3F) == 0x08) {  // jr
					next_pending = regs[rs] == 0 ? -2 : -3;
				} else if ((w & 0x3F) == 0x21) {
					regs[rd] = regs[rs] + regs[rt];
				} else {
					r.ok = false;
					r.error = "unknown special";
				}
				break;
			case 0x05:  // bne
				if (regs[rs] != regs[rt])
					next_pending = static_cast<long>(pc) + 1 + simm;
				break;
			case 0x09: regs[rt] = regs[rs] + static_cast<u32>(simm); break;
			case 0x0D: regs[rt] = regs[rs] | uimm; break;
			case 0x0F: regs[rt] = uimm << 16; break;
			case 0x23: {
				u8 *p = at(regs[rs] + static_cast<u32>(simm), r);
				if (p)
					std::memcpy(&regs[rt], p, 4);
				break;
			}
			case 0x2B: {
				u8 *p = at(regs[rs] + static_cast<u32>(simm), r);
				if (p)
					std::memcpy(p, &regs[rt], 4);
				break;
			}
			case 0x33: r.prefetches.push_back(regs[rs] + static_cast<u32>(simm)); break;
			default:
				r.ok = false;
				r.error = "unknown opcode";
				break;
			}
			regs[0] = 0;
			if (pending == -2)
				stop = true;
			else if (pending >= 0)
				pc = static_cast<u32>(pending);
			else
				pc++;
			if (pending == -3) {
				r.ok = false;
				r.error = "jr elsewhere";
			}
			pending = next_pending;
			if (stop)
				break;
		}
		return r;
	}
};

// A processor with prefetch on the RC32434's 16-byte lines; the RC32434's
// own case, without prefetch, is WithoutPrefetchPassesAre128Bytes.
struct PageGen : ::testing::Test {
	page_copy_parameters pp;
	void SetUp() override
	{
		std::memset(&cpu_data[0], 0, sizeof(cpu_data[0]));
		fake_mips::set_rc32434();
		mips_cpu_probe();
		cpu_data[0].dcache.linesz = 16;
		cpu_data[0].options |= MIPS_CPU_PREFETCH;
		page_copy_parameters_set(&pp);
	}
};

TEST_F(PageGen, ParametersWithPrefetch)
{
	EXPECT_EQ(16u, pp.cache_line_size);
	EXPECT_EQ(128, pp.pref_bias_clear_store);
	EXPECT_EQ(256, pp.pref_bias_copy_load);
	EXPECT_EQ(128, pp.pref_bias_copy_store);
	EXPECT_EQ(4u, pp.pref_src_mode);
	EXPECT_EQ(30u, pp.pref_dst_mode);
	EXPECT_EQ(16, pp.half_clear_loop_size);
	EXPECT_EQ(16, pp.half_copy_loop_size);
	EXPECT_FALSE(pp.cdex);
}

constexpr u32 COPY_SRC = PAGE + 2 * 4096;

// The byte a copy_page test's source page holds at offset i.
u8 copy_pattern(u32 i) { return static_cast<u8>(i * 7 + 3); }

// Runs a generated clear_page (copy false) or copy_page from a patterned
// page at COPY_SRC to the middle page of memory filled with 0xA5, and
// checks that exactly the middle page became zero or the copy.
run_result run_page(const u32 *code, unsigned int n, bool copy)
{
	machine m;
	std::memset(m.mem.data(), 0xA5, m.mem.size());
	m.regs[4] = PAGE;
	if (copy) {
		for (u32 i = 0; i < 4096; i++)
			m.mem[COPY_SRC - GUEST_BASE + i] = copy_pattern(i);
		m.regs[5] = COPY_SRC;
	}
	run_result r = m.run(code, n);
	EXPECT_TRUE(r.ok) << r.error;
	for (u32 i = 0; r.ok && i < m.mem.size(); i++) {
		u32 addr = GUEST_BASE + i;
		u8 expected = 0xA5;
		if (addr >= PAGE && addr < PAGE + 4096)
			expected = copy ? copy_pattern(addr - PAGE) : 0;
		else if (copy && addr >= COPY_SRC && addr < COPY_SRC + 4096)
			expected = copy_pattern(addr - COPY_SRC);
		if (expected != m.mem[i]) {
			ADD_FAILURE() << std::hex << "at 0x" << addr << ": 0x" << unsigned(m.mem[i]);
			break;
		}
	}
	return r;
}

TEST_F(PageGen, ClearPageZeroesExactlyThePage)
{
	u32 code[CLEAR_PAGE_WORDS];
	unsigned int n = page_gen_emit_clear(code, CLEAR_PAGE_WORDS, pp);
	EXPECT_EQ(0x34860F80u, code[0]) << "ori a2, a0, 0xf80";
	EXPECT_EQ(0x03E00008u, code[n - 2]) << "jr ra";

	run_result r = run_page(code, n, false);
	ASSERT_FALSE(r.prefetches.empty());
	for (u32 a : r.prefetches)
		EXPECT_TRUE(a >= PAGE && a < PAGE + 4096) << std::hex << "prefetch at 0x" << a;
	EXPECT_EQ(PAGE + 4096 - 16, r.prefetches.back()) << "the last prefetch is the page's last line";
	// 124 prefetching passes of 12, 4 tail passes of 10, 13 more.
	EXPECT_EQ(1540u, r.instructions);
}

TEST_F(PageGen, CopyPageCopiesExactlyThePage)
{
	u32 code[COPY_PAGE_WORDS];
	unsigned int n = page_gen_emit_copy(code, COPY_PAGE_WORDS, pp);
	EXPECT_EQ(0x34860F00u, code[0]) << "ori a2, a0, 0xf00";

	const u32 src = COPY_SRC;
	run_result r = run_page(code, n, true);
	u32 last_src = 0;
	for (u32 a : r.prefetches) {
		bool in_dst = a >= PAGE && a < PAGE + 4096;
		bool in_src = a >= src && a < src + 4096;
		EXPECT_TRUE(in_dst || in_src) << std::hex << "prefetch at 0x" << a;
		if (in_src)
			last_src = a;
	}
	EXPECT_EQ(src + 4096 - 16, last_src) << "the last source prefetch is the page's last line";
	EXPECT_EQ(2941u, r.instructions);
}

// The RC32434's own case: its pref does nothing, so the passes carry plain
// stores only, 128 bytes of them between the loop's three instructions.
TEST_F(PageGen, WithoutPrefetchPassesAre128Bytes)
{
	cpu_data[0].options &= ~MIPS_CPU_PREFETCH;
	page_copy_parameters_set(&pp);
	EXPECT_EQ(64, pp.half_clear_loop_size);
	EXPECT_EQ(64, pp.half_copy_loop_size);
	EXPECT_FALSE(pp.cdex);

	u32 code[COPY_PAGE_WORDS];
	unsigned int n = page_gen_emit_clear(code, CLEAR_PAGE_WORDS, pp);
	EXPECT_EQ(0x24861000u, code[0]) << "addiu a2, a0, 4096";
	run_result r = run_page(code, n, false);
	EXPECT_TRUE(r.prefetches.empty());
	// 32 passes of 32 stores, the step and the branch; 3 more.
	EXPECT_EQ(1091u, r.instructions);

	n = page_gen_emit_copy(code, COPY_PAGE_WORDS, pp);
	r = run_page(code, n, true);
	EXPECT_TRUE(r.prefetches.empty());
	// 32 passes of 32 loads, 32 stores, two steps and the branch; 3 more.
	EXPECT_EQ(2147u, r.instructions);
}

TEST_F(PageGen, WithoutPrefetchNoPrefetchesAreEmitted)
{
	cpu_data[0].options &= ~MIPS_CPU_PREFETCH;
	page_copy_parameters_set(&pp);
	u32 code[COPY_PAGE_WORDS];
	for (auto emit : { page_gen_emit_clear, page_gen_emit_copy }) {
		unsigned int n = emit(code, COPY_PAGE_WORDS, pp);
		for (unsigned int i = 0; i < n; i++)
			EXPECT_NE(0x33u, code[i] >> 26) << "word " << i;
	}
}

TEST_F(PageGen, SecondBuildLeavesTheRoutinesUnchanged)
{
	page_gen_build_clear();
	page_gen_build_copy();
	std::vector<u32> clear(reinterpret_cast<const u32 *>(clear_page),
			       reinterpret_cast<const u32 *>(clear_page) + CLEAR_PAGE_WORDS);
	reinterpret_cast<u32 *>(clear_page)[0] = 0xDEADBEEF;
	page_gen_build_clear();
	EXPECT_EQ(0xDEADBEEFu, reinterpret_cast<const u32 *>(clear_page)[0]) << "not written again";
	// The first build wrote a routine (for whichever processor built it
	// first in this process: the cache set-up's tests build it too).
	EXPECT_NE(clear.end(), std::find(clear.begin(), clear.end(), 0x03E00008u)) << "jr ra";
}

}  // namespace
