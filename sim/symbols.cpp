#include "symbols.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

namespace sim {

namespace {
// "_ZN5quarn7jiffiesE" -> "quarn::jiffies"; other names stay as they are.
std::string demangle(const std::string &name)
{
	if (name.rfind("_Z", 0) != 0)
		return name;
	int status = 0;
	char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
	if (status != 0 || !text)
		return name;
	std::string out(text);
	free(text);
	return out;
}

std::string without_parameters(const std::string &name)
{
	size_t paren = name.find('(');
	return paren == std::string::npos ? name : name.substr(0, paren);
}
}  // namespace

void SymbolTable::add(std::string name, u32 addr, u32 size, bool code)
{
	by_addr_.push_back(Symbol{std::move(name), addr, size, code});
}

void SymbolTable::finish()
{
	// At one address prefer a sized function, then a sized object, so that
	// reports name the routine rather than a local label.
	std::stable_sort(by_addr_.begin(), by_addr_.end(), [](const Symbol &a, const Symbol &b) {
		if (a.addr != b.addr)
			return a.addr < b.addr;
		if ((a.size != 0) != (b.size != 0))
			return a.size == 0;
		return !a.code && b.code;
	});
}

const SymbolTable::Symbol *SymbolTable::find(const std::string &name) const
{
	for (const Symbol &s : by_addr_)
		if (s.name == name)
			return &s;
	// C++ names may be given as written in the source ("quarn::jiffies").
	for (const Symbol &s : by_addr_) {
		if (s.name.rfind("_Z", 0) != 0)
			continue;
		std::string d = demangle(s.name);
		if (d == name || without_parameters(d) == name)
			return &s;
	}
	return nullptr;
}

std::optional<u32> SymbolTable::lookup(const std::string &name) const
{
	const Symbol *s = find(name);
	if (!s)
		return std::nullopt;
	return s->addr;
}

const SymbolTable::Symbol *SymbolTable::nearest(u32 addr) const
{
	auto it = std::upper_bound(by_addr_.begin(), by_addr_.end(), addr,
				   [](u32 a, const Symbol &s) { return a < s.addr; });
	if (it == by_addr_.begin())
		return nullptr;
	return &*std::prev(it);
}

std::string SymbolTable::describe(u32 addr) const
{
	const Symbol *s = nearest(addr);
	if (!s)
		return "";
	std::string name = demangle(s->name);
	if (addr == s->addr)
		return name;
	char off[16];
	snprintf(off, sizeof(off), "+0x%x", addr - s->addr);
	return name + off;
}

}  // namespace sim
