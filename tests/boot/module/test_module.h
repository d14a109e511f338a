// What a test module needs: its record, parameters and information
// strings, as the module build lays them out.
#pragma once

#include "module.h"
#include "moduleparam.h"

#define TEST_MODULE(modname, init, exit)                                                \
	constinit quarn::module __this_module                                           \
		__attribute__((section(".quarn.this_module"), used)) = {                \
			.name = modname, .init_fn = init, .exit_fn = exit}

#define TEST_MODULE_PARAM(pname, var)                                                   \
	const quarn::module_param_entry __param_##pname __attribute__((section("__param"), used)) = { \
		#pname, &quarn::param_ops_int, 0644, -1, 0, &var}

#define TEST_MODULE_INFO(tag, value)                                                    \
	const char __modinfo_##tag[] __attribute__((section(".modinfo"), used, aligned(1))) = #tag "=" value

#define TEST_MODULE_INIT __attribute__((section(".init.text")))
