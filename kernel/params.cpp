// Boot and module parameters: the argument splitter and matcher, the
// standard types with their text forms, strings and arrays, and the
// show/store routines behind /sys/module/<m>/parameters/<p>.
//
// Lock: the parameter mutex; every set and get runs under it.
#include "moduleparam.h"

#include "ctype.h"
#include "err.h"
#include "errno.h"
#include "irqflags.h"
#include "kstrtox.h"
#include "list.h"
#include "mutex.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The numeric and charp get routines bound their output by this size, so a buffer handed to them
// must hold that many bytes.
constexpr int PARAM_PAGE = 4096;
// The limit leaves out the terminator: text of exactly 1024 characters is accepted and takes 1025
// bytes.
constexpr size_t CHARP_MAX = 1024;

DEFINE_MUTEX(param_lock);

// A copy of a string value made by param_set_charp: the variable points at
// text, so a later change can tell its own allocation and free it.
struct kmalloced_param {
	list_link list;
	char val[];
};

LIST_HEAD(kmalloced_params);

bool slab_ready()
{
	return slab_allocator_ready();
}

// Returns the address of the text inside the record, not of the record, so the result must go back
// through maybe_kfree_parameter and never straight to kfree.
char *kmalloc_parameter(size_t size)
{
	auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
	if (!p)
		return nullptr;
	list_add(&p->list, &kmalloced_params);
	return p->val;
}

// Frees text only when it is one of ours.
void maybe_kfree_parameter(void *param)
{
	// A pointer that matches no record, such as null, a literal default or boot command line text,
	// falls through untouched. The walk stops right after the kfree, so the freed link is not read
	// again.
	for (list_link *l = kmalloced_params.next; l != &kmalloced_params; l = l->next) {
		kmalloced_param *p = container_of(l, &kmalloced_param::list);
		if (p->val == param) {
			list_del(&p->list);
			kfree(p);
			break;
		}
	}
}

char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

// Taints the kernel when an unsafe parameter is set. Under the lock.
void param_check_unsafe(const module_param_entry *kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
}

// The first entry with a matching name decides the result; handle_unknown sees a word only when no
// name matches.
int parse_one(char *param, char *val, const char *doing, const module_param_entry *params,
	      unsigned int num, s16 min_level, s16 max_level, void *arg,
	      int (*handle_unknown)(char *param, char *val, const char *doing, void *arg))
{
	for (unsigned int i = 0; i < num; i++) {
		if (!parameq(param, params[i].name))
			continue;
		// The name is known but belongs to another level range. Returning 0 rather than -ENOENT
		// lets the parser go on without an error.
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		// val is null only when the word had no '='. "name=" gives an empty string, passes this
		// check and is left to the set routine to judge.
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		__kernel_param_lock();
		// The taint comes before the set, so an attempt that fails still taints.
		param_check_unsafe(&params[i]);
		int err = params[i].ops->set(val, &params[i]);
		__kernel_param_unlock();
		return err;
	}
	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

// Cuts the next word out of args: name, and value after the first '=' that
// is not the word's first character. Double quotes keep blanks; one pair
// around the value or the whole word is dropped.
char *next_arg(char *args, char **param, char **val)
{
	// Index 0 stands for "no '=' yet", which is why a leading '=' stays part of the name. For a="b
	// c" d the scan stops at i = 7 with equals = 1; the value becomes b c and the rest starts at
	// d.
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;
	char *next;

	// The pointer moves past the opening quote, so all indexes below count from the character
	// after it.
	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	// Handles a quote around the whole word, as in "a=b c", where the closing quote would
	// otherwise end up in the value.
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		// At the end of the text next stays on the terminator, which ends the caller's loop;
		// stepping over it would read past the string.
		next = args + i;
	}
	return skip_spaces(next);
}

}  // namespace

// The mutex is not recursive. A set or get routine already runs with it held and must not take it
// again, so the array routines call their element routines directly.
void __kernel_param_lock()
{
	mutex_lock(&param_lock);
}

void __kernel_param_unlock()
{
	mutex_unlock(&param_lock);
}

// Looks at no terminator: both strings must have at least n readable characters.
bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

