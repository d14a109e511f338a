// The character-device registry: the table of claimed number ranges (255
// chains by major mod 255, each sorted by major and first minor), cdev
// records bound to number ranges through the device-number map, and the
// open operation every character-device inode starts with.
//
// One mutex, the chrdevs lock, serialises the table and the map. Binding
// an inode to its cdev needs no lock of its own on one processor without
// preemption: the binding is re-checked after the map lookup, which may
// sleep.
#include "cdev.h"

#include "devt_map.h"
#include "err.h"
#include "errno.h"
#include "kmod.h"
#include "module.h"
#include "mutex.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "vfs.h"

namespace quarn {

namespace {

constexpr unsigned int CHRDEV_NAME_LEN = 64;

struct chrdev_range {
	chrdev_range *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[CHRDEV_NAME_LEN];
	cdev *cd;
};

DEFINE_MUTEX(chrdevs_lock);
chrdev_range *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
devt_map *cdev_map;

unsigned int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

// Claims one per-major piece; the record or an error pointer.
chrdev_range *chrdev_range_claim(unsigned int major, unsigned int baseminor, int minorct, const char *name)
{
	auto *cd = static_cast<chrdev_range *>(kzalloc(sizeof(chrdev_range), GFP_KERNEL));
	if (!cd)
		return ERR_PTR<chrdev_range>(-ENOMEM);
	mutex_lock(&chrdevs_lock);
	int ret = 0;
	if (major == 0) {
		for (unsigned int i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--) {
			if (!chrdevs[i]) {
				major = i;
				break;
			}
		}
		if (major == 0) {
			ret = -EBUSY;
			goto out;
		}
	}
	{
		cd->major = major;
		cd->baseminor = baseminor;
		cd->minorct = minorct;
		strlcpy(cd->name, name, sizeof(cd->name));

		chrdev_range **cp = &chrdevs[major_to_index(major)];
		for (; *cp; cp = &(*cp)->next) {
			chrdev_range *c = *cp;
			if (c->major > major ||
			    (c->major == major && (c->baseminor >= baseminor || c->baseminor + c->minorct > baseminor)))
				break;
		}
		if (*cp && (*cp)->major == major) {
			unsigned int old_min = (*cp)->baseminor;
			unsigned int old_max = old_min + static_cast<unsigned int>((*cp)->minorct) - 1;
			unsigned int new_min = baseminor;
			unsigned int new_max = baseminor + static_cast<unsigned int>(minorct) - 1;
			// Any overlap, a new range enclosing an old one included: the
			// record found is the first that ends at or after new_min.
			if (new_min <= old_max && new_max >= old_min) {
				ret = -EBUSY;
				goto out;
			}
		}
		cd->next = *cp;
		*cp = cd;
	}
out:
	mutex_unlock(&chrdevs_lock);
	if (ret) {
		kfree(cd);
		return ERR_PTR<chrdev_range>(ret);
	}
	return cd;
}

// Unlinks the record of exactly this piece; the caller frees it.
chrdev_range *chrdev_range_release(unsigned int major, unsigned int baseminor, int minorct)
{
	chrdev_range *cd = nullptr;
	mutex_lock(&chrdevs_lock);
	for (chrdev_range **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
			cd = *cp;
			*cp = cd->next;
			break;
		}
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

// The per-major pieces of [from, from + count): the end of the piece
// starting at n.
dev_t piece_end(dev_t n, dev_t to)
{
	dev_t next = MKDEV(MAJOR(n) + 1, 0);
	return next > to || next < n ? to : next;
}

// Releases the pieces of [from, to) claimed so far.
void release_pieces(dev_t from, dev_t to)
{
	for (dev_t n = from; n < to;) {
		dev_t next = piece_end(n, to);
		kfree(chrdev_range_release(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
		n = next;
	}
}

// Unbinds every inode of cd.
void cdev_unbind_all(cdev *cd)
{
	while (!list_empty(&cd->inodes)) {
		inode_cache *inode = container_of(cd->inodes.next, &inode_cache::devices);
		list_del_init(&inode->devices);
		inode->device_or_pipe = nullptr;
	}
}

void cdev_default_release(kobject *kobj)
{
	cdev *cd = container_of(kobj, &cdev::kobj);
	kobject *parent = kobj->parent;
	cdev_unbind_all(cd);
	kobject_put(parent);
}

void cdev_dynamic_release(kobject *kobj)
{
	cdev *cd = container_of(kobj, &cdev::kobj);
	kobject *parent = kobj->parent;
	cdev_unbind_all(cd);
	kfree(cd);
	kobject_put(parent);
}

const kobject_type_ops ktype_cdev_default = {.release = cdev_default_release};
const kobject_type_ops ktype_cdev_dynamic = {.release = cdev_dynamic_release};

kobject *exact_match(dev_t, int *, void *data) { return &static_cast<cdev *>(data)->kobj; }

int exact_lock(dev_t, void *data) { return cdev_get_live(static_cast<cdev *>(data)) ? 0 : -1; }

// A number nobody claimed: ask user space for its driver, then report
// nothing found (the map then looks again for what the module added).
kobject *chrdev_probe(dev_t dev, int *, void *)
{
	if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		__request_module(true, "char-major-%d", MAJOR(dev));
	return nullptr;
}

}  // namespace

int register_chrdev_region(u32 from, unsigned int count, const char *name)
{
	dev_t to = from + count;
	for (dev_t n = from; n < to;) {
		dev_t next = piece_end(n, to);
		chrdev_range *cd = chrdev_range_claim(MAJOR(n), MINOR(n), static_cast<int>(next - n), name);
		if (IS_ERR(cd)) {
			release_pieces(from, n);
			return static_cast<int>(PTR_ERR(cd));
		}
		n = next;
	}
	return 0;
}

int alloc_chrdev_region(u32 *first, unsigned int first_minor, unsigned int count, const char *name)
{
	chrdev_range *cd = chrdev_range_claim(0, first_minor, static_cast<int>(count), name);
	if (IS_ERR(cd))
		return static_cast<int>(PTR_ERR(cd));
	*first = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(u32 from, unsigned int count)
{
	release_pieces(from, from + count);
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const file_ops *fops)
{
	chrdev_range *range = chrdev_range_claim(major, baseminor, static_cast<int>(count), name);
	if (IS_ERR(range))
		return static_cast<int>(PTR_ERR(range));
	int err = -ENOMEM;
	cdev *cd = cdev_alloc();
	if (!cd)
		goto out_release;
	cd->owner = fops->owner;
	cd->ops = fops;
	kobject_set_name(&cd->kobj, "%s", name);
	err = cdev_add(cd, MKDEV(range->major, baseminor), count);
	if (err) {
		kobject_put(&cd->kobj);
		goto out_release;
	}
	range->cd = cd;
	return major ? 0 : static_cast<int>(range->major);
out_release:
	kfree(chrdev_range_release(range->major, baseminor, static_cast<int>(count)));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
	chrdev_range *range = chrdev_range_release(major, baseminor, static_cast<int>(count));
	if (range && range->cd)
		cdev_del(range->cd);
	kfree(range);
}

void cdev_init(cdev *cd, const file_ops *fops)
{
	memset(cd, 0, sizeof(*cd));
	INIT_LIST_HEAD(&cd->inodes);
	kobject_init(&cd->kobj, &ktype_cdev_default);
	cd->ops = fops;
}

cdev *cdev_alloc()
{
	auto *cd = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
	if (cd) {
		INIT_LIST_HEAD(&cd->inodes);
		kobject_init(&cd->kobj, &ktype_cdev_dynamic);
	}
	return cd;
}

int cdev_add(cdev *cd, dev_t dev, unsigned int count)
{
	cd->dev = dev;
	cd->count = count;
	int error = devt_map_add_range(cdev_map, dev, count, nullptr, exact_match, exact_lock, cd);
	if (error)
		return error;
	kobject_get(cd->kobj.parent);
	return 0;
}

void cdev_del(cdev *cd)
{
	devt_map_remove_range(cdev_map, cd->dev, cd->count);
	kobject_put(&cd->kobj);
}

cdev *cdev_get_live(cdev *cd)
{
	module *owner = cd->owner;
	if (!module_get_if_module(owner))
		return nullptr;
	if (!reference_counter_get_unless_zero(&cd->kobj.refs)) {
		module_put_if_module(owner);
		return nullptr;
	}
	return cd;
}

void cdev_release_ref(cdev *cd)
{
	if (!cd)
		return;
	module *owner = cd->owner;
	kobject_put(&cd->kobj);
	module_put_if_module(owner);
}

int chrdev_file_open(inode_cache *inode, filp *file)
{
	auto *p = static_cast<cdev *>(inode->device_or_pipe);
	if (!p) {
		int idx;
		kobject *kobj = devt_map_lookup(cdev_map, inode->rdev, &idx);
		if (!kobj)
			return -ENXIO;
		cdev *found = container_of(kobj, &cdev::kobj);
		// The lookup may have slept: another open may have bound it.
		p = static_cast<cdev *>(inode->device_or_pipe);
		if (!p) {
			inode->device_or_pipe = found;
			list_add(&inode->devices, &found->inodes);
			p = found;
		} else if (!cdev_get_live(p)) {
			cdev_release_ref(found);
			return -ENXIO;
		} else {
			cdev_release_ref(found);
		}
	} else if (!cdev_get_live(p)) {
		return -ENXIO;
	}

	const file_ops *fops = p->ops;
	int ret = -ENXIO;
	if (!fops || !module_get_if_module(fops->owner))
		goto out_put;
	if (file->ops)
		module_put_if_module(file->ops->owner);
	file->ops = fops;
	if (fops->open) {
		ret = fops->open(inode, file);
		if (ret)
			goto out_put;
	}
	return 0;
out_put:
	cdev_release_ref(p);
	return ret;
}

void chrdev_unbind_inode(inode_cache *inode)
{
	if (!inode->device_or_pipe)
		return;
	list_del_init(&inode->devices);
	inode->device_or_pipe = nullptr;
}

const file_ops chrdev_default_ops = {
	.llseek = noop_llseek,
	.open = chrdev_file_open,
};

void chrdev_print_major_line(seq_file *m, int index)
{
	if (index < 0 || index >= static_cast<int>(CHRDEV_MAJOR_HASH_SIZE))
		return;
	mutex_lock(&chrdevs_lock);
	for (chrdev_range *cd = chrdevs[index]; cd; cd = cd->next)
		seq_printf(m, "%3d %s\n", cd->major, cd->name);
	mutex_unlock(&chrdevs_lock);
}

void chrdev_map_init()
{
	cdev_map = devt_map_create(chrdev_probe, &chrdevs_lock);
}

}  // namespace quarn
