// Boot options: the early pass, the words the parameter parser does not
// know (options of the table, arguments and environment of the first
// program), and the options of the start-up unit itself.
#include "cmdline.h"
#include "console.h"
#include "errno.h"
#include "init.h"
#include "moduleparam.h"
#include "panic.h"
#include "printk.h"
#include "setup.h"
#include "start.h"
#include "string.h"

namespace quarn {

const char *init_argv[INIT_VECTOR_SLOTS + 1] = {"init"};
const char *init_envp[INIT_VECTOR_SLOTS + 1] = {"HOME=/", "TERM=quarn"};
const char *init_path;
const char *rdinit_path;
const char *too_many_kind;
const char *too_many_param;

int reset_devices;

namespace {

// The early pass cuts up a copy: boot_cmdline_text stays whole.
__boot_data char early_cmdline[COMMAND_LINE_SIZE];
__boot_data bool early_params_done;

// Offers a whole word to the table's main-pass options ("-" and "_"
// count as one): true when one consumed it, or when an early option
// already took it.
__boot_text bool boot_table_takes(char *word)
{
	bool had_early = false;

	for (const boot_setup_entry *p = boot_setup_table; p < boot_setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(word, p->str, n))
			continue;
		if (p->early) {
			// Only the whole option, not a longer word it begins.
			if (word[n] == '\0' || word[n] == '=')
				had_early = true;
		} else if (p->setup_func(word + n)) {
			return true;
		}
	}
	return had_early;
}

}  // namespace

__boot_text int boot_repair_option_text(char *param, char *val, const char *, void *)
{
	if (!val)
		return 0;
	char *cut = param + strlen(param);
	if (val == cut + 1) {
		*cut = '=';
	} else if (val == cut + 2) {
		// The parser dropped an opening quote: close the gap over it.
		*cut = '=';
		memmove(val - 1, val, strlen(val) + 1);
	}
	return 0;
}

__boot_text int boot_early_option_handler(char *param, char *val, const char *, void *)
{
	for (const boot_setup_entry *p = boot_setup_table; p < boot_setup_end; p++) {
		// "console=" also feeds the early console its value.
		bool match = (p->early && parameq(param, p->str)) ||
			     (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0);
		if (match && p->setup_func(val) != 0)
			printk(KERN_WARNING "Malformed early option '%s'\n", param);
	}
	return 0;
}

__boot_text int boot_unknown_option(char *param, char *val, const char *doing, void *arg)
{
	// The name as the parser cut it, before the word is made whole again.
	size_t name_len = strlen(param);

	boot_repair_option_text(param, val, doing, arg);
	if (boot_table_takes(param))
		return 0;

	// A setting of a module that is not built in.
	const char *dot = strchr(param, '.');
	if (dot && (!val || dot < val))
		return 0;

	if (too_many_kind)
		return 0;

	if (val) {
		// An environment variable; a later one of the same name replaces it.
		int i;
		for (i = 0; init_envp[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				too_many_kind = "env";
				too_many_param = param;
			}
			if (!strncmp(param, init_envp[i], name_len + 1))
				break;
		}
		init_envp[i] = param;
	} else {
		int i;
		for (i = 0; init_argv[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				too_many_kind = "init";
				too_many_param = param;
			}
		}
		init_argv[i] = param;
	}
	return 0;
}

__boot_text int boot_set_init_arg(char *param, char *val, const char *doing, void *arg)
{
	if (too_many_kind)
		return 0;
	boot_repair_option_text(param, val, doing, arg);

	int i;
	for (i = 0; init_argv[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			too_many_kind = "init";
			too_many_param = param;
			return 0;
		}
	}
	init_argv[i] = param;
	return 0;
}

__boot_text void boot_check_init_vars()
{
	if (too_many_kind)
		panic("Too many boot %s vars at `%s'", too_many_kind, too_many_param);
}

__boot_text void boot_parse_early_options(char *cmdline)
{
	param_parse_argument_string("early options", cmdline, nullptr, 0, 0, 0, nullptr,
				    boot_early_option_handler);
}

__boot_text void boot_parse_early_param()
{
	if (early_params_done)
		return;
	strlcpy(early_cmdline, boot_cmdline_text, COMMAND_LINE_SIZE);
	boot_parse_early_options(early_cmdline);
	early_params_done = true;
}

namespace {

// The arguments given before "init=" or "rdinit=" were meant for another
// program: slots 1 to 31 start over.
__boot_text void forget_init_args()
{
	for (int i = 1; i < MAX_INIT_ARGS; i++)
		init_argv[i] = nullptr;
}

__boot_text int init_setup(char *str)
{
	init_path = str;
	forget_init_args();
	return 1;
}

__boot_text int rdinit_setup(char *str)
{
	rdinit_path = str;
	forget_init_args();
	return 1;
}

__boot_text int set_reset_devices(char *)
{
	reset_devices = 1;
	return 1;
}

__boot_text int debug_kernel(char *)
{
	console_loglevel_setting = 10;
	return 0;
}

__boot_text int quiet_kernel(char *)
{
	console_loglevel_setting = 4;
	return 0;
}

__boot_text int loglevel(char *str)
{
	int newlevel;
	if (get_option(&str, &newlevel)) {
		console_loglevel_setting = newlevel;
		return 0;
	}
	return -EINVAL;
}

// No symbol table is kept, so no routine can be named: the word goes on to
// the first program's environment.
__boot_text int initcall_blacklist(char *)
{
	printk(KERN_WARNING "initcall_blacklist requires CONFIG_KALLSYMS\n");
	return 0;
}

}  // namespace

boot_setup("initcall_blacklist=", initcall_blacklist);
boot_setup("rdinit=", rdinit_setup);
boot_setup("init=", init_setup);
early_param("loglevel", loglevel);
early_param("quiet", quiet_kernel);
early_param("debug", debug_kernel);
boot_setup("reset_devices", set_reset_devices);

}  // namespace quarn
