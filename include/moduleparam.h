// Module parameters: typed settings that the boot command line (module
// name, dot, parameter name) and /sys/module set, and the argument
// splitter that the start-up code and the module loader share.
#pragma once

#include "types.h"

namespace quarn {

struct module_param_ops;

// One parameter (16 bytes; also a module object's "__param" record).
struct module_param_entry {
	const char *name;
	const module_param_ops *ops;
	u16 perm;  // sysfs permission bits; 0: no file
	s8 level;  // which passes may set it
	u8 flags;  // bit 0: unsafe, setting it taints the kernel
	void *arg;
};
static_assert(sizeof(module_param_entry) == 16);

// The standard type of a boolean parameter (one byte, "Y" or "N").
extern const module_param_ops param_ops_bool;

// Splits text into words (double quotes keep blanks), cuts name=value and
// sets the matching parameters whose level lies in [min_level, max_level];
// other words go to unknown (name, value or null, doing, arg). Null at
// the end of the text, the text after a bare "--", or an error pointer.
char *param_parse_argument_string(const char *doing, char *args, const module_param_entry *params,
				  unsigned int num, s16 min_level, s16 max_level, void *arg,
				  int (*unknown)(char *param, char *val, const char *doing,
						 void *arg));

}  // namespace quarn
