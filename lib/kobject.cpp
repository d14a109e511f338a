// Kernel objects and sets: naming, adding to sysfs, reference counting,
// release, renaming and moving, set membership and namespace types.
#include "kobject.h"

#include "diagnostics.h"
#include "errno.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The one registration slot: the network namespace type.
const kobject_ns_type_ops *net_ns_ops;

// Other types, including none, give null, and the callers then use their defaults.
const kobject_ns_type_ops *registered_ns_ops(int type)
{
	return type == KOBJ_NS_TYPE_NET ? net_ns_ops : nullptr;
}

void kobject_release_ref(reference_counter *ref);

// The state kobject_init sets; the owner's choice about events stays.
void kobject_init_internal(kobject *kobj)
{
	reference_counter_init(&kobj->refs);
	INIT_LIST_HEAD(&kobj->sibling_link);
	// Clears the sysfs and event-sent flags, so an object set up again starts as one never added.
	kobj->state = static_cast<u8>((kobj->state & KOBJ_EVENTS_SUPPRESSED) | KOBJ_INITIALIZED);
}

// A member holds a reference on its set, which kset_leave drops, so the set outlives its members.
void kset_join(kobject *kobj)
{
	kset *set = kobj->kset;
	kobject_get(&set->kobj);
	spin_lock(&set->member_lock);
	list_add_tail(&kobj->sibling_link, &set->members);
	spin_unlock(&set->member_lock);
}

void kset_leave(kobject *kobj)
{
	kset *set = kobj->kset;
	if (!set)
		return;
	spin_lock(&set->member_lock);
	list_del_init(&kobj->sibling_link);
	spin_unlock(&set->member_lock);
	kobject_put(&set->kobj);
}

// The directory and the type's default attributes; on a failure the
// directory goes again.
int kobject_create_dir(kobject *kobj)
{
	// The tag depends on the parent's type, so kobj->parent must be set before this runs.
	int err = sysfs_create_kobject_dir(kobj, kobject_ns_tag_get(kobj));
	if (err)
		return err;
	if (kobj->ktype && kobj->ktype->default_attrs) {
		for (sysfs_attr **attr = kobj->ktype->default_attrs; *attr; attr++) {
			err = sysfs_create_file_ns(kobj, *attr, nullptr);
			if (err) {
				sysfs_remove_kobject_dir(kobj);
				return err;
			}
		}
	}
	// The node outlives the removal of an ancestor until this kobject
	// itself is deleted.
	kernfs_get(kobj->dir_node);
	if (kobject_children_ns_ops(kobj))
		kernfs_mark_namespaced(kobj->dir_node);
	return 0;
}

// The common step of every add.
int kobject_link_and_publish(kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	// The name becomes the directory name, so it must be set and not empty.
	if (!kobj->name || !kobj->name[0])
		return -EINVAL;

	// This reference belongs to the link and is dropped by kobject_del, or below on failure.
	kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		// Without a parent the directory goes under the set's own kobject. That takes a second
		// reference on the set beside the one from kset_join.
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kset_join(kobj);
		kobj->parent = parent;
	}

	int err = kobject_create_dir(kobj);
	// Undoes the links but leaves the kobject's own reference, which the caller still has to drop.
	if (err) {
		kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		return err;
	}
	kobj->state |= KOBJ_IN_SYSFS;
	return 0;
}

int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list args)
{
	int err = kobject_format_name(kobj, fmt, args);
	if (err) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return err;
	}
	kobj->parent = parent;
	return kobject_link_and_publish(kobj);
}

void kobject_cleanup(kobject *kobj)
{
	const kobject_type_ops *type = kobj->ktype;
	// Type and name are read up front because release may free the memory that holds kobj.
	char *name = kobj->name;

	// Sends the remove event the owner left out. It comes before kobject_del, while the kobject
	// still has its parent and directory.
	if ((kobj->state & KOBJ_ADD_EVENT_SENT) && !(kobj->state & KOBJ_REMOVE_EVENT_SENT))
		kobject_uevent(kobj, KOBJ_REMOVE);
	if (kobj->state & KOBJ_IN_SYSFS)
		kobject_del(kobj);
	if (type && type->release)
		type->release(kobj);
	// Freed after release, which can therefore still use the name but must not free it.
	kfree(name);
}

