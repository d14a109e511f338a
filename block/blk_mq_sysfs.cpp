// The multi-queue engine's CPU map (the one CPU feeds hardware queue 0),
// the mapping of software queues onto hardware queues with their pending
// maps, the CPU notifiers, and the "mq" directory of a disk: one
// directory per mapped hardware queue with one "cpuN" per software queue.
#include "atomic_rmw.h"
#include "blk_mq.h"

#include "errno.h"
#include "genhd.h"
#include "page.h"
#include "slab.h"
#include "spinlock.h"
#include "vsprintf.h"

namespace quarn {

namespace {

LIST_HEAD(cpu_notifiers);
DEFINE_SPINLOCK(cpu_notifier_lock);

// A word is 32 bits wide but carries at most this many software queues. The mark and clear
// functions divide by this constant, not by the map's own bits_per_word, so both must stay equal.
constexpr unsigned int PENDING_BITS_PER_WORD = 8;

}  // namespace

// ---- Pending maps ----

int mq_pending_map_alloc(mq_pending_map *map, unsigned int nr_cpus, int)
{
	// Rounded up so that a partly filled last word still counts: 10 CPUs give (10 + 7) / 8 = 2
	// words, whose depths the loop below sets to 8 and 2.
	unsigned int nr = (nr_cpus + PENDING_BITS_PER_WORD - 1) / PENDING_BITS_PER_WORD;
	map->map = static_cast<mq_bitmap_word *>(kzalloc(nr * sizeof(mq_bitmap_word), GFP_KERNEL));
	if (!map->map)
		return -ENOMEM;
	map->nr_words = nr;
	map->bits_per_word = PENDING_BITS_PER_WORD;
	// No word counts as in use until mq_map_sw_queues has assigned software queues and sets the
	// size.
	map->size = 0;
	unsigned int left = nr_cpus;
	for (unsigned int i = 0; i < nr; i++) {
		map->map[i].depth = left < PENDING_BITS_PER_WORD ? left : PENDING_BITS_PER_WORD;
		left -= map->map[i].depth;
	}
	return 0;
}

// Clears the pointer and both counts, so a second call only passes null to kfree.
void mq_pending_map_free(mq_pending_map *map)
{
	kfree(map->map);
	map->map = nullptr;
	map->nr_words = 0;
	map->size = 0;
}

// Sets the bit found from the index that mq_map_sw_queues gave the software queue within its
// hardware queue: index 10 is bit 2 of word 1. The plain load comes first so that a bit already
// set costs no atomic write to the shared word.
void mq_mark_sw_pending(mq_hw_queue *hctx, mq_sw_queue *ctx)
{
	mq_bitmap_word *w = &hctx->ctx_map.map[ctx->index_hw / PENDING_BITS_PER_WORD];
	u32 bit = 1u << (ctx->index_hw % PENDING_BITS_PER_WORD);
	if (!(__atomic_load_n(&w->word, __ATOMIC_RELAXED) & bit))
		rmw_fetch_or(&w->word, bit, __ATOMIC_ACQ_REL);
}

void mq_clear_sw_pending(mq_hw_queue *hctx, mq_sw_queue *ctx)
{
	mq_bitmap_word *w = &hctx->ctx_map.map[ctx->index_hw / PENDING_BITS_PER_WORD];
	// The read-modify-write leaves the bits of the other software queues in this word untouched,
	// even when one of them is being marked at the same time.
	rmw_fetch_and(&w->word, ~(1u << (ctx->index_hw % PENDING_BITS_PER_WORD)), __ATOMIC_ACQ_REL);
}

// ---- CPU notifiers ----

void mq_cpu_notifier_init(mq_cpu_notifier *notifier, int (*fn)(void *, unsigned long, unsigned int), void *data)
{
	notifier->notify = fn;
	notifier->data = data;
	// Makes the entry point to itself, so unregistering a notifier that was never registered is
	// harmless.
	INIT_LIST_HEAD(&notifier->list);
}

void mq_cpu_notifier_register(mq_cpu_notifier *notifier)
{
	spin_lock(&cpu_notifier_lock);
	list_add_tail(&notifier->list, &cpu_notifiers);
	spin_unlock(&cpu_notifier_lock);
}

void mq_cpu_notifier_unregister(mq_cpu_notifier *notifier)
{
	spin_lock(&cpu_notifier_lock);
	// Leaves the entry pointing to itself again, so it may be unregistered twice or registered
	// once more.
	list_del_init(&notifier->list);
	spin_unlock(&cpu_notifier_lock);
}

// Runs the callbacks in order of registration with the spinlock held. A callback must therefore
// not sleep, and must not register or unregister a notifier: that needs the same lock, and this
// walk does not tolerate the removal of the current entry.
void mq_cpu_notify(unsigned long action, unsigned int cpu)
{
	spin_lock(&cpu_notifier_lock);
	mq_cpu_notifier *notifier;
	list_for_each_entry(notifier, &cpu_notifiers, list)
		notifier->notify(notifier->data, action, cpu);
	spin_unlock(&cpu_notifier_lock);
}

// ---- The CPU map ----

unsigned int *mq_make_queue_map(mq_tag_set *)
{
	auto *map = static_cast<unsigned int *>(kzalloc(MQ_NR_CPUS * sizeof(unsigned int), GFP_KERNEL));
	// The memory is already zeroed, so this store spells out the mapping of CPU 0 to hardware
	// queue 0. On failed allocation the caller gets null.
	if (map)
		map[0] = 0;
	return map;
}

// Node 0 for the hardware queue that CPU 0 feeds, -1 (no particular node) for the others.
int mq_hw_queue_node(const unsigned int *map, unsigned int index) { return map[0] == index ? 0 : -1; }

// Rebuilds the whole mapping in three passes: empty each hardware queue, hand out the software
// queues, then give tags to the hardware queues that received some and take them from the rest.
// The first pass is what lets it run again on a queue that is already mapped, since the second
// only adds.
void mq_map_sw_queues(blkdev_queue *q)
{
	auto *set = static_cast<mq_tag_set *>(q->tag_set);
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		hctx->cpu_mask.bits[0] = 0;
		hctx->nr_ctx = 0;
	}
	// The system's one CPU is online.
	for (unsigned int cpu = 0; cpu < MQ_NR_CPUS; cpu++) {
		mq_sw_queue *ctx = mq_ctx(q, cpu);
		mq_hw_queue *hctx = mq_ops_of(q)->map_queue(q, static_cast<int>(cpu));
		hctx->cpu_mask.bits[0] |= 1ul << cpu;
		// The index is the count before the increment, so ctxs[index_hw] is this very queue and
		// the pending bit leads back to it.
		ctx->index_hw = hctx->nr_ctx;
		hctx->ctxs[hctx->nr_ctx++] = ctx;
	}
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		if (!hctx->nr_ctx) {
			// Unmapped: it is never run and needs no requests.
			if (set->tags[i]) {
				mq_free_rq_map(set, set->tags[i], i);
				// The null lets a later remapping see that the map is gone and allocate a new one.
				set->tags[i] = nullptr;
			}
			hctx->tags = nullptr;
			continue;
		}
		if (!set->tags[i])
			set->tags[i] = mq_alloc_rq_map(set, i);
		hctx->tags = set->tags[i];
		// Words in use, not words allocated: one software queue gives (1 + 7) / 8 = 1.
		hctx->ctx_map.size = (hctx->nr_ctx + PENDING_BITS_PER_WORD - 1) / PENDING_BITS_PER_WORD;
		hctx->next_cpu = 0;
		hctx->next_cpu_batch = static_cast<int>(MQ_CPU_BATCH);
	}
}

