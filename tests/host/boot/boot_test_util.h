// Shared by the start-up host tests: running the option passes of the
// start routine over a command line, and resetting the boot state.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "err.h"
#include "fakes.h"
#include "fake_boot.h"
#include "setup.h"
#include "start.h"

namespace boot_test {

// The first program's vectors up to their first empty slot.
inline std::vector<std::string> vector_of(const char *const *v)
{
	std::vector<std::string> out;
	for (; *v; v++)
		out.push_back(*v);
	return out;
}

inline void reset_init_state()
{
	for (auto &s : quarn::init_argv)
		s = nullptr;
	for (auto &s : quarn::init_envp)
		s = nullptr;
	quarn::init_argv[0] = "init";
	quarn::init_envp[0] = "HOME=/";
	quarn::init_envp[1] = "TERM=quarn";
	quarn::init_path = nullptr;
	quarn::rdinit_path = nullptr;
	quarn::too_many_kind = nullptr;
	quarn::too_many_param = nullptr;
}

// The start routine's passes over copies of the text that stay (the
// vectors point into them): the early options, then the main pass and the
// words after "--".
inline void parse_command_line(const std::string &text)
{
	static std::list<std::vector<char>> copies;
	std::vector<char> &early = copies.emplace_back(text.begin(), text.end());
	early.push_back('\0');
	std::vector<char> &main = copies.emplace_back(early);
	quarn::boot_parse_early_options(early.data());
	char *rest = quarn::param_parse_argument_string("Booting kernel", main.data(), nullptr, 0, -1,
							  -1, nullptr, quarn::boot_unknown_option);
	if (!quarn::IS_ERR_OR_NULL(rest))
		quarn::param_parse_argument_string("Setting init args", rest, nullptr, 0, -1, -1,
						   nullptr, quarn::boot_set_init_arg);
}

// The panic text that f stops with, or "no panic".
template <typename F>
std::string panic_of(F f)
{
	try {
		f();
	} catch (const fake_boot::kernel_panic &p) {
		return p.what();
	}
	return "no panic";
}

// The captured log with the continuation markers of printk(KERN_CONT)
// taken out, as the log shows continued lines.
inline std::string log_text()
{
	std::string log = fakes::kernel_log();
	for (size_t at; (at = log.find("\001c")) != std::string::npos;)
		log.erase(at, 2);
	return log;
}

}  // namespace boot_test
