// Module parameters: typed settings that the boot command line (module
// name, dot, parameter name; a bare name for the kernel's own), a module's
// load arguments and /sys/module set, and the argument splitter that the
// start-up code and the module loader share.
//
// A file that declares built-in parameters defines MODULE_PARAM_PREFIX as
// its module name and a dot ("printk.") before using the macros below.
#pragma once

#include "init.h"
#include "types.h"

namespace quarn {

struct module;
struct module_param_entry;

// The operations of one parameter type.
constexpr u32 KERNEL_PARAM_OPS_FL_NOARG = 0x1;  // the value may be omitted

struct module_param_ops {
	u32 flags;
	// 0 or a negative error; val is null when omitted. The text may be
	// changed in place.
	int (*set)(char *val, const module_param_entry *kp);
	// Characters written into the one-page buffer, or a negative error.
	int (*get)(char *buffer, const module_param_entry *kp);
	void (*free)(void *arg);
};

constexpr u8 KERNEL_PARAM_FL_UNSAFE = 0x1;  // setting it taints the kernel

// One parameter (16 bytes; also a module object's "__param" record).
struct module_param_entry {
	const char *name;
	const module_param_ops *ops;
	u16 perm;  // sysfs permission bits; 0: no file
	s8 level;  // which passes may set it
	u8 flags;
	void *arg;  // the variable, a string or an array descriptor
};

static_assert(sizeof(module_param_entry) == 16);

struct module_param_string_desc {
	unsigned int maxlen;  // including the terminating zero
	char *string;
};

struct module_param_array_desc {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;  // elements set; may be null
	const module_param_ops *ops;
	void *elem;
};

extern const module_param_ops param_ops_byte;
extern const module_param_ops param_ops_short;
extern const module_param_ops param_ops_ushort;
extern const module_param_ops param_ops_int;
extern const module_param_ops param_ops_uint;
extern const module_param_ops param_ops_long;
extern const module_param_ops param_ops_ulong;
extern const module_param_ops param_ops_ullong;
extern const module_param_ops param_ops_bool;
extern const module_param_ops param_ops_bint;
extern const module_param_ops param_ops_invbool;
extern const module_param_ops param_ops_charp;
extern const module_param_ops param_ops_string;
extern const module_param_ops param_array_ops;

// The variable type behind each standard type, checked at declaration.
using param_type_byte = u8;
using param_type_short = s16;
using param_type_ushort = u16;
using param_type_int = int;
using param_type_uint = unsigned int;
using param_type_long = long;
using param_type_ulong = unsigned long;
using param_type_ullong = unsigned long long;
using param_type_bool = bool;
using param_type_bint = int;
using param_type_invbool = bool;
using param_type_charp = char *;

int param_set_byte(char *val, const module_param_entry *kp);
int param_get_byte(char *buffer, const module_param_entry *kp);
int param_set_short(char *val, const module_param_entry *kp);
int param_get_short(char *buffer, const module_param_entry *kp);
int param_set_ushort(char *val, const module_param_entry *kp);
int param_get_ushort(char *buffer, const module_param_entry *kp);
int param_set_int(char *val, const module_param_entry *kp);
int param_get_int(char *buffer, const module_param_entry *kp);
int param_set_uint(char *val, const module_param_entry *kp);
int param_get_uint(char *buffer, const module_param_entry *kp);
int param_set_long(char *val, const module_param_entry *kp);
int param_get_long(char *buffer, const module_param_entry *kp);
int param_set_ulong(char *val, const module_param_entry *kp);
int param_get_ulong(char *buffer, const module_param_entry *kp);
int param_set_ullong(char *val, const module_param_entry *kp);
int param_get_ullong(char *buffer, const module_param_entry *kp);
int param_set_bool(char *val, const module_param_entry *kp);
int param_get_bool(char *buffer, const module_param_entry *kp);
int param_set_bint(char *val, const module_param_entry *kp);
int param_set_invbool(char *val, const module_param_entry *kp);
int param_get_invbool(char *buffer, const module_param_entry *kp);
int param_set_charp(char *val, const module_param_entry *kp);
int param_get_charp(char *buffer, const module_param_entry *kp);
int param_set_copystring(char *val, const module_param_entry *kp);
int param_get_string(char *buffer, const module_param_entry *kp);

// The parameter mutex: every set and get runs under it.
void __kernel_param_lock();
void __kernel_param_unlock();

// Names are equal when they have the same length and their characters
// match with '-' and '_' counted as one; parameqn compares n characters.
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

// Splits args into words (double quotes keep blanks), cuts name=value and
// sets the matching parameters whose level lies in [min_level,
// max_level]; other words go to unknown (name, value or null, doing, arg),
// whose result stands for the word. Null once everything was consumed,
// the text after a bare "--", or the first error in pointer form. The text
// is changed in place.
char *param_parse_argument_string(const char *doing, char *args, const module_param_entry *params,
				  unsigned int num, s16 min_level, s16 max_level, void *arg,
				  int (*unknown)(char *param, char *val, const char *doing,
						 void *arg));

// The attribute files /sys/module/<m>/parameters/<p>: show fills the page
// (with a newline); store returns len or an error. -EPERM when the type
// has no get or set.
int param_attr_show(const module_param_entry *kp, char *buf);
int param_attr_store(const module_param_entry *kp, char *buf, size_t len);
// A file may be written when its permission has a write bit.
inline bool param_attr_writable(const module_param_entry *kp) { return kp->perm & 0222; }

// For the module loader: free what each parameter's type allocated.
void module_params_destroy(const module_param_entry *params, unsigned int num);

#define __module_param_call(prefix, name, ops, arg, perm, level, flags)      \
	static const char __param_str_##name[] = prefix #name;               \
	static const ::quarn::module_param_entry __param_##name               \
		__param_table_record = { __param_str_##name, ops, perm, level, flags, arg }

#define module_param_cb(name, ops, arg, perm)                                \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)

// A parameter "name" of a standard type held in value.
#define module_param_named(name, value, type, perm)                          \
	static_assert(__is_same(decltype(value), ::quarn::param_type_##type), \
		      "the variable of " #name " is not of type " #type);     \
	module_param_cb(name, &::quarn::param_ops_##type, &(value), perm)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

#define module_param_named_unsafe(name, value, type, perm)                   \
	static_assert(__is_same(decltype(value), ::quarn::param_type_##type), \
		      "the variable of " #name " is not of type " #type);     \
	__module_param_call(MODULE_PARAM_PREFIX, name, &::quarn::param_ops_##type, &(value), \
			    perm, -1, ::quarn::KERNEL_PARAM_FL_UNSAFE)

// A parameter of the kernel itself: no module prefix.
#define core_param(name, var, type, perm)                                     \
	static_assert(__is_same(decltype(var), ::quarn::param_type_##type),   \
		      "the variable of " #name " is not of type " #type);     \
	__module_param_call("", name, &::quarn::param_ops_##type, &(var), perm, -1, 0)

// A character array set by copying; len includes the terminating zero.
#define module_param_string(name, string, len, perm)                         \
	static ::quarn::module_param_string_desc __param_string_##name = {    \
		len, string };                                                 \
	__module_param_call(MODULE_PARAM_PREFIX, name, &::quarn::param_ops_string, \
			    &__param_string_##name, perm, -1, 0)

// A comma-separated array; nump (or null) counts the elements set.
#define module_param_array_named(name, array, type, nump, perm)              \
	static ::quarn::module_param_array_desc __param_arr_##name = {        \
		sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump,  \
		&::quarn::param_ops_##type, array };                           \
	__module_param_call(MODULE_PARAM_PREFIX, name, &::quarn::param_array_ops, \
			    &__param_arr_##name, perm, -1, 0)

#define module_param_array(name, type, nump, perm)                           \
	module_param_array_named(name, name, type, nump, perm)

}  // namespace quarn
