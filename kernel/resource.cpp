// The resource trees: which ranges of the I/O-port and memory spaces are
// claimed and by whom. Children of a node lie inside it and are kept
// sorted by start without overlaps. /proc/ioports and /proc/iomem show the
// trees; "reserve=" and "iomem=" prefill and tune them.
//
// One processor, no kernel preemption, and no operation sleeps with a tree
// half changed: the trees need no lock.
#include "ioport.h"

#include "cmdline.h"
#include "device.h"
#include "diagnostics.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "page.h"
#include "printk.h"
#include "proc_fs.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

// Both ends of a range belong to it: 0 to 0xffff is 65536 ports. A length is therefore end - start
// + 1.
resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};

// Off until "iomem=strict" sets it. While off, iomem_page_is_exclusive() answers 0 for every
// address.
bool strict_iomem_checks;

namespace {

// One queue serves all shared regions in both trees, so a wakeup says only that some shared region
// was released. A sleeper has to try its own claim again.
DECLARE_WAIT_QUEUE_HEAD(shared_region_wait);

// Records that came from boot memory cannot go back to the slab.
resource *bootmem_resource_free;

// Recycled boot records are handed out first, chained through sibling, and then the flags play no
// part. Either way the caller gets a zeroed record, so parent, sibling and child start out null.
resource *resource_record_alloc(gfp_t flags)
{
	if (bootmem_resource_free) {
		resource *res = bootmem_resource_free;
		bootmem_resource_free = res->sibling;
		memset(res, 0, sizeof(*res));
		return res;
	}
	return static_cast<resource *>(kzalloc(sizeof(resource), flags));
}

void resource_record_free(resource *res)
{
	if (!res)
		return;
	// A page without the slab flag means the record came from boot memory, where kfree() must not
	// be used. It is parked on the free list for the next allocation.
	if (!page_flag_test(virt_to_page(res), PG_slab)) {
		res->sibling = bootmem_resource_free;
		bootmem_resource_free = res;
		return;
	}
	kfree(res);
}

}  // namespace

