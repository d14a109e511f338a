// modmangle IN OUT KIND: writes a copy of the module object IN, spoiled in
// one way, for the module loader's tests:
//   truncated  the last section ends one byte past the end of the file
//   machine    e_machine is not MIPS
//   rela       the first REL section claims to be RELA
//   common     a defined data symbol becomes a common symbol
//   unknown    the first undefined symbol names nothing the kernel exports
//   shstrndx   the section-name table index lies past the section table
//   strlink    the symbol table's string-table link lies past it
//   shndx      a defined symbol's section index lies past it
//   stname     a symbol's name offset lies past its string table
//   shname     a section's name offset lies past the section names
//   relsym     a relocation names a symbol past the symbol table
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct ehdr {
	uint8_t ident[16];
	uint16_t type, machine;
	uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct shdr {
	uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct sym {
	uint32_t name, value, size;
	uint8_t info, other;
	uint16_t shndx;
};
struct rel {
	uint32_t offset, info;
};

int fail(const char *what)
{
	std::fprintf(stderr, "modmangle: %s\n", what);
	return 1;
}

}  // namespace

const char kUsage[] =
	"usage: modmangle IN OUT KIND\n"
	"  writes a copy of the module object IN spoiled in one way, for the module\n"
	"  loader's tests; KIND: truncated, machine, rela, common, unknown, shstrndx,\n"
	"  strlink, shndx, stname, shname or relsym\n";

int main(int argc, char **argv)
{
	if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
		std::fputs(kUsage, stdout);
		return 0;
	}
	if (argc != 4) {
		std::fprintf(stderr, "modmangle: %s", kUsage);
		return 1;
	}
	std::ifstream in(argv[1], std::ios::binary);
	std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (f.size() < sizeof(ehdr))
		return fail("input too short");
	auto *h = reinterpret_cast<ehdr *>(f.data());
	auto *sh = reinterpret_cast<shdr *>(f.data() + h->shoff);
	std::string kind = argv[3];
	int symtab = -1;
	for (int i = 1; i < h->shnum; i++)
		if (sh[i].type == 2)
			symtab = i;
	if (symtab < 0)
		return fail("no symbol table");
	auto *syms = reinterpret_cast<sym *>(f.data() + sh[symtab].offset);
	unsigned nsyms = sh[symtab].size / sizeof(sym);
	char *strtab = f.data() + sh[sh[symtab].link].offset;
	bool done = false;

	if (kind == "truncated") {
		int last = -1;
		for (int i = 1; i < h->shnum; i++)
			if (sh[i].type != 8 && (last < 0 || sh[i].offset + sh[i].size > sh[last].offset + sh[last].size))
				last = i;
		if (last >= 0) {
			sh[last].size = static_cast<uint32_t>(f.size()) + 1 - sh[last].offset;
			done = true;
		}
	} else if (kind == "machine") {
		h->machine = 3;
		done = true;
	} else if (kind == "rela") {
		for (int i = 1; i < h->shnum && !done; i++)
			if (sh[i].type == 9) {
				sh[i].type = 4;
				done = true;
			}
	} else if (kind == "common") {
		for (unsigned i = 1; i < nsyms && !done; i++)
			if ((syms[i].info & 0xf) == 1 && syms[i].shndx != 0 && syms[i].shndx < 0xff00) {
				syms[i].shndx = 0xFFF2;
				done = true;
			}
	} else if (kind == "unknown") {
		for (unsigned i = 1; i < nsyms && !done; i++)
			if (syms[i].shndx == 0 && strtab[syms[i].name]) {
				strtab[syms[i].name] = 'X';
				done = true;
			}
	} else if (kind == "shstrndx") {
		h->shstrndx = static_cast<uint16_t>(h->shnum + 5);
		done = true;
	} else if (kind == "strlink") {
		sh[symtab].link = h->shnum + 5u;
		done = true;
	} else if (kind == "shndx") {
		for (unsigned i = 1; i < nsyms && !done; i++)
			if (syms[i].shndx != 0 && syms[i].shndx < h->shnum) {
				syms[i].shndx = static_cast<uint16_t>(h->shnum + 3);
				done = true;
			}
	} else if (kind == "stname") {
		syms[nsyms - 1].name = sh[sh[symtab].link].size + 100;
		done = true;
	} else if (kind == "shname") {
		sh[1].name = sh[h->shstrndx].size + 100;
		done = true;
	} else if (kind == "relsym") {
		for (int i = 1; i < h->shnum && !done; i++)
			if (sh[i].type == 9 && sh[i].size >= sizeof(rel)) {
				auto *r = reinterpret_cast<rel *>(f.data() + sh[i].offset);
				r->info = ((nsyms + 10) << 8) | (r->info & 0xff);
				done = true;
			}
	} else {
		return fail("unknown kind");
	}
	if (!done)
		return fail("nothing to spoil in this object");
	std::ofstream out(argv[2], std::ios::binary);
	out.write(f.data(), static_cast<std::streamsize>(f.size()));
	return out ? 0 : fail("write failed");
}
