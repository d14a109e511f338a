// Module relocation on the host: REL entries applied to a text buffer,
// trampolines, the checks a module file must pass, and the bus-error
// tables.
#include "kernel_errno.h"

#include <cstring>
#include <vector>

#include "errno.h"
#include "fakes.h"
#include "module.h"
#include "module_arch.h"

using namespace quarn;

namespace quarn {

// The relocation code reaches a module through these three functions. Here they simply read the
// fields that the image constructor fills in.
const char *module_name(const module *mod) { return mod->name; }
mips_module_arch *module_arch_part(module *mod) { return mod->arch; }
bool module_is_live(const module *mod) { return mod->state == MOD_LIVE; }

}  // namespace quarn

namespace {

// A module image: text (and init text) with REL sections against a
// symbol table.
struct image {
	u32 text[16] = {};
	u32 init_text[4] = {};
	std::vector<elf32_rel> rels, init_rels;
	std::vector<elf32_symbol> syms;
	// Byte 0 is a NUL, so name offset 0 is the empty name and real names start at offset 1.
	std::string strtab = std::string("\0", 1);
	// The first number of each section header in layout() is an offset into this string: .text is
	// at 1, .rel.text at 7 and __dbe_table at 51. Changing a name shifts those after it.
	const char secstrings[64] = "\0.text\0.rel.text\0.symtab\0.init.text\0.rel.init.text\0__dbe_table";
	exception_table_entry dbe[2] = { { 0x1000, 0x2000 }, { 0x1010, 0x2010 } };
	elf32_section_header sec[7] = {};
	elf32_header hdr = {};
	mips_module_arch arch = {};
	module mod = {};

	image()
	{
		// ELF reserves symbol 0, so the indexes returned by symbol() start at 1.
		syms.push_back({});
		strcpy(mod.name, "testmod");
		mod.state = MOD_COMING;
		mod.arch = &arch;
	}

	// The value is taken as an already resolved address. Section index 1 marks the symbol as
	// defined in .text, while SHN_UNDEF marks it as coming from outside the module.
	unsigned int symbol(const char *name, u32 value, u8 bind = 1, u16 shndx = 1)
	{
		elf32_symbol s = {};
		// The offset is the table's length before the name is appended, so this must come before
		// the append.
		s.st_name = static_cast<u32>(strtab.size());
		s.st_value = value;
		s.st_info = static_cast<u8>(bind << 4);
		s.st_shndx = shndx;
		strtab.append(name).push_back('\0');
		syms.push_back(s);
		return static_cast<unsigned int>(syms.size() - 1);
	}
	// The offset is in bytes and the info word holds the symbol above the 8-bit type: word 2,
	// symbol 1, type 3 becomes { 8, 0x103 }.
	void rel(unsigned int word, unsigned int sym, u32 type, bool init = false)
	{
		(init ? init_rels : rels).push_back({ word * 4, (sym << 8) | type });
	}
	// Must run again after entries or symbols are added, since a growing vector may move its data
	// and the headers hold raw addresses and sizes. prepare() and apply() therefore both call it
	// first.
	void layout()
	{
		// Section addresses are 32 bits wide, so the image has to lie in the low 4 GiB of the
		// host's address space.
		auto addr = [](const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); };
		sec[1] = { 1, 1, SHF_ALLOC, addr(text), 0, sizeof(text), 0, 0, 4, 0 };
		// The two numbers after the size link the section to its symbol table, 3, and to the
		// section it patches, 1. The init relocations below patch section 4.
		sec[2] = { 7, SHT_REL, 0, addr(rels.data()), 0, static_cast<u32>(rels.size() * 8), 3, 1, 4, 8 };
		sec[3] = { 17, SHT_SYMTAB, 0, addr(syms.data()), 0, static_cast<u32>(syms.size() * 16), 0, 0, 4, 16 };
		sec[4] = { 25, 1, SHF_ALLOC, addr(init_text), 0, sizeof(init_text), 0, 0, 4, 0 };
		sec[5] = { 36, SHT_REL, 0, addr(init_rels.data()), 0, static_cast<u32>(init_rels.size() * 8), 3, 4, 4, 8 };
		sec[6] = { 51, 1, SHF_ALLOC, addr(dbe), 0, sizeof(dbe), 0, 0, 4, 0 };
		hdr.e_shnum = 7;
	}
	int prepare()
	{
		layout();
		return mips_module_prepare_trampolines(&hdr, sec, secstrings, &mod);
	}
	int apply(unsigned int relsec = 2)
	{
		layout();
		return mips_module_apply_rel_section(sec, strtab.data(), 3, relsec, &mod);
	}
};