void mq_finish_init(blkdev_queue *q) { percpu_ref_switch_to_percpu(&q->mq_usage_counter); }

// ---- The "mq" directory ----

long mq_request_list_text(const char *title, list_link *list, char *page)
{
	constexpr long limit = PAGE_SIZE - 1;
	// With 8-byte pointers this is 18: a tab, 16 hex digits and the newline.
	constexpr long entry = 2 * sizeof(void *) + 2;	// "\t%p\n"
	long len = snprintf(page, PAGE_SIZE, "%s:\n", title);
	blkdev_requests *rq;
	list_for_each_entry(rq, list, queuelist) {
		if (len + entry > limit) {
			// Room for the mark, stepping back one entry when needed.
			if (len + 5 > limit)
				len -= entry;
			// The mark is the 5 characters tested for above. After a step back it overwrites the
			// last pointer printed.
			len += snprintf(page + len, static_cast<size_t>(limit - len), "\t...\n");
			break;
		}
		len += snprintf(page + len, static_cast<size_t>(limit - len), "\t%p\n", static_cast<void *>(rq));
	}
	return len;
}

namespace {

// The sysfs_attr is embedded so that hctx_sysfs_show can get from the attribute it is handed to
// the show function beside it.
struct hctx_attr_entry {
	sysfs_attr attr;
	long (*show)(mq_hw_queue *hctx, char *page);
};
struct ctx_attr_entry {
	sysfs_attr attr;
	long (*show)(mq_sw_queue *ctx, char *page);
};

long hctx_queued_show(mq_hw_queue *hctx, char *page) { return sprintf(page, "%lu\n", hctx->queued); }
long hctx_run_show(mq_hw_queue *hctx, char *page) { return sprintf(page, "%lu\n", hctx->run); }
long hctx_dispatched_show(mq_hw_queue *hctx, char *page)
{
	char *p = page;
	// The first row is labelled 0. Row i after it is labelled 2^(i-1), so the labels run 1, 2, 4
	// and on to 256 for i = 9.
	p += sprintf(p, "%8u\t%lu\n", 0u, hctx->dispatched[0]);
	for (unsigned int i = 1; i < 10; i++)
		p += sprintf(p, "%8lu\t%lu\n", 1ul << (i - 1), hctx->dispatched[i]);
	return p - page;
}
long hctx_pending_show(mq_hw_queue *hctx, char *page)
{
	spin_lock(&hctx->lock);
	long len = mq_request_list_text("HCTX pending", &hctx->dispatch, page);
	spin_unlock(&hctx->lock);
	return len;
}
long hctx_tags_show(mq_hw_queue *hctx, char *page) { return mq_tags_text(hctx->tags, page); }
long hctx_cpu_list_show(mq_hw_queue *, char *page)
{
	mq_hotplug_lock();
	long len = sprintf(page, "%u\n", 0u);
	mq_hotplug_unlock();
	return len;
}
long hctx_active_show(mq_hw_queue *hctx, char *page)
{
	return sprintf(page, "%u\n", static_cast<unsigned int>(atomic_read(&hctx->nr_active)));
}

long ctx_dispatched_show(mq_sw_queue *ctx, char *page)
{
	// The synchronous count comes first, then the asynchronous one; the completed file keeps the
	// same order.
	return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[BLK_RW_SYNC], ctx->rq_dispatched[BLK_RW_ASYNC]);
}
long ctx_merged_show(mq_sw_queue *ctx, char *page) { return sprintf(page, "%lu\n", ctx->rq_merged); }
long ctx_completed_show(mq_sw_queue *ctx, char *page)
{
	return sprintf(page, "%lu %lu\n", ctx->rq_completed[BLK_RW_SYNC], ctx->rq_completed[BLK_RW_ASYNC]);
}
long ctx_rq_list_show(mq_sw_queue *ctx, char *page)
{
	spin_lock(&ctx->lock);
	long len = mq_request_list_text("CTX pending", &ctx->rq_list, page);
	spin_unlock(&ctx->lock);
	return len;
}