// The equal lengths keep parameqn inside both strings. Dashes and underscores count as the same,
// so "foo-bar" matches "foo_bar".
bool parameq(const char *a, const char *b)
{
	size_t n = strlen(a);
	return n == strlen(b) && parameqn(a, b, n);
}

// Has three results: null when all words were taken, the text after a bare "--", or an error
// pointer, which the caller must test for before using the result as text. The words are cut in
// place, so args must be writable.
char *param_parse_argument_string(const char *doing, char *args, const module_param_entry *params,
				  unsigned int num, s16 min_level, s16 max_level, void *arg,
				  int (*unknown)(char *param, char *val, const char *doing,
						 void *arg))
{
	char *param, *val;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && strcmp(param, "--") == 0)
			return args;

		// Remembers the interrupt state so that a handler which turns interrupts on behind the
		// caller's back is reported by name.
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg,
				    unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		// The string setters return this code for text that is too long, which earns its own
		// message.
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		// The first error ends the parse; values set by earlier words stay set.
		return static_cast<char *>(ERR_PTR(ret));
	}
	return nullptr;
}

// ---- Standard types -----------------------------------------------------------

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                         \
	int param_set_##name(char *val, const module_param_entry *kp)             \
	{                                                                        \
		return strtolfn(val, 0, static_cast<type *>(kp->arg));             \
	}                                                                        \
	int param_get_##name(char *buffer, const module_param_entry *kp)          \
	{                                                                        \
		return scnprintf(buffer, PARAM_PAGE, format, *static_cast<type *>(kp->arg)); \
	}                                                                        \
	const module_param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr}

// Base 0 lets the prefix choose the base: "0x10" is stored as 16 and shown as 16. The zero flags
// make parse_one refuse a word without a value, so the converter gets no null from there.
STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8);
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16);
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint);
STANDARD_PARAM_DEF(long, long, "%li", kstrtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul);
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull);

#undef STANDARD_PARAM_DEF

int param_set_bool(char *val, const module_param_entry *kp)
{
	// No value means set.
	if (!val)
		val = const_cast<char *>("1");
	return strtobool(val, static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const module_param_entry *kp)
{
	return sprintf(buffer, "%c", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

const module_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool,
					 nullptr};

int param_set_bint(char *val, const module_param_entry *kp)
{
	bool v;
	// param_set_bool writes a bool, so it works on a copy of the entry aimed at a local. The whole
	// int is then assigned 0 or 1, and it is left alone on failure.
	module_param_entry boolkp = *kp;

	boolkp.arg = &v;
	int ret = param_set_bool(val, &boolkp);
	if (ret == 0)
		*static_cast<int *>(kp->arg) = v;
	return ret;
}

// The get routine is the int one, so the value reads back as 0 or 1, not N or Y.
const module_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int,
					 nullptr};

int param_set_invbool(char *val, const module_param_entry *kp)
{
	bool boolval;
	module_param_entry dummy = *kp;

	// A value is required: without one, bool's "set" would be taken.
	if (!val)
		return -EINVAL;
	dummy.arg = &boolval;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*static_cast<bool *>(kp->arg) = !boolval;
	return ret;
}

int param_get_invbool(char *buffer, const module_param_entry *kp)
{
	return sprintf(buffer, "%c", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}

const module_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

int param_set_charp(char *val, const module_param_entry *kp)
{
	char **slot = static_cast<char **>(kp->arg);

	if (!val)
		return -EINVAL;
	if (strlen(val) > CHARP_MAX) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	// Before the slab allocator runs, the value points into the boot
	// command line, which stays.
	if (slab_ready()) {
		char *copy = kmalloc_parameter(strlen(val) + 1);
		if (!copy)
			return -ENOMEM;
		strcpy(copy, val);
		// The old text goes only after the copy is made, so a failed allocation keeps the old
		// value and val may even point into the old text.
		maybe_kfree_parameter(*slot);
		*slot = copy;
	} else {
		maybe_kfree_parameter(*slot);
		*slot = val;
	}
	return 0;
}

int param_get_charp(char *buffer, const module_param_entry *kp)
{
	const char *s = *static_cast<char **>(kp->arg);
	return scnprintf(buffer, PARAM_PAGE, "%s", s ? s : "(null)");
}

namespace {

void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*static_cast<char **>(arg));
}

}  // namespace

