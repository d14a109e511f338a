// The short-operation cache: a few chunk buffers that gather partial-chunk
// reads and writes, so that small appends cost one chunk write per chunk.
// An entry is free, clean (a copy of flash) or dirty (newer than flash).
// A dirty entry becomes clean only when its write-back reached flash: a
// write-back that fails leaves it dirty and reports the failure, so that
// a flush never claims data that is not on flash.
#include "slab.h"
#include "string.h"
#include "yaffs_guts.h"

namespace quarn {

namespace {

constexpr u32 CACHE_CLOCK_LIMIT = 100000000;

// Writes a dirty entry back: YAFFS_OK once it is on flash (or nothing was
// to be written), with discard also frees it.
int flush_entry(yaffs_cache_entry *entry, int discard)
{
	if (!entry->object || entry->locked)
		return YAFFS_OK;
	if (entry->dirty) {
		if (yaffs_data_chunk_write(entry->object, static_cast<u32>(entry->chunk_id), entry->data,
					   entry->n_bytes, 1) <= 0)
			return YAFFS_FAIL;
		entry->dirty = 0;
	}
	if (discard)
		entry->object = nullptr;
	return YAFFS_OK;
}

}  // namespace

int yaffs_cache_init(yaffs_dev *dev)
{
	dev->cache = nullptr;
	dev->cache_clock = 0;
	dev->n_cache_hits = 0;
	if (dev->cache_count <= 0)
		return YAFFS_OK;
	if (dev->cache_count > YAFFS_MAX_SHORT_OP_CACHES)
		dev->cache_count = YAFFS_MAX_SHORT_OP_CACHES;
	dev->cache = static_cast<yaffs_cache_entry *>(
		kzalloc(sizeof(yaffs_cache_entry) * static_cast<size_t>(dev->cache_count), GFP_NOFS));
	if (!dev->cache)
		return YAFFS_FAIL;
	for (int i = 0; i < dev->cache_count; i++) {
		dev->cache[i].data = static_cast<u8 *>(kmalloc(dev->chunk_total_bytes, GFP_NOFS));
		if (!dev->cache[i].data)
			return YAFFS_FAIL;
	}
	return YAFFS_OK;
}

void yaffs_cache_deinit(yaffs_dev *dev)
{
	if (dev->cache) {
		for (int i = 0; i < dev->cache_count; i++)
			kfree(dev->cache[i].data);
		kfree(dev->cache);
	}
	dev->cache = nullptr;
}

yaffs_cache_entry *yaffs_cache_find(yaffs_object *obj, int chunk_id)
{
	yaffs_dev *dev = obj->dev;
	for (int i = 0; i < dev->cache_count; i++) {
		if (dev->cache[i].object == obj && dev->cache[i].chunk_id == chunk_id) {
			dev->n_cache_hits++;
			return &dev->cache[i];
		}
	}
	return nullptr;
}

void yaffs_cache_touch(yaffs_dev *dev, yaffs_cache_entry *entry, int is_write)
{
	if (dev->cache_count <= 0)
		return;
	// Restart the clock long before it wraps; entry 0 keeps its stamp.
	if (static_cast<u32>(dev->cache_clock) > CACHE_CLOCK_LIMIT) {
		for (int i = 1; i < dev->cache_count; i++)
			dev->cache[i].last_use = 0;
		dev->cache_clock = 0;
	}
	dev->cache_clock++;
	entry->last_use = dev->cache_clock;
	if (is_write)
		entry->dirty = 1;
}

yaffs_cache_entry *yaffs_cache_grab(yaffs_dev *dev)
{
	if (dev->cache_count <= 0)
		return nullptr;
	for (int i = 0; i < dev->cache_count; i++)
		if (!dev->cache[i].object)
			return &dev->cache[i];

	// All in use: the least recently used unlocked entry, written back first.
	yaffs_cache_entry *lru = nullptr;
	for (int i = 0; i < dev->cache_count; i++) {
		yaffs_cache_entry *e = &dev->cache[i];
		if (e->object && !e->locked && (!lru || e->last_use < lru->last_use))
			lru = e;
	}
	if (lru && flush_entry(lru, 1) == YAFFS_OK)
		return lru;

	// Its data could not reach flash, so it stays; a clean entry may go.
	yaffs_cache_entry *clean = nullptr;
	for (int i = 0; i < dev->cache_count; i++) {
		yaffs_cache_entry *e = &dev->cache[i];
		if (e->object && !e->locked && !e->dirty && (!clean || e->last_use < clean->last_use))
			clean = e;
	}
	if (clean)
		clean->object = nullptr;
	return clean;
}

int yaffs_cache_flush_file(yaffs_object *obj, int discard)
{
	yaffs_dev *dev = obj->dev;
	int result = YAFFS_OK;
	for (int i = 0; i < dev->cache_count; i++)
		if (dev->cache[i].object == obj && flush_entry(&dev->cache[i], discard) != YAFFS_OK)
			result = YAFFS_FAIL;
	return result;
}

int yaffs_cache_flush_all(yaffs_dev *dev, int discard)
{
	// One pass: flushing an object's entries dirties nothing, and an object
	// whose write-back fails is tried once.
	int result = YAFFS_OK;
	for (int i = 0; i < dev->cache_count; i++)
		if (dev->cache[i].object && dev->cache[i].dirty &&
		    yaffs_cache_flush_file(dev->cache[i].object, discard) != YAFFS_OK)
			result = YAFFS_FAIL;
	return result;
}

namespace {

// A dropped entry is free, and no longer counts against the free space.
inline void drop_entry(yaffs_cache_entry *entry)
{
	entry->object = nullptr;
	entry->dirty = 0;
}

}  // namespace

void yaffs_cache_drop_object(yaffs_object *obj)
{
	yaffs_dev *dev = obj->dev;
	for (int i = 0; i < dev->cache_count; i++)
		if (dev->cache[i].object == obj)
			drop_entry(&dev->cache[i]);
}

void yaffs_cache_drop_chunk(yaffs_object *obj, int chunk_id)
{
	yaffs_dev *dev = obj->dev;
	for (int i = 0; i < dev->cache_count; i++)
		if (dev->cache[i].object == obj && dev->cache[i].chunk_id == chunk_id)
			drop_entry(&dev->cache[i]);
}

int yaffs_cache_object_dirty(yaffs_object *obj)
{
	yaffs_dev *dev = obj->dev;
	for (int i = 0; i < dev->cache_count; i++)
		if (dev->cache[i].object == obj && dev->cache[i].dirty)
			return 1;
	return 0;
}

int yaffs_cache_dirty_count(yaffs_dev *dev)
{
	int n = 0;
	for (int i = 0; i < dev->cache_count; i++)
		if (dev->cache[i].object && dev->cache[i].dirty)
			n++;
	return n;
}

}  // namespace quarn