hctx_attr_entry hctx_attrs[] = {
	{{"queued", 0444}, hctx_queued_show},	  {{"run", 0444}, hctx_run_show},
	{{"dispatched", 0444}, hctx_dispatched_show}, {{"pending", 0444}, hctx_pending_show},
	{{"tags", 0444}, hctx_tags_show},	  {{"cpu_list", 0444}, hctx_cpu_list_show},
	{{"active", 0444}, hctx_active_show},
};
// Sysfs walks this list up to the null. It names the table's entries by index, so an entry added
// to hctx_attrs shows up only when it is added here too.
sysfs_attr *hctx_default_attrs[] = {
	&hctx_attrs[0].attr, &hctx_attrs[1].attr, &hctx_attrs[2].attr, &hctx_attrs[3].attr,
	&hctx_attrs[4].attr, &hctx_attrs[5].attr, &hctx_attrs[6].attr, nullptr,
};

ctx_attr_entry ctx_attrs[] = {
	{{"dispatched", 0444}, ctx_dispatched_show},
	{{"merged", 0444}, ctx_merged_show},
	{{"completed", 0444}, ctx_completed_show},
	{{"rq_list", 0444}, ctx_rq_list_show},
};
sysfs_attr *ctx_default_attrs[] = {
	&ctx_attrs[0].attr, &ctx_attrs[1].attr, &ctx_attrs[2].attr, &ctx_attrs[3].attr, nullptr,
};

// Under the queue's sysfs_lock; nothing for a dying queue.
template <typename Record, typename Entry>
long attr_show(Record *rec, Entry *entry, char *page)
{
	if (!entry->show)
		return -EIO;
	blkdev_queue *q = rec->queue;
	// The dying test and the show function run under one hold of the lock, so the show functions
	// must not take sysfs_lock themselves.
	mutex_lock(&q->sysfs_lock);
	long ret = blk_queue_dying(q) ? -ENOENT : entry->show(rec, page);
	mutex_unlock(&q->sysfs_lock);
	return ret;
}