const module_param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

int param_set_copystring(char *val, const module_param_entry *kp)
{
	const auto *kps = static_cast<const module_param_string_desc *>(kp->arg);

	if (!val)
		return -EINVAL;
	// maxlen counts the terminator: with maxlen 8, seven characters fit.
	if (strlen(val) + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const module_param_entry *kp)
{
	const auto *kps = static_cast<const module_param_string_desc *>(kp->arg);
	size_t max = kps->maxlen < PARAM_PAGE ? kps->maxlen : PARAM_PAGE;

	strlcpy(buffer, kps->string, max);
	return static_cast<int>(strlen(buffer));
}

const module_param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

// ---- Arrays -----------------------------------------------------------------------

namespace {

int param_array_set(char *val, const module_param_entry *kp)
{
	const auto *arr = static_cast<const module_param_array_desc *>(kp->arg);
	unsigned int temp_num;
	// Without a counter in the descriptor a local one still enforces the limit.
	unsigned int *num = arr->num ? arr->num : &temp_num;
	module_param_entry elem = *kp;

	if (!val)
		return -EINVAL;
	elem.arg = arr->elem;
	*num = 0;
	char save;
	do {
		// Tested before each element. With max 2, "1,2,3" stores 1 and 2, then fails with the
		// count at 2; the stored elements are not rolled back.
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, static_cast<int>(arr->max));
			return -EINVAL;
		}
		size_t len = strcspn(val, ",");
		// The separator is kept because the next line overwrites it. A trailing comma therefore
		// starts one more round, with an empty string.
		save = val[len];
		val[len] = '\0';
		int ret = arr->ops->set(val, &elem);
		if (ret != 0)
			return ret;
		elem.arg = static_cast<char *>(elem.arg) + arr->elemsize;
		// After the last element this points beyond the terminator, but the loop tests save and
		// does not read val again.
		val += len + 1;
		(*num)++;
	} while (save == ',');
	return 0;
}

int param_array_get(char *buffer, const module_param_entry *kp)
{
	const auto *arr = static_cast<const module_param_array_desc *>(kp->arg);
	module_param_entry elem = *kp;
	// Without a counter the number of elements set is unknown, so all max of them are shown.
	unsigned int count = arr->num ? *arr->num : arr->max;
	int off = 0;

	for (unsigned int i = 0; i < count; i++) {
		if (i)
			buffer[off++] = ',';
		// Elements lie elemsize bytes apart; each one's text starts where the previous text and
		// its comma ended.
		elem.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
		int ret = arr->ops->get(buffer + off, &elem);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

void param_array_free(void *arg)
{
	const auto *arr = static_cast<const module_param_array_desc *>(arg);

	if (arr->ops->free)
		for (unsigned int i = 0; i < (arr->num ? *arr->num : arr->max); i++)
			arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

}  // namespace

const module_param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};

// ---- Attribute files and the loader's part ----------------------------------------

int param_attr_show(const module_param_entry *kp, char *buf)
{
	if (!kp->ops->get)
		return -EPERM;
	__kernel_param_lock();
	int count = kp->ops->get(buf, kp);
	__kernel_param_unlock();
	// An empty text or an error code passes through without a newline. A value "5" becomes "5"
	// plus newline, count 2.
	if (count > 0) {
		buf[count++] = '\n';
		buf[count] = '\0';
	}
	return count;
}

int param_attr_store(const module_param_entry *kp, char *buf, size_t len)
{
	if (!kp->ops->set)
		return -EPERM;
	__kernel_param_lock();
	param_check_unsafe(kp);
	int err = kp->ops->set(buf, kp);
	__kernel_param_unlock();
	// Success reports the full length, so the writer sees its whole write as consumed.
	return err ? err : static_cast<int>(len);
}

void module_params_destroy(const module_param_entry *params, unsigned int num)
{
	// Entries without a free hook own no memory here. For arrays the hook is param_array_free,
	// which passes each element on to the element type's own hook.
	for (unsigned int i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}

}  // namespace quarn