TEST(ModuleReloc, Hi16Lo16Pairs)
{
	struct {
		u32 value;
		u32 hi, lo;
	} cases[] = {
		{ 0x80012345, 0x8001, 0x2345 },
		{ 0x80018000, 0x8002, 0x8000 },  // the lower half's sign carries into the upper
	};
	// addiu sign-extends its immediate, so 0x8000 subtracts 0x8000. For 0x80018000 the upper half
	// must be 0x8002: 0x80020000 - 0x8000 gives the target back.
	for (const auto &c : cases) {
		image m;
		unsigned int s = m.symbol("target", c.value);
		m.text[0] = 0x3C040000;  // lui a0, 0
		m.text[1] = 0x24840000;  // addiu a0, a0, 0
		m.rel(0, s, R_MIPS_HI16);
		m.rel(1, s, R_MIPS_LO16);
		ASSERT_EQ(0, m.apply());
		EXPECT_EQ(0x3C040000 | c.hi, m.text[0]) << std::hex << c.value;
		EXPECT_EQ(0x24840000 | c.lo, m.text[1]) << std::hex << c.value;
	}
}

TEST(ModuleReloc, OneLo16CompletesEveryPendingHi16)
{
	image m;
	unsigned int s = m.symbol("target", 0x80018000);
	m.text[0] = 0x3C040000;
	m.text[1] = 0x3C050000;
	// REL entries keep their addend in the instruction, and a HI16 needs the low part from its
	// LO16, so both upper halves wait for this word. The sum 0x80018004 splits into 0x8002 and
	// 0x8004.
	m.text[2] = 0x24840004;  // addend 4
	m.rel(0, s, R_MIPS_HI16);
	m.rel(1, s, R_MIPS_HI16);
	m.rel(2, s, R_MIPS_LO16);
	ASSERT_EQ(0, m.apply());
	EXPECT_EQ(0x3C048002u, m.text[0]);
	EXPECT_EQ(0x3C058002u, m.text[1]);
	EXPECT_EQ(0x24848004u, m.text[2]);
	EXPECT_EQ(nullptr, m.arch.r_mips_hi16_list);
}

TEST(ModuleReloc, RefusedInput)
{
	struct {
		const char *what;
		u32 type;
		bool second_symbol;  // the lower half names another symbol
		int expected;
		// The octal escape ends after three digits: "\0013" is the byte 1 followed by the
		// character 3, the kernel's prefix for an error. "\0014" is a warning.
		const char *message;
	} cases[] = {
		{ "hi16 without lo16", R_MIPS_HI16, false, -ENOEXEC, "" },
		{ "lo16 of another symbol", R_MIPS_HI16, true, -ENOEXEC,
		  "\0013module testmod: dangerous R_MIPS_LO16 REL relocation\n" },
		{ "type without a handler", 3, false, -ENOEXEC, "\0013testmod: Unknown relocation type 3\n" },
		{ "type beyond the table", 38, false, -ENOEXEC, "\0013testmod: Unknown relocation type 38\n" },
	};
	for (const auto &c : cases) {
		image m;
		unsigned int s = m.symbol("target", 0x80012345);
		unsigned int t = m.symbol("other", 0x80020000);
		m.rel(0, s, c.type);
		if (c.second_symbol)
			m.rel(1, t, R_MIPS_LO16);
		fakes::clear_kernel_log();
		EXPECT_EQ(c.expected, m.apply()) << c.what;
		EXPECT_EQ(c.message, fakes::kernel_log()) << c.what;
		// A pending entry left on the list after a failure would still refer to this image's text.
		EXPECT_EQ(nullptr, m.arch.r_mips_hi16_list) << c.what << ": nothing left pending";
	}
}

