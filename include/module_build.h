// What the source of a loadable module needs: its module record, its
// parameters, its information strings and its init section, laid out as
// the module build (quarn_add_module, cmake/module.cmake) links them.
//
//   QUARN_MODULE_RECORD("name", init, exit);    the record: name, init and
//                                               exit routines (either null)
//   QUARN_MODULE_PARAM(name, variable, type);   a parameter: int, bool or
//                                               charp, set by insmod and under
//                                               /sys/module/NAME/parameters
//   QUARN_MODULE_INFO(tag, "value");            a ".modinfo" string (modinfo)
//   QUARN_MODULE_INIT int init() { ... }        code only initialisation runs,
//                                               freed after it
//
// The kernel's exports are what a module can call (kernel/module/exports.cpp).
#pragma once

#include "module.h"
#include "moduleparam.h"

#define QUARN_MODULE_RECORD(modname, init, exit)                                        \
	constinit quarn::module __this_module                                           \
		__attribute__((section(".quarn.this_module"), used)) = {                \
			.name = modname, .init_fn = init, .exit_fn = exit}

#define QUARN_MODULE_PARAM(pname, var, type)                                            \
	const quarn::module_param_entry __param_##pname __attribute__((section("__param"), used)) = { \
		#pname, &quarn::param_ops_##type, 0644, -1, 0, &var}

#define QUARN_MODULE_INFO(tag, value)                                                   \
	const char __modinfo_##tag[] __attribute__((section(".modinfo"), used, aligned(1))) = #tag "=" value

#define QUARN_MODULE_INIT __attribute__((section(".init.text")))