// Links newres among root's direct children and returns null, or returns what stands in the way
// and leaves newres untouched. Root itself comes back for a reversed range or one that leaves
// root. With children 0x10-0x1f and 0x40-0x4f, a request for 0x20-0x2f skips the first and is
// linked before the second, while 0x18-0x2f returns the first. Deeper levels are not searched.
resource *resource_request_get_conflict(resource *root, resource *newres)
{
	u32 start = newres->start, end = newres->end;
	if (end < start || start < root->start || end > root->end)
		return root;
	resource **p = &root->child;
	for (;;) {
		resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			newres->sibling = tmp;
			*p = newres;
			newres->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

int request_resource(resource *root, resource *newres)
{
	return resource_request_get_conflict(root, newres) ? -EBUSY : 0;
}

// Needs a claimed resource, since the parent is followed at once. Only old is unlinked: its own
// children stay attached to it and leave the tree with it.
int release_resource(resource *old)
{
	resource **p = &old->parent->child;
	for (;;) {
		resource *tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			*p = tmp->sibling;
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

namespace {

// Takes the whole subtree below r apart, depth first. Each record keeps its length but is moved to
// start at 0, so 0x1000-0x10ff becomes 0-0xff, ready for a new placement. The message is printed
// before that, while the old range is still there.
void release_child_resources_below(resource *r)
{
	resource *p = r->child;
	r->child = nullptr;
	while (p) {
		resource *tmp = p;
		// The next sibling has to be read before the link is cleared below.
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		release_child_resources_below(tmp);
		printk(KERN_DEBUG "release child resource %pR\n", tmp);
		u32 size = tmp->end - tmp->start;
		tmp->start = 0;
		tmp->end = size;
	}
}

}  // namespace

// Only the descendants are detached; r keeps its range and its place in the tree.
void resource_release_all_children(resource *r) { release_child_resources_below(r); }

// Inserts newres at the deepest level that still encloses it, and makes existing entries its
// children where it covers them whole. newres must come without children, because its child link
// is overwritten.
int resource_insert_or_busy(resource *parent, resource *newres)
{
	resource *first;
	for (;;) {
		first = resource_request_get_conflict(parent, newres);
		if (!first)
			return 0;
		// The parent as conflict means the range does not fit in it; newres as conflict means it
		// is already linked here.
		if (first == parent || first == newres)
			return -EBUSY;
		// Descend only while the conflicting entry encloses newres. On an equal range the walk
		// stops too, and newres becomes the parent of the existing entry.
		if (first->start > newres->start || first->end < newres->end)
			break;
		if (first->start == newres->start && first->end == newres->end)
			break;
		parent = first;
	}
	// Finds the last entry that newres covers. For 0x100-0x2ff over children 0x100-0x1ff,
	// 0x200-0x2ff and 0x400-0x4ff, the run is the first two. An entry that sticks out on either
	// side makes the insertion fail before any link has changed.
	resource *next;
	for (next = first;; next = next->sibling) {
		if (next->start < newres->start || next->end > newres->end)
			return -EBUSY;
		if (!next->sibling)
			break;
		if (next->sibling->start > newres->end)
			break;
	}
	// The run first to next is cut out as newres's child list, and newres takes its place between
	// the neighbours, which keeps the parent's list sorted.
	newres->parent = parent;
	newres->sibling = next->sibling;
	newres->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = newres;
	if (parent->child == first) {
		parent->child = newres;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = newres;
	}
	return 0;
}

// Changes a range in place if it stays inside the parent, clear of both neighbours and around all
// children. The fields are written only after every check, so a refusal changes nothing. A
// resource without a parent is checked against its children only.
int adjust_resource(resource *res, u32 start, u32 size)
{
	u32 end = start + size - 1;
	resource *parent = res->parent;
	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		// Siblings are linked forwards only, so the left neighbour is found by walking from the
		// parent's first child.
		resource *tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (resource *tmp = res->child; tmp; tmp = tmp->sibling) {
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;
	}
	res->start = start;
	res->end = end;
	return 0;
}

u32 resource_default_align(void *, const resource *avail, u32, u32) { return avail->start; }

// Size alignment gives the length, 0x1000 for 0x3000-0x3fff; start alignment gives the start. 0
// means that neither flag is set.
u32 resource_required_alignment(const resource *res)
{
	if (res->flags & RES_SIZE_ALIGN)
		return res->end - res->start + 1;
	if (res->flags & RES_START_ALIGN)
		return res->start;
	return 0;
}

namespace {

// The limits of one search: min and max are inclusive addresses. The align value is used as a
// mask, so it has to be a power of two.
struct resource_constraint {
	u32 min, max, align;
	resource_align_fn alignf;
	void *alignf_data;
};

void resource_clip(resource *res, u32 min, u32 max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

// Tries the gaps between root's children from low to high and stores the first fit in newres,
// without linking it. The range of old, if given, counts as free, so a claimed resource may grow
// over or move within its own space.
int resource_find_gap(resource *root, resource *old, resource *newres, u32 size, const resource_constraint *c)
{
	resource *this_res = root->child;
	resource tmp = *newres, avail, alloc;
	tmp.start = root->start;
	// A child at the very start of root leaves no gap before it. Going past it here also avoids
	// start - 1 below, which would wrap to 0xffffffff for a start of 0.
	if (this_res && this_res->start == root->start) {
		tmp.start = this_res == old ? old->start : this_res->end + 1;
		this_res = this_res->sibling;
	}
	for (;;) {
		if (this_res)
			tmp.end = this_res == old ? this_res->end : this_res->start - 1;
		else
			tmp.end = root->end;
		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, c->min, c->max);
			// Rounds up to the alignment: 0x1234 with align 0x100 gives 0x1300. Near the top of
			// the 32-bit space the sum can wrap to a small value, which the next test rejects.
			avail.start = (tmp.start + c->align - 1) & ~(c->align - 1);
			if (avail.start >= tmp.start) {
				avail.end = tmp.end;
				avail.flags = newres->flags & ~IORESOURCE_UNSET;
				alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
				alloc.end = alloc.start + size - 1;
				// The first comparison catches an end that wrapped past 32 bits; the other two
				// hold the alignment callback's answer to the gap.
				if (alloc.start <= alloc.end && alloc.start >= avail.start && alloc.end <= avail.end) {
					newres->start = alloc.start;
					newres->end = alloc.end;
					return 0;
				}
			}
		}
		// Stopping at root's end also keeps end + 1 from wrapping to 0 in the memory tree.
		if (!this_res || this_res->end == root->end)
			break;
		// After old the start stays put, so the next gap runs from before old up to the following
		// sibling.
		if (this_res != old)
			tmp.start = this_res->end + 1;
		this_res = this_res->sibling;
	}
	return -EBUSY;
}

// Ranges of different types, or without an assigned address, never contain each other.
bool resource_contains(const resource *r1, const resource *r2)
{
	if ((r1->flags & IORESOURCE_TYPE_BITS) != (r2->flags & IORESOURCE_TYPE_BITS))
		return false;
	if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

}  // namespace

// Places an unclaimed resource in the first fitting gap, or finds a new place for one that is
// already a child of root. In the second case it is resized in place if the new range contains the
// old or lies inside it, and otherwise unlinked and claimed again.
int allocate_resource(resource *root, resource *newres, u32 size, u32 min, u32 max, u32 align,
		      resource_align_fn alignf, void *alignf_data)
{
	resource_constraint c = {min, max, align, alignf ? alignf : resource_default_align, alignf_data};
	if (!newres->parent) {
		int err = resource_find_gap(root, nullptr, newres, size, &c);
		if (err == 0 && resource_request_get_conflict(root, newres))
			err = -EBUSY;
		return err;
	}
	resource new_copy = *newres;
	int err = resource_find_gap(root, newres, &new_copy, size, &c);
	if (err)
		return err;
	// Growing in place keeps all children enclosed, so it is allowed even with children. Shrinking
	// or moving could leave them outside and is refused below.
	if (resource_contains(&new_copy, newres)) {
		newres->start = new_copy.start;
		newres->end = new_copy.end;
		return 0;
	}
	if (newres->child)
		return -EBUSY;
	if (resource_contains(newres, &new_copy)) {
		newres->start = new_copy.start;
		newres->end = new_copy.end;
		return 0;
	}
	err = release_resource(newres);
	if (err)
		return err;
	*newres = new_copy;
	newres->parent = nullptr;
	newres->sibling = nullptr;
	newres->child = nullptr;
	return resource_request_get_conflict(root, newres) ? -EBUSY : 0;
}

// Claims a busy region of n addresses, descending through entries that are not busy. Returns null
// when memory runs out or the range is taken. The name is stored as a pointer, so the string must
// outlive the record. The caller may sleep here.
resource *__request_region(resource *parent, u32 start, u32 n, const char *name, int flags)
{
	resource *res = resource_record_alloc(GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	res->flags = (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY | static_cast<u32>(flags);
	for (;;) {
		resource *conflict = resource_request_get_conflict(parent, res);
		if (!conflict)
			return res;
		// An entry that is not busy only describes a range, such as a device's window, so the
		// claim is tried again among its children.
		if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
			parent = conflict;
			continue;
		}
		// When both sides are marked shared, wait for a release and then retry instead of failing.
		if ((conflict->flags & flags & RES_SHARED) != 0) {
			waitqueue_entry wait;
			init_waitqueue_entry(&wait, get_current());
			add_wait_queue(&shared_region_wait, &wait);
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule();
			remove_wait_queue(&shared_region_wait, &wait);
			continue;
		}
		resource_record_free(res);
		return nullptr;
	}
}

// Undoes __request_region(): descends through entries that are not busy to the busy one with
// exactly this range. A part of a busy region is not released; that ends in the warning, as does a
// range nobody holds.
void __release_region(resource *parent, u32 start, u32 n)
{
	resource **p = &parent->child;
	u32 end = start + n - 1;
	for (;;) {
		resource *res = *p;
		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			if (res->flags & RES_SHARED)
				wake_up(&shared_region_wait);
			resource_record_free(res);
			return;
		}
		p = &res->sibling;
	}
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
	       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

// ---- Device-managed claims -----------------------------------------------------------------------

namespace {

void devm_resource_release(device *, void *ptr) { release_resource(*static_cast<resource **>(ptr)); }

int devm_resource_match(device *, void *res, void *data) { return *static_cast<resource **>(res) == data; }

// Holds the arguments of the claim and not its record, because __release_region() looks a region
// up by range.
struct region_devres {
	resource *parent;
	u32 start;
	u32 n;
};

void devm_region_release(device *, void *res)
{
	auto *this_res = static_cast<region_devres *>(res);
	__release_region(this_res->parent, this_res->start, this_res->n);
}

int devm_region_match(device *, void *res, void *match_data)
{
	auto *a = static_cast<region_devres *>(res), *b = static_cast<region_devres *>(match_data);
	return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

}  // namespace

// The tracking record is allocated before the claim, so nothing can fail once the resource is
// linked, and a conflict needs only the record freed.
int devm_request_resource(device *dev, resource *root, resource *newres)
{
	auto **ptr = static_cast<resource **>(devres_alloc(devm_resource_release, sizeof(resource *), GFP_KERNEL));
	if (!ptr)
		return -ENOMEM;
	*ptr = newres;
	resource *conflict = resource_request_get_conflict(root, newres);
	if (conflict) {
		dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", newres, conflict->name, conflict);
		devres_free(ptr);
		return -EBUSY;
	}
	devres_add(dev, ptr);
	return 0;
}

void devm_release_resource(device *dev, resource *newres)
{
	devres_release(dev, devm_resource_release, devm_resource_match, newres);
}

resource *__devm_request_region(device *dev, resource *parent, u32 start, u32 n, const char *name)
{
	auto *dr = static_cast<region_devres *>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
	if (!dr)
		return nullptr;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;
	resource *res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

// The region is released directly, and the matching tracking record is then dropped without
// running its release function, which would release the range a second time.
void __devm_release_region(device *dev, resource *parent, u32 start, u32 n)
{
	region_devres match_data = {parent, start, n};
	__release_region(parent, start, n);
	devres_destroy(dev, devm_region_release, devm_region_match, &match_data);
}

// ---- Lists of resources -----------------------------------------------------------------------------

resource_list_entry *resource_list_create_entry(resource *res, size_t extra_size)
{
	// The extra bytes follow the entry for the caller's own use. Without a resource passed in, the
	// entry points to its embedded, zeroed one.
	auto *entry = static_cast<resource_list_entry *>(kzalloc(sizeof(resource_list_entry) + extra_size, GFP_KERNEL));
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

// Embedded resources go with their entries; a resource that was passed in from outside is not
// freed.
void resource_list_free(list_link *head)
{
	while (!list_empty(head)) {
		resource_list_entry *entry = list_first_entry(head, resource_list_entry, node);
		list_del(&entry->node);
		kfree(entry);
	}
}

// ---- Checks and boot reservations ----------------------------------------------------------------

namespace {

// Visits a node, then its children, then its next sibling, climbing when a level is finished. With
// A holding A1 and A2, followed by B, the order is A, A1, A2, B. The climb ends at the root, whose
// null sibling ends the walk.
resource *resource_next_preorder(resource *p)
{
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

}  // namespace

int iomem_page_is_exclusive(u64 addr)
{
	if (!strict_iomem_checks)
		return 0;
	addr &= ~static_cast<u64>(4095);
	if (addr >= 0x100000000ull)
		return 0;
	u32 page = static_cast<u32>(addr);
	for (resource *p = iomem_resource.child; p; p = resource_next_preorder(p)) {
		// Starts never decrease in this order, so the first entry beyond the page ends the search.
		// For the last page, 0xfffff000, the sum wraps to 0; the second condition keeps that from
		// ending the search at once.
		if (p->start >= page + 4096 && page + 4096 > page)
			break;
		if (p->end < page)
			continue;
		if ((p->flags & IORESOURCE_BUSY) && (p->flags & RES_EXCLUSIVE))
			return 1;
	}
	return 0;
}

// Reserves whatever is still free in the range, in pieces around existing entries. With
// 0x200-0x2ff taken, a request for 0x100-0x3ff yields 0x100-0x1ff and 0x300-0x3ff. A range partly
// outside root is clipped first, and one wholly outside is dropped.
void resource_reserve_with_split(resource *root, u32 start, u32 end, const char *name)
{
	if (start < root->start || end > root->end) {
		printk(KERN_ERR "resource: requested range [0x%llx-0x%llx] not in root %pr\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), root);
		if (start > root->end || end < root->start) {
			dump_stack();
			return;
		}
		if (end > root->end)
			end = root->end;
		if (start < root->start)
			start = root->start;
		printk(KERN_ERR "resource: fixing request to [0x%llx-0x%llx]\n", static_cast<unsigned long long>(start),
		       static_cast<unsigned long long>(end));
		dump_stack();
	}
	resource *res = resource_record_alloc(GFP_ATOMIC);
	if (!res)
		return;
	resource *next_res = nullptr;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = IORESOURCE_BUSY;
	for (;;) {
		resource *conflict = resource_request_get_conflict(root, res);
		if (!conflict) {
			if (!next_res)
				return;
			res = next_res;
			next_res = nullptr;
			continue;
		}
		if (conflict->start <= res->start && conflict->end >= res->end) {
			resource_record_free(res);
			return;
		}
		// The conflict is the lowest overlapping entry, so the part cut off before it is free and
		// gets linked on the next pass. That is why one pending remainder is enough.
		if (conflict->start > res->start) {
			end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < end) {
				next_res = resource_record_alloc(GFP_ATOMIC);
				if (!next_res) {
					resource_record_free(res);
					return;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = end;
				next_res->flags = IORESOURCE_BUSY;
			}
		} else {
			res->start = conflict->end + 1;
		}
	}
}

namespace {

constexpr int MAXRESERVE = 4;
// These records are linked into the trees, so they need static storage. Only successful claims
// count in reserved, and a slot whose claim failed is used again.
resource reserve[MAXRESERVE];
int reserved;

}  // namespace

int reserve_setup(char *str)
{
	for (;;) {
		int io_start, io_num;
		// A result of 2 means a number followed by a comma, so a start without a length ends the
		// parsing. "768,32" reserves ports 768 to 799; starts from 0x10000 on go to the memory
		// tree.
		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		if (reserved < MAXRESERVE) {
			resource *res = &reserve[reserved];
			res->name = "reserved";
			res->start = static_cast<u32>(io_start);
			res->end = static_cast<u32>(io_start) + static_cast<u32>(io_num) - 1;
			res->flags = IORESOURCE_BUSY;
			res->child = nullptr;
			resource *parent = res->start >= 0x10000 ? &iomem_resource : &ioport_resource;
			if (request_resource(parent, res) == 0)
				reserved++;
		}
	}
	return 1;
}
boot_setup("reserve=", reserve_setup);

namespace {

// The word may stand anywhere in the option. If both appear, strict wins because it is tested
// last.
int strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = false;
	if (strstr(str, "strict"))
		strict_iomem_checks = true;
	return 1;
}
boot_setup("iomem=", strict_iomem);

// ---- /proc/ioports and /proc/iomem --------------------------------------------------------------------

void *r_next(seq_file_state *, void *v, loff_t *pos)
{
	(*pos)++;
	return resource_next_preorder(static_cast<resource *>(v));
}

// Walks again from root's first child for every read, since the position is only a count of
// entries. Root itself is not listed.
void *r_start(seq_file_state *m, loff_t *pos)
{
	auto *root = static_cast<resource *>(m->private_data);
	resource *p = root->child;
	for (loff_t l = 0; p && l < *pos; l++)
		p = resource_next_preorder(p);
	return p;
}

void r_stop(seq_file_state *, void *) {}

int r_show(seq_file_state *m, void *v)
{
	auto *root = static_cast<resource *>(m->private_data);
	auto *r = static_cast<resource *>(v);
	// Port addresses get 4 digits, memory addresses 8. Each level below root's children indents by
	// two spaces, up to five levels.
	int width = root->end < 0x10000 ? 4 : 8;
	int depth = 0;
	for (resource *p = r->parent; p && p != root; p = p->parent) {
		if (++depth >= 5)
			break;
	}
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, static_cast<unsigned long long>(r->start), width,
		   static_cast<unsigned long long>(r->end), r->name ? r->name : "<BAD>");
	return 0;
}

const seq_iter_ops resource_op = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};

int ioresources_open(filp *file, resource *root)
{
	int res = seq_open(file, &resource_op);
	// seq_open() sets up the state in private_data, so the root can be stored there only after it
	// succeeded. r_start() and r_show() read it back.
	if (!res)
		static_cast<seq_file_state *>(file->private_data)->private_data = root;
	return res;
}

int ioports_open(inode_cache *, filp *file) { return ioresources_open(file, &ioport_resource); }
int iomem_open(inode_cache *, filp *file) { return ioresources_open(file, &iomem_resource); }

const file_ops proc_ioports_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ioports_open,
	.release = seq_release,
};

const file_ops proc_iomem_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = iomem_open,
	.release = seq_release,
};

int ioresources_init()
{
	proc_create("ioports", 0, nullptr, &proc_ioports_operations);
	proc_create("iomem", 0, nullptr, &proc_iomem_operations);
	return 0;
}
device_initcall(ioresources_init);

}  // namespace

}  // namespace quarn