TEST(ModuleReloc, UnresolvedSymbols)
{
	image m;
	// 0xFFFFFFFE is -ENOENT in 32 bits, the value that marks a symbol as not found.
	unsigned int weak = m.symbol("maybe", 0xFFFFFFFE, STB_WEAK, 0);
	unsigned int strong = m.symbol("missing", 0xFFFFFFFE, 1, 0);
	m.text[0] = 0x11111111;
	m.rel(0, weak, R_MIPS_32);
	fakes::clear_kernel_log();
	EXPECT_EQ(0, m.apply()) << "a weak symbol is skipped";
	EXPECT_EQ(0x11111111u, m.text[0]);
	m.rel(1, strong, R_MIPS_32);
	EXPECT_EQ(-ENOENT, m.apply());
	// The log is not cleared between the two calls, so this also shows that skipping the weak
	// symbol prints nothing.
	EXPECT_EQ("\0014testmod: Unknown symbol missing\n", fakes::kernel_log());
}

TEST(ModuleReloc, WordsAndJumps)
{
	image m;
	// A jump keeps the top four bits of the address after it, so its target must lie in the same
	// 256 MiB region. The symbols take their region from the host address of the text.
	u32 region = static_cast<u32>(reinterpret_cast<uintptr_t>(&m.text[2]) + 4) & 0xF0000000;
	unsigned int data = m.symbol("data", 0x80001000);
	unsigned int near = m.symbol("near", region | 0x00123450);
	// The target is not a multiple of four, which a jump's word-address field cannot express.
	unsigned int odd = m.symbol("odd", region | 0x00123452);
	m.text[0] = 8;
	m.text[1] = 0x0C000001;  // jal with an addend of one word
	m.rel(0, data, R_MIPS_32);
	m.rel(1, near, R_MIPS_26);
	ASSERT_EQ(0, m.apply());
	EXPECT_EQ(0x80001008u, m.text[0]);
	EXPECT_EQ(0x0C000000u | (((0x00123450u >> 2) + 1) & 0x03FFFFFF), m.text[1]);

	// Applying the earlier entries again would add the symbols to words already relocated, since
	// the addends are stored in place.
	m.rels.clear();
	m.rel(2, odd, R_MIPS_26);
	fakes::clear_kernel_log();
	EXPECT_EQ(-ENOEXEC, m.apply());
	EXPECT_EQ("\0013module testmod: dangerous R_MIPS_26 REL relocation\n", fakes::kernel_log());
}

TEST(ModuleReloc, FarJumpsGoThroughTrampolines)
{
	image m;
	u32 here = static_cast<u32>(reinterpret_cast<uintptr_t>(&m.text[0]) + 4) & 0xF0000000;
	// Flipping bit 30 puts the target in another region, out of a direct jump's reach. The low
	// half 0x8004 is negative as an immediate, so the trampoline's upper half must take the carry
	// too.
	u32 far_target = (here ^ 0x40000000) | 0x00008004;
	unsigned int far = m.symbol("far", far_target, 1, SHN_UNDEF);
	unsigned int local = m.symbol("local", here | 0x100, 1, 1);
	m.text[0] = 0x0C000000;
	m.rel(0, far, R_MIPS_26);
	m.rel(1, local, R_MIPS_26);  // a core jump to a defined symbol: not counted
	ASSERT_EQ(0, m.prepare());
	EXPECT_EQ(16u, m.arch.phys_plt_size) << "one trampoline for the undefined target";
	ASSERT_EQ(0, m.apply());
	const mips_module_arch &a = m.arch;
	// Which table serves depends on where the host placed the text, so the test accepts either but
	// requires exactly one 16-byte trampoline in use.
	ASSERT_EQ(16u, a.phys_plt_offset + a.virt_plt_offset);
	const u32 *tramp = a.phys_plt_offset ? a.phys_plt_tbl : a.virt_plt_tbl;
	u32 hi = ((far_target + 0x8000) >> 16) & 0xFFFF;
	// The four words are lui t9, addiu t9, jr t9 and a nop in the delay slot.
	EXPECT_EQ(0x3C190000u | hi, tramp[0]);
	EXPECT_EQ(0x27390000u | (far_target & 0xFFFF), tramp[1]);
	EXPECT_EQ(0x03200008u, tramp[2]);
	EXPECT_EQ(0u, tramp[3]);
	EXPECT_EQ(0x0C000000u | ((static_cast<u32>(reinterpret_cast<uintptr_t>(tramp)) >> 2) & 0x03FFFFFF),
		  m.text[0]);

	// A second far jump finds the table full (the mapped-area case the
	// count cannot foresee): an error, never a write past the table.
	m.rels.clear();
	// The target is the same as before, yet the jump needs a trampoline of its own and the single
	// slot is taken.
	m.rel(2, far, R_MIPS_26);
	m.text[2] = 0x0C000000;
	fakes::clear_kernel_log();
	EXPECT_EQ(-ENOEXEC, m.apply());
	EXPECT_EQ("\0013module testmod: relocation overflow\n", fakes::kernel_log());
	EXPECT_EQ(16u, a.phys_plt_offset + a.virt_plt_offset);
	m.mod.state = MOD_COMING;
	mips_module_free_trampolines(&m.mod);
	EXPECT_EQ(nullptr, a.phys_plt_tbl);
	EXPECT_EQ(nullptr, a.virt_plt_tbl);
}

