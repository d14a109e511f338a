// Where each initcall level begins and ends in the one initcall table, and
// the pass name of each level. The table is [initcall_start, initcall_end):
// the pre-SMP routines, the eight levels, then the console routine, which
// the console start runs on its own and so lies outside every level.
#include "init.h"

#define __initcall_levels __attribute__((used, section(".boot.initcall_levels")))

quarn::initcall_t *const initcall_level_bounds[INITCALL_LEVELS + 1] __initcall_levels = {
	initcall0_start,
	initcall1_start,
	initcall2_start,
	initcall3_start,
	initcall4_start,
	initcall5_start,
	initcall6_start,
	initcall7_start,
	initcall_levels_end,
};

const char *const initcall_level_names[INITCALL_LEVELS] __initcall_levels = {
	"early",
	"core",
	"postcore",
	"arch",
	"subsys",
	"fs",
	"device",
	"late",
};
