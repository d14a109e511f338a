// Kernel objects: named, counted records embedded by their owners, shown
// as sysfs directories and announced to user space by uevents; and sets of
// them (ksets) that share uevent hooks.
//
// The last kobject_put runs the clean-up on the caller's thread, which must
// be allowed to sleep (sysfs removal and uevents allocate and take
// mutexes).
#pragma once

#include <stdarg.h>

#include "gfp.h"
#include "list.h"
#include "refcount.h"
#include "spinlock.h"
#include "sysfs.h"
#include "types.h"

namespace quarn {

struct kobject;
struct kset;
struct sock;

// Show and store behind the attribute files of a kobject type.
struct sysfs_attr_ops {
	long (*show)(kobject *kobj, sysfs_attr *attr, char *buf);
	long (*store)(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count);
};

// Namespace types: none, or the network namespaces (the only one).
constexpr int KOBJ_NS_TYPE_NONE = 0;
constexpr int KOBJ_NS_TYPE_NET = 1;

struct kobject_ns_type_ops {
	int type;
	bool (*may_mount)();
	void *(*grab_current)();
	const void *(*socket_ns)(sock *sk);
	const void *(*initial_ns)();
	void (*drop)(void *ns);
};

// One table per kind of kobject.
struct kobject_type_ops {
	void (*release)(kobject *kobj);
	const sysfs_attr_ops *attr_ops;
	sysfs_attr **default_attrs;  // null-terminated
	const kobject_ns_type_ops *(*child_ns_type)(kobject *kobj);
	const void *(*namespace_tag)(kobject *kobj);
};

// kobject::state bits.
constexpr u8 KOBJ_INITIALIZED = 0x01;
constexpr u8 KOBJ_IN_SYSFS = 0x02;
constexpr u8 KOBJ_ADD_EVENT_SENT = 0x04;
constexpr u8 KOBJ_REMOVE_EVENT_SENT = 0x08;
constexpr u8 KOBJ_EVENTS_SUPPRESSED = 0x10;

struct kobject {
	char *name;			// owned; freed after the release routine ran
	list_link sibling_link;		// in the kset's members
	kobject *parent;		// referenced while in sysfs
	kset *kset;
	const kobject_type_ops *ktype;
	kernfs_node_cache *dir_node;	// set by sysfs while the directory exists
	reference_counter refs;
	u8 state;
};

inline const char *kobject_name(const kobject *kobj) { return kobj->name; }
inline bool kobject_in_sysfs(const kobject *kobj) { return kobj->state & KOBJ_IN_SYSFS; }
inline void kobject_suppress_events(kobject *kobj, bool on)
{
	if (on)
		kobj->state |= KOBJ_EVENTS_SUPPRESSED;
	else
		kobj->state &= static_cast<u8>(~KOBJ_EVENTS_SUPPRESSED);
}

// ---- Uevents ---------------------------------------------------------------------

enum uevent_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_MAX
};

constexpr int UEVENT_NUM_ENVP = 32;
constexpr int UEVENT_BUFFER_SIZE = 2048;

// The variables of one event, and the helper's argument vector. vars has
// one slot beyond UEVENT_NUM_ENVP that stays null: the helper's
// environment is read up to a null entry even when all 32 are used.
struct uevent_env_buffer {
	char *helper_argv[3];
	char *vars[UEVENT_NUM_ENVP + 1];
	int var_count;
	char text[UEVENT_BUFFER_SIZE];
	int text_len;
};

struct kset_uevent_hooks {
	int (*filter)(kset *set, kobject *kobj);		// 0 suppresses the event
	const char *(*name)(kset *set, kobject *kobj);		// the subsystem
	int (*add_vars)(kset *set, kobject *kobj, uevent_env_buffer *env);
};

// 0, or -ENOMEM when the slots or the text are used up.
int add_uevent_var(uevent_env_buffer *env, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends one event; extra is a null-terminated array of "KEY=value" or null.
int kobject_uevent_env(kobject *kobj, uevent_action action, char *extra[]);
int kobject_uevent(kobject *kobj, uevent_action action);
u64 uevent_next_seqnum();
// The action named by a write to a "uevent" file (one trailing newline or
// NUL allowed): 0, or -EINVAL.
int uevent_action_from_string(const char *buf, size_t count, uevent_action *action);
// A write to a "uevent" file: sends the event its text names for kobj.
// false when the text names no action (nothing is sent). Every such file
// takes the whole write either way.
bool kobject_uevent_written(kobject *kobj, const char *buf, size_t count);
extern const char *const uevent_action_names[KOBJ_MAX];

// ---- Kernel objects ----------------------------------------------------------------

int kobject_set_name(kobject *kobj, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int kobject_format_name(kobject *kobj, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
void kobject_init(kobject *kobj, const kobject_type_ops *ktype);
int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int kobject_init_and_add(kobject *kobj, const kobject_type_ops *ktype, kobject *parent, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
kobject *kobject_create_and_add(const char *name, kobject *parent);
kobject *kobject_get(kobject *kobj);
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);
// "/" and the names from the top ancestor down, or null; the caller frees it.
char *kobject_get_path(kobject *kobj, gfp_t gfp);
int kobject_rename(kobject *kobj, const char *new_name);
int kobject_reparent(kobject *kobj, kobject *new_parent);

// Attributes declared as a sysfs_attr followed by their own show and store,
// served through kobj_sysfs_ops.
struct kobject_attr_entry {
	sysfs_attr attr;
	long (*show)(kobject *kobj, kobject_attr_entry *entry, char *buf);
	long (*store)(kobject *kobj, kobject_attr_entry *entry, const char *buf, size_t count);
};
extern const sysfs_attr_ops kobj_sysfs_ops;
extern const kobject_type_ops plain_kobject_type;
extern const kobject_type_ops kset_kobject_type;

// ---- Sets --------------------------------------------------------------------------

struct kset {
	list_link members;	// in joining order
	spinlock_t member_lock;
	kobject kobj;
	const kset_uevent_hooks *uevent_hooks;
};

inline kset *to_kset(kobject *kobj) { return kobj ? container_of(kobj, &kset::kobj) : nullptr; }

void kset_setup(kset *set);
int kset_register(kset *set);
void kset_unregister(kset *set);
kset *kset_create_and_add(const char *name, const kset_uevent_hooks *hooks, kobject *parent);
// The first member of that name with a new reference, or null (also when
// its count has already dropped to 0).
kobject *kset_lookup_kobject_by_name(kset *set, const char *name);

// ---- Namespace types ------------------------------------------------------------

int kobject_ns_ops_register(const kobject_ns_type_ops *ops);
bool kobject_ns_type_is_registered(int type);
bool kobject_ns_may_mount(int type);
void *kobject_ns_get_current(int type);
void kobject_ns_put(int type, void *ns);
const kobject_ns_type_ops *kobject_children_ns_ops(kobject *kobj);
const kobject_ns_type_ops *kobject_own_ns_ops(kobject *kobj);
const void *kobject_ns_tag_get(kobject *kobj);

}  // namespace quarn