TEST(ModuleReloc, TrampolineTablesSizedByTheJumps)
{
	image none;
	unsigned int s = none.symbol("data", 0x80001000);
	none.rel(0, s, R_MIPS_32);
	ASSERT_EQ(0, none.prepare());
	EXPECT_EQ(nullptr, none.arch.phys_plt_tbl) << "no jumps: no tables";
	EXPECT_EQ(nullptr, none.arch.virt_plt_tbl);

	image m;
	unsigned int undef = m.symbol("undef", 0x80001000, 1, SHN_UNDEF);
	unsigned int local = m.symbol("local", 0x80002000, 1, 1);
	m.rel(0, undef, R_MIPS_26);
	m.rel(1, local, R_MIPS_26);
	m.rel(0, local, R_MIPS_26, true);  // every init jump counts
	m.rel(1, local, R_MIPS_26, true);
	ASSERT_EQ(0, m.prepare());
	// Three jumps count at 16 bytes each: the undefined core target and both init jumps. The two
	// tables get the full size alike.
	EXPECT_EQ(48u, m.arch.phys_plt_size);
	EXPECT_EQ(48u, m.arch.virt_plt_size);

	// One allocation succeeds and the next fails, which leaves the first table to be undone.
	fakes::fail_allocations_after(1);
	image fail;
	fail.rel(0, fail.symbol("undef", 0x80001000, 1, SHN_UNDEF), R_MIPS_26);
	EXPECT_EQ(-ENOMEM, fail.prepare());
	// Lifts the limit again, as the setting would otherwise reach later tests.
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(nullptr, fail.arch.phys_plt_tbl) << "the first table is given back";
	mips_module_free_trampolines(&m.mod);
}

TEST(ModuleReloc, BusErrorTables)
{
	image m;
	m.rel(0, m.symbol("undef", 0x80001000, 1, SHN_UNDEF), R_MIPS_26);
	ASSERT_EQ(0, m.prepare());
	ASSERT_EQ(0, mips_module_finalize_dbe(&m.hdr, m.sec, m.secstrings, &m.mod));
	EXPECT_EQ(nullptr, m.arch.phys_plt_tbl) << "unused tables are released";
	const exception_table_entry *e = mips_search_module_dbe_tables(0x1010);
	ASSERT_NE(nullptr, e);
	EXPECT_EQ(0x2010u, e->fixup);
	// An address must match an entry exactly: 0x1014 lies just past the entry for 0x1010 and finds
	// nothing.
	EXPECT_EQ(nullptr, mips_search_module_dbe_tables(0x1014));
	// The list link is inside the image, a local object, so it has to be taken off the list before
	// the test returns.
	mips_module_unlink_dbe_table(&m.mod);
	EXPECT_EQ(nullptr, mips_search_module_dbe_tables(0x1010));
	EXPECT_EQ(reinterpret_cast<list_link *>(0x00100100), m.arch.dbe_list.next) << "poisoned";
}

TEST(ModuleReloc, MemoryFallsBackToTheMappedArea)
{
	// A request for zero bytes yields null, so null does not by itself mean that memory ran out.
	EXPECT_EQ(nullptr, mips_module_memory_alloc(0));
	void *p = mips_module_memory_alloc(100);
	ASSERT_NE(nullptr, p);
	mips_module_memory_free(p);
}

}  // namespace
