// Uevents: the KEY=value variables that announce a kobject's add, remove,
// change, move, online or offline, numbered in sequence and handed to the
// hotplug helper as its environment.
//
// Events go as one multicast message on netlink protocol 15 (group 1) to
// every listener of the kernel-object event sockets, one per network
// namespace, and to the helper program.
#include "kobject.h"

#include "errno.h"
#include "kmod.h"
#include "kobject_uevent_net.h"
#include "ksysfs.h"
#include "mutex.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

const char *const uevent_action_names[KOBJ_MAX] = {"add", "remove", "change", "move", "online", "offline"};

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

// Serialises the sequence number with the sending, so that listeners see
// events in sequence order; guards the socket list.
DEFINE_MUTEX(uevent_socket_mutex);
int (*uevent_netlink_send)(kobject *kobj, const char *action, const char *devpath, const uevent_env_buffer *env);

namespace {

// The kset an event belongs to: the first one up the parent chain.
kset *uevent_find_kset(kobject *kobj)
{
	for (kobject *k = kobj; k; k = k->parent)
		if (k->kset)
			return k->kset;
	return nullptr;
}

// A kobject tagged with a namespace other than the initial one is not
// shown to the helper, which runs in the initial namespaces.
bool uevent_helper_filtered(kobject *kobj)
{
	const kobject_ns_type_ops *ops = kobject_own_ns_ops(kobj);
	if (!ops)
		return false;
	const void *ns = kobj->ktype->namespace_tag ? kobj->ktype->namespace_tag(kobj) : nullptr;
	const void *initial = ops->initial_ns ? ops->initial_ns() : nullptr;
	return ns != initial;
}

void uevent_helper_env_free(usermodehelper_request *info) { kfree(info->data); }

// HOME and PATH, and the helper's argument vector: the path and the
// subsystem (copied into the text area).
int uevent_helper_prepare(uevent_env_buffer *env, const char *subsystem)
{
	if (add_uevent_var(env, "HOME=/") || add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin"))
		return -ENOMEM;
	size_t room = static_cast<size_t>(UEVENT_BUFFER_SIZE - env->text_len);
	size_t len = strlcpy(&env->text[env->text_len], subsystem, room);
	if (len >= room)
		return -ENOMEM;
	env->helper_argv[0] = uevent_helper;
	env->helper_argv[1] = &env->text[env->text_len];
	env->helper_argv[2] = nullptr;
	env->text_len += static_cast<int>(len) + 1;
	return 0;
}

}  // namespace

int add_uevent_var(uevent_env_buffer *env, const char *fmt, ...)
{
	if (env->var_count >= UEVENT_NUM_ENVP)
		return -ENOMEM;
	int room = UEVENT_BUFFER_SIZE - env->text_len;
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(&env->text[env->text_len], static_cast<size_t>(room), fmt, args);
	va_end(args);
	if (len >= room)
		return -ENOMEM;
	env->vars[env->var_count++] = &env->text[env->text_len];
	env->text_len += len + 1;
	return 0;
}

int kobject_uevent_env(kobject *kobj, uevent_action action, char *extra[])
{
	kset *set = uevent_find_kset(kobj);
	if (!set)
		return -EINVAL;
	if (kobj->state & KOBJ_EVENTS_SUPPRESSED)
		return 0;
	const kset_uevent_hooks *hooks = set->uevent_hooks;
	if (hooks && hooks->filter && !hooks->filter(set, kobj))
		return 0;
	const char *subsystem = hooks && hooks->name ? hooks->name(set, kobj) : kobject_name(&set->kobj);
	if (!subsystem)
		return 0;

	uevent_env_buffer *env = static_cast<uevent_env_buffer *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	int err = -ENOENT;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto out;

	err = add_uevent_var(env, "ACTION=%s", uevent_action_names[action]);
	if (!err)
		err = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (!err)
		err = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	for (int i = 0; !err && extra && extra[i]; i++)
		err = add_uevent_var(env, "%s", extra[i]);
	if (!err && hooks && hooks->add_vars)
		err = hooks->add_vars(set, kobj, env);
	if (err)
		goto out;

	// Whatever the sending gives: kobject_put must not send a second
	// "remove".
	if (action == KOBJ_ADD)
		kobj->state |= KOBJ_ADD_EVENT_SENT;
	else if (action == KOBJ_REMOVE)
		kobj->state |= KOBJ_REMOVE_EVENT_SENT;

	mutex_lock(&uevent_socket_mutex);
	err = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
	if (err) {
		mutex_unlock(&uevent_socket_mutex);
		goto out;
	}
	if (uevent_netlink_send)
		err = uevent_netlink_send(kobj, uevent_action_names[action], devpath, env);
	mutex_unlock(&uevent_socket_mutex);

	if (uevent_helper[0] && !uevent_helper_filtered(kobj)) {
		err = uevent_helper_prepare(env, subsystem);
		if (err)
			goto out;
		usermodehelper_request *info = call_usermodehelper_setup(
			env->helper_argv[0], env->helper_argv, env->vars, GFP_KERNEL, nullptr,
			uevent_helper_env_free, env);
		if (!info) {
			err = -ENOMEM;
			goto out;
		}
		// The run owns the buffer from here; its clean-up frees it.
		env = nullptr;
		err = call_usermodehelper_exec(info, UMH_NO_WAIT);
	}

out:
	kfree(devpath);
	kfree(env);
	return err;
}

int kobject_uevent(kobject *kobj, uevent_action action) { return kobject_uevent_env(kobj, action, nullptr); }

u64 uevent_next_seqnum()
{
	mutex_lock(&uevent_socket_mutex);
	u64 seq = ++uevent_seqnum;
	mutex_unlock(&uevent_socket_mutex);
	return seq;
}

int uevent_action_from_string(const char *buf, size_t count, uevent_action *action)
{
	if (count == 0)
		return -EINVAL;
	if (buf[count - 1] == '\n' || buf[count - 1] == '\0')
		count--;
	if (count == 0)
		return -EINVAL;
	for (int i = 0; i < KOBJ_MAX; i++) {
		const char *name = uevent_action_names[i];
		if (strlen(name) == count && !strncmp(name, buf, count)) {
			*action = static_cast<uevent_action>(i);
			return 0;
		}
	}
	return -EINVAL;
}

bool kobject_uevent_written(kobject *kobj, const char *buf, size_t count)
{
	uevent_action action;
	if (uevent_action_from_string(buf, count, &action))
		return false;
	kobject_uevent(kobj, action);
	return true;
}

}  // namespace quarn
