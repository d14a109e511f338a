// An ELF image's symbol table: names to addresses for --peek and the gdb
// stub, and addresses back to "symbol+offset" for post-mortem reports
// (the state dump, later the kernel log's records).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

class SymbolTable {
public:
	struct Symbol {
		std::string name;
		u32 addr;
		u32 size;
		bool code;  // a function (or an untyped label), not data
	};

	void add(std::string name, u32 addr, u32 size, bool code);
	// Must be called after the last add() and before any lookup.
	void finish();

	bool empty() const { return by_addr_.empty(); }
	// By the name in the ELF file, or a C++ name as written in the source
	// (with or without its parameter list).
	std::optional<u32> lookup(const std::string &name) const;
	const Symbol *find(const std::string &name) const;
	// The symbol at or below addr, or none when addr is below them all.
	const Symbol *nearest(u32 addr) const;
	// "name+0x1c", "name", or "" when nothing is near; C++ names demangled.
	std::string describe(u32 addr) const;

private:
	std::vector<Symbol> by_addr_;
};

}  // namespace sim