void kobject_release_ref(reference_counter *ref) { kobject_cleanup(container_of(ref, &kobject::refs)); }

void kobject_free_plain(kobject *kobj) { kfree(kobj); }

void kset_free(kobject *kobj) { kfree(to_kset(kobj)); }

long kobject_attr_show_bridge(kobject *kobj, sysfs_attr *attr, char *buf)
{
	// Works because attr is embedded in the entry. Files served through kobj_sysfs_ops must
	// therefore be kobject_attr_entry objects.
	kobject_attr_entry *entry = container_of(attr, &kobject_attr_entry::attr);
	return entry->show ? entry->show(kobj, entry, buf) : -EIO;
}

long kobject_attr_store_bridge(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	kobject_attr_entry *entry = container_of(attr, &kobject_attr_entry::attr);
	return entry->store ? entry->store(kobj, entry, buf, count) : -EIO;
}

// The path's length with its NUL, or 0 when a kobject on the way has no
// name.
size_t kobject_path_length(const kobject *kobj)
{
	// Starts at 1 for the NUL, and each name adds its own '/'. For "a" under "bus" that is 1 + 2 +
	// 4 = 7, the size of "/bus/a".
	size_t length = 1;
	for (; kobj; kobj = kobj->parent) {
		if (!kobj->name)
			return 0;
		length += strlen(kobj->name) + 1;
	}
	return length;
}

// The old path as "DEVPATH_OLD=..." for a move event, or null.
char *kobject_old_devpath_var(kobject *kobj)
{
	char *path = kobject_get_path(kobj, GFP_KERNEL);
	if (!path)
		return nullptr;
	// The prefix has 12 characters and the NUL makes 13, so 15 leaves two spare.
	size_t len = strlen(path) + 15;
	char *var = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (var)
		snprintf(var, len, "DEVPATH_OLD=%s", path);
	kfree(path);
	return var;
}

}  // namespace

