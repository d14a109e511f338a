// The crypto manager: it answers the registry's requests in short-lived
// kernel threads. A lookup that found nothing gets its name parsed as
// "template(arguments)" and the template asked to build the instance
// ("cryptomgr_probe"); a newly registered algorithm gets its self test
// ("cryptomgr_test").
#include "crypto/algapi.h"
#include "ctype.h"
#include "err.h"
#include "init.h"
#include "internal.h"
#include "kstrtox.h"
#include "kthread.h"
#include "module.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"

namespace quarn {

namespace {

// Arguments the parser fills at most; one more slot ends the array.
constexpr int CRYPTOMGR_MAX_ARGS = 31;

// The header sits directly before its data, because a reader that is handed only the header
// pointer takes the payload from header + 1, as crypto_get_attr_type does.
struct cryptomgr_type_attr {
	crypto_attr_header header;
	crypto_attr_type data;
};

// An argument: an algorithm name or a number.
struct cryptomgr_arg_attr {
	crypto_attr_header header;
	// header.kind tells which member is filled: CRYPTOA_ALG for alg, CRYPTOA_U32 for number.
	union {
		crypto_attr_alg alg;
		crypto_attr_num number;
	} data;
};

struct cryptomgr_probe_params {
	// Points into this same block: slot 0 to type, slot n to attrs[n - 1], then a null. With all
	// 31 arguments the null lands in slot 32. The block must therefore outlive every use of tb.
	crypto_attr_header *tb[CRYPTOMGR_MAX_ARGS + 3];
	cryptomgr_type_attr type;
	cryptomgr_arg_attr attrs[CRYPTOMGR_MAX_ARGS + 1];
	char template_name[CRYPTO_MAX_ALG_NAME];
	crypto_larval *larval;
	u32 otype;
	u32 omask;
};

// Holds copies of the names, so the test thread does not lean on the algorithm's record for them.
struct cryptomgr_test_params {
	char driver[CRYPTO_MAX_ALG_NAME];
	char alg[CRYPTO_MAX_ALG_NAME];
	u32 type;
};

// The thread is created asleep and starts with the wake-up. On an error pointer fn has not run, so
// data still belongs to the caller.
task_struct *cryptomgr_run_thread(int (*fn)(void *), void *data, const char *name)
{
	task_struct *thread = kthread_create_on_node(fn, data, -1, "%s", name);
	if (!IS_ERR(thread))
		wake_up_process(thread);
	return thread;
}

inline bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Splits "template(arg,...)" into the parameter block; false when the name
// is not of that form.
bool cryptomgr_parse_name(const char *name, cryptomgr_probe_params *param)
{
	// For "outer(inner(aes),16)" this yields template_name "outer", attrs[0] as the algorithm
	// "inner(aes)" and attrs[1] as the number 16.
	const char *p = name;
	while (name_char(*p))
		p++;
	size_t len = static_cast<size_t>(p - name);
	// The length must stay below the array size: the copy brings no terminator, and the zeroed
	// block supplies it.
	if (!len || len >= CRYPTO_MAX_ALG_NAME || *p != '(')
		return false;
	memcpy(param->template_name, name, len);

	int i = 0;
	for (;;) {
		// Steps over the '(' on the first round and over a ',' on later ones.
		const char *arg = ++p;
		bool number = true;

		while (name_char(*p)) {
			number = number && isdigit(static_cast<unsigned char>(*p));
			p++;
		}
		if (*p == '(') {
			// A nested group, itself a template name: kept whole.
			int depth = 0;
			for (;;) {
				// depth counts the groups opened inside this one; the ')' that meets it at 0
				// closes the group. The end of the string before that rejects the name.
				if (!*++p)
					return false;
				if (*p == '(')
					depth++;
				else if (*p == ')' && !depth--)
					break;
			}
			number = false;
			p++;
		}

		len = static_cast<size_t>(p - arg);
		// Refuses empty arguments, as in "cbc()", and a 32nd argument, for which attrs has room
		// but the limit does not.
		if (!len || len >= CRYPTO_MAX_ALG_NAME || i == CRYPTOMGR_MAX_ARGS)
			return false;

		cryptomgr_arg_attr *attr = &param->attrs[i];
		if (number) {
			attr->header.kind = CRYPTOA_U32;
			attr->header.length = sizeof(crypto_attr_header) + sizeof(crypto_attr_num);
			// Conversion stops at the ',' or ')' behind the digits. Base 0 reads a leading zero as
			// octal, so "010" gives 8; "0x10" never gets here, since its 'x' makes it an algorithm
			// name.
			attr->data.number.num = static_cast<u32>(simple_strtol(arg, nullptr, 0));
		} else {
			attr->header.kind = CRYPTOA_ALG;
			attr->header.length = sizeof(crypto_attr_header) + sizeof(crypto_attr_alg);
			memcpy(attr->data.alg.name, arg, len);
		}
		// Incrementing first leaves slot 0 free for the type attribute, which
		// cryptomgr_schedule_probe fills in after parsing.
		param->tb[++i] = &attr->header;

		if (*p == ')')
			break;
		if (*p != ',')
			return false;
	}
	param->tb[i + 1] = nullptr;
	return true;
}

int cryptomgr_probe_thread(void *data)
{
	auto *param = static_cast<cryptomgr_probe_params *>(data);
	crypto_template *tmpl = crypto_lookup_template(param->template_name);

	if (tmpl) {
		int err;
		do {
			// The continue goes to the loop condition, so an -EAGAIN from create is retried just
			// like one from the registration below.
			if (tmpl->create) {
				err = tmpl->create(tmpl, param->tb);
				continue;
			}
			crypto_instance *inst = tmpl->alloc(param->tb);
			if (IS_ERR(inst)) {
				err = static_cast<int>(PTR_ERR(inst));
			} else {
				// Until registration succeeds the instance belongs to this thread, so a failure
				// frees it and a retry allocates a new one.
				err = crypto_register_instance(tmpl, inst);
				if (err)
					tmpl->free(inst);
			}
		} while (err == -EAGAIN && !signal_pending(get_current()));
		// Gives back the module reference that crypto_lookup_template took.
		module_put_if_module(tmpl->owner);
	}

	// With or without an adult, the requesters may go on.
	complete_all(&param->larval->done);
	// Comes after complete_all, since dropping this reference may free the larval that holds the
	// completion.
	crypto_alg_put(&param->larval->alg);
	kfree(param);
	return 0;
}

// Returns NOTIFY_STOP once a thread has the request. Without memory, a thread or a name in
// template form it returns NOTIFY_OK, and the chain goes on.
int cryptomgr_schedule_probe(crypto_larval *larval)
{
	auto *param = static_cast<cryptomgr_probe_params *>(kzalloc(sizeof(cryptomgr_probe_params), GFP_KERNEL));
	if (!param)
		return NOTIFY_OK;
	if (!cryptomgr_parse_name(larval->alg.name, param)) {
		kfree(param);
		return NOTIFY_OK;
	}

	param->type.header.kind = CRYPTOA_TYPE;
	param->type.header.length = sizeof(param->type);
	// The tested bit is cleared from type and mask alike, so templates do not see it as a demand
	// on what they build.
	param->type.data.type = larval->alg.flags & ~CRYPTO_ALG_TESTED;
	param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
	param->tb[0] = &param->type.header;
	param->otype = larval->alg.flags;
	param->omask = larval->mask;
	// The thread needs a reference of its own: the wait below can end early on a signal, and the
	// requester may then let go first. The thread drops it when it ends.
	crypto_alg_get(&larval->alg);
	param->larval = larval;

	task_struct *thread = cryptomgr_run_thread(cryptomgr_probe_thread, param, "cryptomgr_probe");
	if (IS_ERR(thread)) {
		crypto_alg_put(&larval->alg);
		kfree(param);
		return NOTIFY_OK;
	}
	// From here on param belongs to the thread, which may already have freed it; only larval may
	// be used.
	wait_for_completion_interruptible(&larval->done);
	return NOTIFY_STOP;
}

int cryptomgr_test_thread(void *data)
{
	auto *param = static_cast<cryptomgr_test_params *>(data);

	// The algorithm is looked up as registered: untested.
	int err = alg_test(param->driver, param->alg, param->type, CRYPTO_ALG_TESTED);
	crypto_alg_tested(param->driver, err);
	kfree(param);
	return 0;
}

int cryptomgr_schedule_test(crypto_alg *alg)
{
	auto *param = static_cast<cryptomgr_test_params *>(kzalloc(sizeof(cryptomgr_test_params), GFP_KERNEL));
	if (!param)
		return NOTIFY_OK;

	memcpy(param->driver, alg->driver_name, sizeof(param->driver));
	memcpy(param->alg, alg->name, sizeof(param->alg));
	param->type = alg->flags & ~CRYPTO_ALG_TESTED;

	task_struct *thread = cryptomgr_run_thread(cryptomgr_test_thread, param, "cryptomgr_test");
	if (IS_ERR(thread)) {
		kfree(param);
		return NOTIFY_OK;
	}
	return NOTIFY_STOP;
}

notifier_entry cryptomgr_notifier = {
	.notifier_call = cryptomgr_event,
	.next = nullptr,
	.priority = 0,
};

}  // namespace

int cryptomgr_event(notifier_entry *, unsigned long msg, void *data)
{
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		// A request's data is the alg embedded in a larval, while a registration's data is the new
		// algorithm itself.
		return cryptomgr_schedule_probe(crypto_larval_of(static_cast<crypto_alg *>(data)));
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test(static_cast<crypto_alg *>(data));
	default:
		return NOTIFY_DONE;
	}
}

int cryptomgr_init_notifier() { return crypto_register_notifier(&cryptomgr_notifier); }
subsys_initcall(cryptomgr_init_notifier);

}  // namespace quarn
