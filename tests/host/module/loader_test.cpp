// The loader's object checks and section layout on small objects built in
// memory: the layout of the six-section example, and every index or
// offset taken from the object refused when it points outside.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "errno.h"
#include "internal.h"

using namespace quarn;

namespace {

// An object: header, the section data, then the section table.
struct object {
	struct section {
		std::string name;
		u32 type, flags, align, size;
		std::vector<char> data;
		u32 link = 0, info = 0;
	};
	std::vector<section> sections;
	std::vector<char> image;
	elf32_header *hdr() { return reinterpret_cast<elf32_header *>(image.data()); }
	elf32_section_header *sh() { return reinterpret_cast<elf32_section_header *>(image.data() + hdr()->e_shoff); }

	unsigned int add(const std::string &name, u32 type, u32 flags, u32 align, u32 size)
	{
		sections.push_back({name, type, flags, align, size, std::vector<char>(type == SHT_NOBITS ? 0 : size)});
		return static_cast<unsigned int>(sections.size() - 1);
	}

	// Six sections of code and data, a symbol table and the module
	// record with its name.
	object()
	{
		add("", 0, 0, 0, 0);
		add(".text", 1, 0x6, 4, 100);
		add(".init.text", 1, 0x6, 4, 20);
		add(".rodata", 1, 0x2, 8, 10);
		add(".data", 1, 0x3, 4, 8);
		unsigned int m = add(".quarn.this_module", 1, 0x3, 4, 296);
		std::strcpy(sections[m].data.data() + 12, "testmod");
		add(".bss", SHT_NOBITS, 0x3, 4, 16);
		unsigned int sym = add(".symtab", SHT_SYMTAB, 0, 4, 2 * sizeof(elf32_symbol));
		unsigned int str = add(".strtab", 3, 0, 1, 6);
		std::memcpy(sections[str].data.data(), "\0init", 6);
		sections[sym].link = str;
		elf32_symbol s = {};
		s.st_name = 1;
		s.st_shndx = 2;
		std::memcpy(sections[sym].data.data() + sizeof(elf32_symbol), &s, sizeof(s));
		add(".shstrtab", 3, 0, 1, 0);
	}

	void build()
	{
		std::string names;
		std::vector<u32> name_offsets;
		for (auto &s : sections) {
			name_offsets.push_back(static_cast<u32>(names.size()));
			names += s.name;
			names.push_back('\0');
		}
		section &shstr = sections.back();
		shstr.data.assign(names.begin(), names.end());
		shstr.size = static_cast<u32>(names.size());
		image.assign(sizeof(elf32_header), 0);
		std::vector<u32> offsets;
		for (auto &s : sections) {
			while (image.size() % 8)
				image.push_back(0);
			offsets.push_back(static_cast<u32>(image.size()));
			image.insert(image.end(), s.data.begin(), s.data.end());
		}
		while (image.size() % 4)
			image.push_back(0);
		u32 shoff = static_cast<u32>(image.size());
		for (size_t i = 0; i < sections.size(); i++) {
			elf32_section_header h = {};
			h.sh_name = name_offsets[i];
			h.sh_type = sections[i].type;
			h.sh_flags = sections[i].flags;
			h.sh_offset = i ? offsets[i] : 0;
			h.sh_size = sections[i].size;
			h.sh_addralign = sections[i].align;
			h.sh_link = sections[i].link;
			h.sh_info = sections[i].info;
			const char *p = reinterpret_cast<const char *>(&h);
			image.insert(image.end(), p, p + sizeof(h));
		}
		elf32_header *e = hdr();
		std::memcpy(e->e_ident, "\x7f" "ELF\x01\x01\x01", 7);
		e->e_type = 1;
		e->e_machine = EM_MIPS;
		e->e_version = 1;
		e->e_shoff = shoff;
		e->e_ehsize = sizeof(elf32_header);
		e->e_shentsize = sizeof(elf32_section_header);
		e->e_shnum = static_cast<u16>(sections.size());
		e->e_shstrndx = static_cast<u16>(sections.size() - 1);
	}