long hctx_sysfs_show(kobject *kobj, sysfs_attr *attr, char *page)
{
	// Both conversions hold because hctx_ktype is used only for kobjects inside an mq_hw_queue and
	// lists only attributes from hctx_attrs.
	return attr_show(container_of(kobj, &mq_hw_queue::kobj), container_of(attr, &hctx_attr_entry::attr), page);
}
long ctx_sysfs_show(kobject *kobj, sysfs_attr *attr, char *page)
{
	return attr_show(container_of(kobj, &mq_sw_queue::kobj), container_of(attr, &ctx_attr_entry::attr), page);
}
long no_store(kobject *, sysfs_attr *, const char *, size_t) { return -EIO; }

const sysfs_attr_ops hctx_sysfs_ops = {hctx_sysfs_show, no_store};
const sysfs_attr_ops ctx_sysfs_ops = {ctx_sysfs_show, no_store};

// The records belong to the queue.
void mq_kobj_release(kobject *) {}

// No attributes and no operations: the "mq" directory itself holds only subdirectories.
const kobject_type_ops mq_ktype = {mq_kobj_release, nullptr, nullptr, nullptr, nullptr};
const kobject_type_ops hctx_ktype = {mq_kobj_release, &hctx_sysfs_ops, hctx_default_attrs, nullptr, nullptr};
const kobject_type_ops ctx_ktype = {mq_kobj_release, &ctx_sysfs_ops, ctx_default_attrs, nullptr, nullptr};

// Adds the directory first, since it is the parent of the "cpuN" ones. An error returns at once
// and leaves what was added in place; blk_mq_register_disk then undoes it through
// blk_mq_unregister_disk.
int register_hctx(blkdev_queue *q, mq_hw_queue *hctx)
{
	if (!hctx->nr_ctx)
		return 0;
	int ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < hctx->nr_ctx; i++) {
		mq_sw_queue *ctx = hctx->ctxs[i];
		ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
		if (ret)
			return ret;
	}
	return 0;
}

}  // namespace

void mq_sysfs_init(blkdev_queue *q)
{
	kobject_init(&q->mq_kobj, &mq_ktype);
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		kobject_init(&mq_hctx(q, i)->kobj, &hctx_ktype);
	for (unsigned int cpu = 0; cpu < q->nr_queues; cpu++)
		kobject_init(&mq_ctx(q, cpu)->kobj, &ctx_ktype);
}

int blk_mq_register_disk(gendisk *disk)
{
	blkdev_queue *q = disk->queue;
	device *dev = disk_to_dev(disk);
	mq_sysfs_init(q);
	// The extra reference on the device's kobject is dropped just below on failure, otherwise at
	// the end of blk_mq_unregister_disk.
	int ret = kobject_add(&q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
	if (ret < 0) {
		kobject_put(&dev->kobj);
		return ret;
	}
	kobject_uevent(&q->mq_kobj, KOBJ_ADD);
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		// Set before the directories are added, so that if register_hctx fails halfway, the
		// unregistering removes this queue's directories too.
		hctx->flags |= MQ_SYSFS_UP;
		ret = register_hctx(q, hctx);
		if (ret) {
			blk_mq_unregister_disk(disk);
			return ret;
		}
	}
	return 0;
}

void blk_mq_unregister_disk(gendisk *disk)
{
	blkdev_queue *q = disk->queue;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		// Queues without a directory are passed over: the unmapped ones, and after a failed
		// registration those it never reached.
		if (!hctx->nr_ctx || !(hctx->flags & MQ_SYSFS_UP))
			continue;
		// Children go before their parent directory.
		for (unsigned int j = 0; j < hctx->nr_ctx; j++)
			kobject_del(&hctx->ctxs[j]->kobj);
		kobject_del(&hctx->kobj);
		hctx->flags &= ~MQ_SYSFS_UP;
	}
	// This pass has no flag test: mq_sysfs_init gave every kobject a reference, whether or not it
	// was added later, and that is dropped here.
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		mq_hw_queue *hctx = mq_hctx(q, i);
		for (unsigned int j = 0; j < hctx->nr_ctx; j++)
			kobject_put(&hctx->ctxs[j]->kobj);
		kobject_put(&hctx->kobj);
	}
	kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
	kobject_del(&q->mq_kobj);
	kobject_put(&q->mq_kobj);
	kobject_put(&disk_to_dev(disk)->kobj);
}

}  // namespace quarn
