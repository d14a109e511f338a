// The number in a device option's value (decimal, 0x hex or 0 octal, no
// sign), as the NAND and wire options read them.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../device.h"

namespace sim {

inline bool parse_option_number(const std::string &s, u64 *out)
{
	if (s.empty() || s[0] == '-')
		return false;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s.c_str(), &end, 0);
	if (errno || *end)
		return false;
	*out = v;
	return true;
}

}  // namespace sim
