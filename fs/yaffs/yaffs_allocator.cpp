// The pools of tnodes and objects: refilled 100 cells at a time, never
// given back to the system before the device is torn down, which frees
// every batch at once.
#include "slab.h"
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// A free tnode links the next one through its first word.
struct free_tnode {
	free_tnode *next;
};

void free_batches(yaffs_batch *batch)
{
	while (batch) {
		yaffs_batch *next = batch->next;
		kfree(batch->memory);
		kfree(batch);
		batch = next;
	}
}

// Records a batch so that teardown frees it; a batch that cannot be
// recorded stays usable and is never freed.
bool record_batch(yaffs_batch **list, void *memory)
{
	auto *batch = static_cast<yaffs_batch *>(kmalloc(sizeof(yaffs_batch), GFP_NOFS));
	if (!batch)
		return false;
	batch->memory = memory;
	batch->next = *list;
	*list = batch;
	return true;
}

bool add_tnodes(yaffs_dev *dev)
{
	yaffs_allocator *a = dev->allocator;
	u8 *cells = static_cast<u8 *>(kmalloc(YAFFS_ALLOCATION_NTNODES * dev->tnode_bytes, GFP_NOFS));
	if (!cells) {
		yaffs_trace(YAFFS_TRACE_ERROR, "Could not allocate Tnodes");
		return false;
	}
	for (int i = YAFFS_ALLOCATION_NTNODES - 1; i >= 0; i--) {
		auto *cell = reinterpret_cast<free_tnode *>(cells + i * dev->tnode_bytes);
		cell->next = reinterpret_cast<free_tnode *>(a->free_tnodes);
		a->free_tnodes = reinterpret_cast<yaffs_tnode *>(cell);
	}
	a->n_free_tnodes += YAFFS_ALLOCATION_NTNODES;
	a->n_tnodes_created += YAFFS_ALLOCATION_NTNODES;
	if (!record_batch(&a->tnode_batches, cells))
		yaffs_trace(YAFFS_TRACE_ERROR, "Could not add tnodes to management list");
	else
		yaffs_trace(YAFFS_TRACE_ALLOCATE, "Tnodes added");
	return true;
}

bool add_objects(yaffs_dev *dev)
{
	yaffs_allocator *a = dev->allocator;
	auto *objs = static_cast<yaffs_object *>(kmalloc(YAFFS_ALLOCATION_NOBJECTS * sizeof(yaffs_object), GFP_NOFS));
	if (!objs) {
		yaffs_trace(YAFFS_TRACE_ALLOCATE, "Could not allocate more objects");
		return false;
	}
	for (int i = 0; i < YAFFS_ALLOCATION_NOBJECTS; i++)
		list_add(&objs[i].siblings, &a->free_objects);
	a->n_free_objects += YAFFS_ALLOCATION_NOBJECTS;
	a->n_objects_created += YAFFS_ALLOCATION_NOBJECTS;
	if (!record_batch(&a->object_batches, objs))
		yaffs_trace(YAFFS_TRACE_ALLOCATE, "Could not add objects to management list");
	return true;
}

}  // namespace

int yaffs_allocator_setup(yaffs_dev *dev)
{
	if (dev->allocator) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "allocator set up twice");
		yaffs_bug(__func__);
	}
	auto *a = static_cast<yaffs_allocator *>(kzalloc(sizeof(yaffs_allocator), GFP_NOFS));
	if (!a)
		return YAFFS_FAIL;
	INIT_LIST_HEAD(&a->free_objects);
	dev->allocator = a;
	return YAFFS_OK;
}

namespace {

// What the objects still alive own outside the pools: the symbolic-link
// texts.
void release_object_memory(yaffs_dev *dev)
{
	for (auto &b : dev->object_buckets) {
		if (!b.list.next)
			continue;  // the buckets were never set up
		list_link *pos;
		list_for_each(pos, &b.list) {
			yaffs_object *obj = list_entry(pos, yaffs_object, hash_link);
			if (obj->variant_type == YAFFS_OBJECT_TYPE_SYMLINK) {
				kfree(obj->variant.symlink.alias);
				obj->variant.symlink.alias = nullptr;
			}
		}
	}
}

}  // namespace

void yaffs_allocator_teardown(yaffs_dev *dev)
{
	dev->put_memo_tn = nullptr;
	yaffs_allocator *a = dev->allocator;
	if (!a)
		return;
	release_object_memory(dev);
	free_batches(a->tnode_batches);
	free_batches(a->object_batches);
	kfree(a);
	dev->allocator = nullptr;
}

yaffs_tnode *yaffs_alloc_raw_tnode(yaffs_dev *dev)
{
	yaffs_allocator *a = dev->allocator;
	if (!a->free_tnodes && !add_tnodes(dev))
		return nullptr;
	yaffs_tnode *tn = a->free_tnodes;
	a->free_tnodes = reinterpret_cast<yaffs_tnode *>(reinterpret_cast<free_tnode *>(tn)->next);
	a->n_free_tnodes--;
	return tn;
}

void yaffs_free_raw_tnode(yaffs_dev *dev, yaffs_tnode *tn)
{
	yaffs_allocator *a = dev->allocator;
	reinterpret_cast<free_tnode *>(tn)->next = reinterpret_cast<free_tnode *>(a->free_tnodes);
	a->free_tnodes = tn;
	a->n_free_tnodes++;
	dev->checkpoint_blocks_needed = 0;
}

yaffs_object *yaffs_alloc_raw_object(yaffs_dev *dev)
{
	yaffs_allocator *a = dev->allocator;
	if (list_empty(&a->free_objects) && !add_objects(dev))
		return nullptr;
	list_link *link = a->free_objects.next;
	list_del(link);
	a->n_free_objects--;
	return yaffs_sibling_object(link);
}

void yaffs_free_raw_object(yaffs_dev *dev, yaffs_object *obj)
{
	yaffs_allocator *a = dev->allocator;
	list_add(&obj->siblings, &a->free_objects);
	a->n_free_objects++;
}

}  // namespace quarn