	int check(module_load_info *info)
	{
		*info = {};
		info->hdr = hdr();
		info->len = image.size();
		return module_check_object(info, 0);
	}
};

TEST(ModuleLoader, LayoutOfTheExample)
{
	object o;
	o.build();
	module_load_info info;
	ASSERT_EQ(0, o.check(&info));
	module_layout_sizes sizes = {};
	ASSERT_EQ(0, module_layout_sections(&info, &sizes));
	struct {
		unsigned int section;
		u32 place;
		const char *name;
	} places[] = {
		{1, 0, ".text at 0"},
		{2, MODULE_INIT_OFFSET | 0, ".init.text at 0 of the init area"},
		{3, 104, ".rodata at 104"},
		{4, 116, ".data at 116"},
		{5, 124, "the module record at 124"},
		{6, 420, ".bss at 420"},
		{7, MODULE_UNPLACED, "the symbol table is not placed"},
	};
	for (const auto &p : places)
		EXPECT_EQ(p.place, info.sechdrs[p.section].sh_entsize) << p.name;
	EXPECT_EQ(100u, sizes.core_text);
	EXPECT_EQ(114u, sizes.core_ro);
	EXPECT_EQ(436u, sizes.core_total);
	EXPECT_EQ(20u, sizes.init_text);
	EXPECT_EQ(20u, sizes.init_ro);
	EXPECT_EQ(20u, sizes.init_total);
	EXPECT_EQ(5u, info.modindex);
	EXPECT_EQ(7u, info.symindex);
}

// Each spoils one thing the loader reads from the object.
TEST(ModuleLoader, RefusesWhatPointsOutsideTheObject)
{
	struct {
		const char *protects;
		std::function<void(object &)> spoil;
	} cases[] = {
		{"a wrong magic", [](object &o) { o.image[1] = 'X'; }},
		{"a 64-bit class", [](object &o) { o.image[4] = 2; }},
		{"not relocatable", [](object &o) { o.hdr()->e_type = 2; }},
		{"another machine", [](object &o) { o.hdr()->e_machine = 3; }},
		{"the n32 flag", [](object &o) { o.hdr()->e_flags = 0x20; }},
		{"a 64-bit FPU flag", [](object &o) { o.hdr()->e_flags = 0x200; }},
		{"another ABI", [](object &o) { o.hdr()->e_flags = 0x2000; }},
		{"section entries of another size", [](object &o) { o.hdr()->e_shentsize = 44; }},
		{"the section table past the end", [](object &o) { o.hdr()->e_shnum = 200; }},
		{"a section one byte past the end",
		 [](object &o) { o.sh()[1].sh_size = static_cast<u32>(o.image.size()) - o.sh()[1].sh_offset + 1; }},
		{"section names past the table", [](object &o) { o.hdr()->e_shstrndx = 40; }},
		{"a section name past the names", [](object &o) { o.sh()[2].sh_name = 5000; }},
		{"an unterminated name table", [](object &o) { o.image[o.sh()[9].sh_offset + o.sh()[9].sh_size - 1] = 'x'; }},
		{"a string-table link past the table", [](object &o) { o.sh()[7].sh_link = 99; }},
		{"a symbol name past its strings",
		 [](object &o) {
			 reinterpret_cast<elf32_symbol *>(o.image.data() + o.sh()[7].sh_offset)[1].st_name = 60;
		 }},
		{"a symbol section past the table",
		 [](object &o) {
			 reinterpret_cast<elf32_symbol *>(o.image.data() + o.sh()[7].sh_offset)[1].st_shndx = 50;
		 }},
		{"a symbol table of part entries", [](object &o) { o.sh()[7].sh_size = 20; }},
		{"a short module record", [](object &o) { o.sh()[5].sh_size = 100; }},
		{"an unterminated module name",
		 [](object &o) { std::memset(o.image.data() + o.sh()[5].sh_offset + 12, 'n', 60); }},
		{"no module record", [](object &o) { o.sh()[5].sh_flags = 0; }},
		{"no symbol table", [](object &o) { o.sh()[7].sh_type = 1; }},
	};
	{
		object o;
		o.build();
		module_load_info info;
		ASSERT_EQ(0, o.check(&info)) << "the unspoiled object";
	}
	for (const auto &c : cases) {
		object o;
		o.build();
		c.spoil(o);
		module_load_info info;
		EXPECT_EQ(-ENOEXEC, o.check(&info)) << c.protects;
	}
}

TEST(ModuleLoader, RelocationsMustStayInsideTheirSections)
{
	struct {
		u32 type, offset, symbol;
		int expected;
		const char *protects;
	} cases[] = {
		{SHT_REL, 8, 1, 0, "a word inside .text"},
		{SHT_REL, 98, 1, -ENOEXEC, "a word that runs past .text"},
		{SHT_REL, 100, 1, -ENOEXEC, "a word past .text"},
		{SHT_REL, 6, 1, -ENOEXEC, "an unaligned word"},
		{SHT_REL, 8, 2, -ENOEXEC, "a symbol past the table"},
		{SHT_RELA, 8, 1, 0, "a RELA entry inside (refused when relocating)"},
		{SHT_RELA, 8, 2, -ENOEXEC, "a RELA symbol past the table"},
	};
	for (const auto &c : cases) {
		object o;
		u32 entsize = c.type == SHT_REL ? sizeof(elf32_rel) : sizeof(elf32_rela);
		unsigned int r = o.add(".rel.text", c.type, 0, 4, entsize);
		o.sections[r].link = 7;
		o.sections[r].info = 1;
		elf32_rela rel = {c.offset, (c.symbol << 8) | 2, 0};
		std::memcpy(o.sections[r].data.data(), &rel, entsize);
		// The names table stays last.
		std::swap(o.sections[r], o.sections[r - 1]);
		o.build();
		module_load_info info;
		EXPECT_EQ(c.expected, o.check(&info)) << c.protects;
	}
}

TEST(ModuleLoader, AlignmentsAndSizesAreBounded)
{
	object o;
	o.sections[4].align = 12;
	o.build();
	module_load_info info;
	ASSERT_EQ(0, o.check(&info));
	module_layout_sizes sizes = {};
	EXPECT_EQ(-ENOEXEC, module_layout_sections(&info, &sizes)) << "an alignment that is no power of two";

	object big;
	big.sections[6].size = 0xFFFFFFF0u;
	big.build();
	ASSERT_EQ(0, big.check(&info)) << "a no-bits section has no bytes in the file";
	EXPECT_EQ(-ENOEXEC, module_layout_sections(&info, &sizes)) << "an area past the limit";
}

}  // namespace