const sysfs_attr_ops kobj_sysfs_ops = {kobject_attr_show_bridge, kobject_attr_store_bridge};
const kobject_type_ops plain_kobject_type = {kobject_free_plain, &kobj_sysfs_ops, nullptr, nullptr, nullptr};
const kobject_type_ops kset_kobject_type = {kset_free, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

// ---- Naming ------------------------------------------------------------------------

int kobject_format_name(kobject *kobj, const char *fmt, va_list args)
{
	// A null format keeps the present name and counts as success, so an object named earlier can
	// be added without one.
	if (!fmt)
		return 0;
	char *name = kvasprintf(GFP_KERNEL, fmt, args);
	if (!name)
		return -ENOMEM;
	// A '/' would make the name a path in sysfs.
	for (char *s = name; (s = strchr(s, '/')); s++)
		*s = '!';
	// The old name goes once the new one exists, so a failed allocation leaves the kobject as it
	// was. The name must be null or come from the allocator.
	kfree(kobj->name);
	kobj->name = name;
	return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int err = kobject_format_name(kobj, fmt, args);
	va_end(args);
	return err;
}

// ---- Initialisation and adding ------------------------------------------------------

void kobject_init(kobject *kobj, const kobject_type_ops *ktype)
{
	const char *err;
	if (!kobj) {
		err = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	// Reads the flag before anything is set, so the memory must be zeroed before the first init.
	// After the warning the object is reset all the same.
	if (kobj->state & KOBJ_INITIALIZED) {
		printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is "
				"seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	printk(KERN_ERR "kobject (%p): %s\n", kobj, err);
	dump_stack();
}

// Requires kobject_init first. After a failed add the caller still owns its reference and gives
// the object up with kobject_put.
int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!(kobj->state & KOBJ_INITIALIZED)) {
		printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is "
				"seriously wrong.\n",
		       kobj->name, kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int err = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return err;
}

int kobject_init_and_add(kobject *kobj, const kobject_type_ops *ktype, kobject *parent, const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int err = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return err;
}

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
	kobject *kobj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &plain_kobject_type);
	// Passing the name through "%s" keeps a '%' in it from being read as a format.
	int err = kobject_add(kobj, parent, "%s", name);
	if (err) {
		printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", err);
		// The put runs kobject_cleanup, which frees both the name and, through the type's release,
		// the kobject.
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

// ---- References and removal ----------------------------------------------------------

kobject *kobject_get(kobject *kobj)
{
	if (kobj)
		reference_counter_get(&kobj->refs);
	return kobj;
}

void kobject_put(kobject *kobj)
{
	if (kobj)
		reference_counter_put(&kobj->refs, kobject_release_ref);
}

// Undoes kobject_link_and_publish but keeps the kobject's own reference, so the object lives until
// kobject_put.
void kobject_del(kobject *kobj)
{
	if (!kobj)
		return;
	// Saved first, so the reference from kobject_create_dir can be dropped after the removal,
	// whatever that does to dir_node.
	kernfs_node_cache *node = kobj->dir_node;
	sysfs_remove_kobject_dir(kobj);
	kernfs_put(node);
	// Keeps kobject_cleanup from deleting the object a second time.
	kobj->state &= static_cast<u8>(~KOBJ_IN_SYSFS);
	kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}

// The caller frees the result with kfree. The zeroed buffer already supplies the closing NUL.
char *kobject_get_path(kobject *kobj, gfp_t gfp)
{
	size_t length = kobject_path_length(kobj);
	if (length == 0)
		return nullptr;
	char *path = static_cast<char *>(kzalloc(length, gfp));
	if (!path)
		return nullptr;
	// From the kobject up: each name ends where its successor's '/' begins.
	size_t pos = length - 1;
	// For "a" under "bus" pos starts at 6: 'a' goes to 5, '/' to 4, "bus" to 1 and '/' to 0.
	for (kobject *k = kobj; k; k = k->parent) {
		size_t len = strlen(k->name);
		pos -= len;
		memcpy(path + pos, k->name, len);
		path[--pos] = '/';
	}
	return path;
}

// ---- Renaming and moving ------------------------------------------------------------

int kobject_rename(kobject *kobj, const char *new_name)
{
	// Holds the object through the rename and its event. The put at the end matches this.
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	int err = -EINVAL;
	char *old_var = nullptr;
	char *name = nullptr;
	if (!kobj->parent)
		goto out;

	err = -ENOMEM;
	// Built before the rename, since the event has to carry the old path.
	old_var = kobject_old_devpath_var(kobj);
	if (!old_var)
		goto out;
	name = kstrdup(new_name, GFP_KERNEL);
	if (!name)
		goto out;

	err = sysfs_rename_kobject_dir(kobj, new_name, kobject_ns_tag_get(kobj));
	if (err)
		goto out;
	{
		char *old_name = kobj->name;
		kobj->name = name;
		// After the swap, the shared exit frees the old name. On a failure it frees the unused
		// copy instead.
		name = old_name;
		char *envp[] = {old_var, nullptr};
		kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}

out:
	kfree(name);
	kfree(old_var);
	kobject_put(kobj);
	return err;
}

int kobject_reparent(kobject *kobj, kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	// A null parent means the set's own directory, as when adding.
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	int err = -ENOMEM;
	char *old_var = kobject_old_devpath_var(kobj);
	if (!old_var)
		goto out;
	err = sysfs_move_kobject_dir(kobj, new_parent, kobject_ns_tag_get(kobj));
	if (err)
		goto out;
	{
		kobject *old_parent = kobj->parent;
		kobj->parent = new_parent;
		new_parent = nullptr;  // the kobject keeps this reference
		// Drops the reference taken when the kobject was linked to its old parent.
		kobject_put(old_parent);
		char *envp[] = {old_var, nullptr};
		kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}

out:
	kobject_put(new_parent);
	kfree(old_var);
	kobject_put(kobj);
	return err;
}

// ---- Sets ---------------------------------------------------------------------------

void kset_setup(kset *set)
{
	kobject_init_internal(&set->kobj);
	INIT_LIST_HEAD(&set->members);
	spin_lock_init(&set->member_lock);
}

// Name, parent and ktype must be set beforehand. kset_setup resets the count, links, flags and
// lock but leaves those fields alone.
int kset_register(kset *set)
{
	if (!set)
		return -EINVAL;
	kset_setup(set);
	int err = kobject_link_and_publish(&set->kobj);
	if (err)
		return err;
	kobject_uevent(&set->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(kset *set)
{
	if (!set)
		return;
	kobject_del(&set->kobj);
	// Drops the initial reference. Members still hold theirs, so the set is released when the last
	// of them has left.
	kobject_put(&set->kobj);
}

kset *kset_create_and_add(const char *name, const kset_uevent_hooks *hooks, kobject *parent)
{
	kset *set = static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
	if (!set)
		return nullptr;
	if (kobject_set_name(&set->kobj, "%s", name)) {
		kfree(set);
		return nullptr;
	}
	set->uevent_hooks = hooks;
	set->kobj.parent = parent;
	set->kobj.ktype = &kset_kobject_type;
	set->kobj.kset = nullptr;
	if (kset_register(set)) {
		// kset_register leaves the name and the set to its caller when it fails, so both are freed
		// by hand.
		kfree(set->kobj.name);
		kfree(set);
		return nullptr;
	}
	return set;
}

// Returns the member with a reference, which the caller must drop with kobject_put, or null.
kobject *kset_lookup_kobject_by_name(kset *set, const char *name)
{
	kobject *found = nullptr;
	spin_lock(&set->member_lock);
	kobject *k;
	list_for_each_entry(k, &set->members, sibling_link) {
		if (k->name && !strcmp(k->name, name)) {
			// A member whose count has reached zero stays listed until its cleanup removes it. It
			// must not be revived, so the lookup then returns null.
			if (reference_counter_get_unless_zero(&k->refs))
				found = k;
			break;
		}
	}
	spin_unlock(&set->member_lock);
	return found;
}

// ---- Namespace types ------------------------------------------------------------

int kobject_ns_ops_register(const kobject_ns_type_ops *ops)
{
	if (ops->type != KOBJ_NS_TYPE_NET)
		return -EINVAL;
	// The first registration stays, and a later one is refused even with the same ops.
	if (net_ns_ops)
		return -EBUSY;
	net_ns_ops = ops;
	return 0;
}

bool kobject_ns_type_is_registered(int type) { return registered_ns_ops(type) != nullptr; }

bool kobject_ns_may_mount(int type)
{
	const kobject_ns_type_ops *ops = registered_ns_ops(type);
	// Mounting is allowed unless a registered type has a hook that forbids it.
	return ops && ops->may_mount ? ops->may_mount() : true;
}

void *kobject_ns_get_current(int type)
{
	const kobject_ns_type_ops *ops = registered_ns_ops(type);
	return ops && ops->grab_current ? ops->grab_current() : nullptr;
}

void kobject_ns_put(int type, void *ns)
{
	const kobject_ns_type_ops *ops = registered_ns_ops(type);
	if (ops && ops->drop)
		ops->drop(ns);
}

const kobject_ns_type_ops *kobject_children_ns_ops(kobject *kobj)
{
	if (kobj && kobj->ktype && kobj->ktype->child_ns_type)
		return kobj->ktype->child_ns_type(kobj);
	return nullptr;
}

// The parent's type decides which namespace type a kobject falls under, so a kobject without a
// parent has none.
const kobject_ns_type_ops *kobject_own_ns_ops(kobject *kobj)
{
	return kobj ? kobject_children_ns_ops(kobj->parent) : nullptr;
}

// The tag is null unless the parent's type names a namespace type and the kobject's own type has a
// namespace_tag hook.
const void *kobject_ns_tag_get(kobject *kobj)
{
	const kobject_ns_type_ops *ops = kobject_own_ns_ops(kobj);
	if (!ops || ops->type == KOBJ_NS_TYPE_NONE || !kobj->ktype || !kobj->ktype->namespace_tag)
		return nullptr;
	return kobj->ktype->namespace_tag(kobj);
}

}  // namespace quarn
