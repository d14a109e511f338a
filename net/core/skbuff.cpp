// Socket buffers: the head caches and the fast-clone pair, the allocators
// (general, receive-path from page-run caches, page fragments, pre-built
// data), reference counting and release, the locked queues and the error
// queue of a sock.
#include "atomic_rmw.h"
#include "skbuff.h"

#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "mmzone.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "panic.h"
#include "preempt.h"
#include "printk.h"
#include "shrinker.h"
#include "slab.h"
#include "string.h"

namespace quarn {

kmem_cache *skbuff_head_cache, *skbuff_fclone_cache;
skbuff_frag_cache netdev_frag_cache, napi_frag_cache;
int sysctl_tstamp_allow_data = 1;

namespace {

inline skbuff_fclone_pair *fclone_pair_of_orig(skbuff *skb) { return reinterpret_cast<skbuff_fclone_pair *>(skb); }
inline skbuff_fclone_pair *fclone_pair_of_clone(skbuff *skb)
{
	return reinterpret_cast<skbuff_fclone_pair *>(skb - 1);
}

inline page *head_page_of(const void *addr) { return compound_head(virt_to_page_inline(addr)); }

// The trailer of a new data area: everything before data_refs clear.
inline void skb_shinfo_init(skbuff *skb)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	skb_zero_words<__builtin_offsetof(skbuff_shared_info, data_refs)>(sh);
	atomic_set(&sh->data_refs, 1);
}

// The head's own fields for the area [data, data + size) of usable linear
// room, the first headroom bytes of it reserved; the trailer is the
// caller's. A caller that sets flags of the head does so before it sets up
// the trailer: nothing between the clearing and those stores may then be
// the head, and the flags go into the words as they are cleared.
inline void skb_head_fields_setup(skbuff *skb, u8 *data, unsigned int size, unsigned int truesize,
				  unsigned int headroom = 0)
{
	skb_zero_words<__builtin_offsetof(skbuff, tail)>(skb);
	skb->link_offset = SKB_OFFSET_UNSET;
	skb->transport_offset = SKB_OFFSET_UNSET;
	skb->head = data;
	skb->data = skb->tail = data + headroom;
	skb->end = data + size;
	skb->true_size = truesize;
	atomic_set(&skb->ref_count, 1);
}

// The head and its trailer.
inline void skb_head_setup(skbuff *skb, u8 *data, unsigned int size, unsigned int truesize)
{
	skb_head_fields_setup(skb, data, size, truesize);
	skb_shinfo_init(skb);
}

// Inline: the release of every buffer ends here, and a call of its own
// was one more frame on the way to the slab or the page.
[[gnu::always_inline]] inline void skb_free_head_at(u8 *head, bool in_page)
{
	if (in_page)
		skb_free_page_piece(head);
	else
		kfree_inline(head);
}
[[gnu::always_inline]] inline void skb_free_head(skbuff *skb) { skb_free_head_at(skb->head, skb->head_in_page); }

constexpr unsigned int FRAG_RUN_ORDER = 3;

// A run whose last piece came back, kept for the next refill: receive
// takes a run every 18 full-size buffers and each one's pieces come back
// one by one, so the run that empties meets a cache about to refill, and
// the trip through the buddy lists (splitting and merging eight pages and
// checking each) is skipped. One run at most waits here, and reclaim
// takes it back (spare_run_shrinker).
page *spare_run;

unsigned long spare_run_count(shrinker *, shrink_request *)
{
	return __atomic_load_n(&spare_run, __ATOMIC_RELAXED) ? 1 : 0;
}

unsigned long spare_run_scan(shrinker *, shrink_request *) { return skb_frag_spare_release() ? 1 : 0; }

shrinker spare_run_shrinker = {spare_run_count, spare_run_scan, DEFAULT_SEEKS, 1, 0, {}, nullptr};

// Pieces of a page run: a compound run of order 3 when one can be had
// without effort, else one page.
page *frag_cache_refill(skbuff_frag_cache *cache, gfp_t gfp)
{
	cache->size = PAGE_SIZE << FRAG_RUN_ORDER;
	if (page *spare = rmw_exchange(&spare_run, nullptr, __ATOMIC_ACQUIRE)) {
		spare->_count = 1;
		cache->pg = spare;
		return spare;
	}
	page *pg = alloc_pages(gfp | GFP_COMPOUND | GFP_NO_WARN | GFP_NO_RETRY | GFP_NO_RESERVES, FRAG_RUN_ORDER);
	if (!pg) {
		pg = alloc_pages(gfp, 0);
		cache->size = PAGE_SIZE;
	}
	cache->pg = pg;
	return pg;
}

}  // namespace

// Freed heads wait here for the next allocation: a receive path that
// frees a sent buffer's head and takes a new one per frame, a tap's clone,
// a merged segment's head skip the slab's round trip. With the softirq
// count raised (serving a softirq or bottom halves disabled) nothing else
// on this one processor can touch the cache; in process context it is
// taken with interrupts masked; a hard interrupt goes to the slab.
namespace {

constexpr unsigned int SKB_HEAD_CACHE_SIZE = 16;

struct skb_head_cache {
	unsigned int count;
	skbuff *heads[SKB_HEAD_CACHE_SIZE];
} head_cache;

inline skbuff *head_cache_pop()
{
	return head_cache.count ? head_cache.heads[--head_cache.count] : nullptr;
}

inline bool head_cache_push(skbuff *skb)
{
	if (head_cache.count == SKB_HEAD_CACHE_SIZE)
		return false;
	head_cache.heads[head_cache.count++] = skb;
	return true;
}

// A softirq's allocation (no hard interrupt under way) takes the cache's
// last head, if it holds one, without masking: the receive path's for
// every frame and the ACK's.
[[gnu::always_inline]] inline skbuff *head_cache_take_in_softirq(s32 pc)
{
	if (likely((pc & SOFTIRQ_MASK) && !(pc & (HARDIRQ_MASK | NMI_MASK)) && head_cache.count))
		return head_cache.heads[--head_cache.count];
	return nullptr;
}

// A polling context's take, the same without the test of the context: a
// NAPI poll runs only from the receive softirq, so the softirq count is
// raised and no hard interrupt is under way (the NAPI fragment cache is
// taken without masking for the same reason).
[[gnu::always_inline]] inline skbuff *head_cache_take_in_poll()
{
	if (likely(head_cache.count))
		return head_cache.heads[--head_cache.count];
	return nullptr;
}

// A head from the slab when the cache has none. Out of line: the slab's
// own fast path, inlined, put its register saves on every head the cache
// gives.
[[gnu::noinline]] skbuff *head_from_slab(gfp_t gfp)
{
	return static_cast<skbuff *>(kmem_cache_alloc(skbuff_head_cache, gfp));
}

}  // namespace

// Both out of line: inlined into every release, they made the fast-clone
// release 17 instructions longer (skb clone and free).
// A head the cache gives returns at once, without a test of it again on
// the way to the slab's call.
[[gnu::noinline]] skbuff *skb_head_alloc(gfp_t gfp)
{
	s32 pc = preempt_count();
	if (skbuff *skb = head_cache_take_in_softirq(pc))
		return skb;
	if (!(pc & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK))) {
		unsigned long flags = arch_local_irq_save();
		skbuff *skb = head_cache_pop();
		arch_local_irq_restore(flags);
		if (skb)
			return skb;
	}
	return head_from_slab(gfp);
}

[[gnu::noinline]] void skb_head_free(skbuff *skb)
{
	s32 pc = preempt_count();
	bool kept = false;
	if (likely(pc & SOFTIRQ_MASK)) {
		if (!(pc & (HARDIRQ_MASK | NMI_MASK)))
			kept = head_cache_push(skb);
	} else if (!(pc & (HARDIRQ_MASK | NMI_MASK))) {
		unsigned long flags = arch_local_irq_save();
		kept = head_cache_push(skb);
		arch_local_irq_restore(flags);
	}
	if (!kept)
		kmem_cache_free(skbuff_head_cache, skb);
}

namespace {

// skb_head_alloc's common case in place; everything else is the call.
[[gnu::always_inline]] inline skbuff *skb_head_alloc_softirq(gfp_t gfp)
{
	if (skbuff *skb = head_cache_take_in_softirq(preempt_count()))
		return skb;
	return skb_head_alloc(gfp);
}

}  // namespace

void skb_head_cache_drain()
{
	for (;;) {
		unsigned long flags = arch_local_irq_save();
		skbuff *skb = head_cache_pop();
		arch_local_irq_restore(flags);
		if (!skb)
			return;
		kmem_cache_free(skbuff_head_cache, skb);
	}
}

namespace {

// The second try, from the reserves when the flags allow them. Out of
// line: inlined, its own copy of the allocator's fast path and the values
// kept for it cost every allocation that the first try serves. The usable
// size is the first try's: the same size takes the same class. Nothing of
// the caller's is passed by address, so that the caller keeps its flag and
// size in registers.
[[gnu::noinline]] void *skb_kmalloc_from_reserve(size_t size, gfp_t gfp)
{
	if (!gfp_allows_reserve_access(gfp))
		return nullptr;
	size_t usable;
	return kmalloc_sized(size, gfp, &usable);
}

}  // namespace

// The general allocator, without the reserves first; with them only when
// the flags allow it, and then the caller records it.
void *skb_kmalloc_reserve(size_t size, gfp_t gfp, bool *from_reserve, size_t *usable)
{
	*from_reserve = false;
	void *obj = kmalloc_sized(size, gfp | GFP_NO_RESERVES | GFP_NO_WARN, usable);
	if (likely(obj))
		return obj;
	obj = skb_kmalloc_from_reserve(size, gfp);
	*from_reserve = obj != nullptr;
	return obj;
}

void skb_init()
{
	skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					      nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(skbuff_fclone_pair), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	if (!skbuff_head_cache || !skbuff_fclone_cache)
		panic("cannot create the socket-buffer caches");
	// Without it the spare run only waits longer for reclaim's turn.
	register_shrinker(&spare_run_shrinker);
}

bool skb_frag_spare_release()
{
	page *pg = rmw_exchange(&spare_run, nullptr, __ATOMIC_ACQUIRE);
	if (!pg)
		return false;
	pg->_count = 1;
	put_page(pg);
	return true;
}

// The page's count is dropped in place; only the last reference takes the
// page release (the cache's bias keeps most pieces off that path).
void skb_free_page_piece(const void *addr)
{
	page *pg = head_page_of(addr);
	if (rmw_sub_fetch(&pg->_count, 1, __ATOMIC_RELAXED) == 0) {
		page *none = nullptr;
		if (compound_order(pg) == FRAG_RUN_ORDER && !page_from_reserve(pg) &&
		    rmw_compare_exchange(&spare_run, &none, pg, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
			return;
		pg->_count = 1;
		put_page(pg);
	}
}

void skb_frag_ref(skbuff_frag *frag) { get_page(frag->pg); }
void skb_frag_unref(skbuff_frag *frag) { put_page(frag->pg); }

// ---- Boundary moves --------------------------------------------------------------------------

namespace {

[[noreturn]] void skb_panic(skbuff *skb, unsigned int sz, void *addr, const char *msg)
{
	printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
	       skb->len, sz, skb->head, skb->data, reinterpret_cast<unsigned long>(skb->tail),
	       reinterpret_cast<unsigned long>(skb->end), skb->dev ? skb->dev->name : "<NULL>");
	panic("%s", msg);
}

}  // namespace

void skb_over_panic(skbuff *skb, unsigned int sz, void *addr) { skb_panic(skb, sz, addr, "skb_over_panic"); }
void skb_under_panic(skbuff *skb, unsigned int sz, void *addr) { skb_panic(skb, sz, addr, "skb_under_panic"); }

void skb_trim(skbuff *skb, unsigned int len)
{
	if (skb->len > len && !skb_is_nonlinear(skb))
		__skb_trim(skb, len);
}

u8 *pskb_put(skbuff *skb, skbuff *tail, int len)
{
	if (tail != skb) {
		skb->nonlinear_len += static_cast<u32>(len);
		skb->len += static_cast<u32>(len);
	}
	return skb_put(tail, static_cast<unsigned int>(len));
}

u8 *skb_pull_rcsum(skbuff *skb, unsigned int len)
{
	u8 *data = skb->data;
	__skb_pull(skb, len);
	skb_postpull_rcsum(skb, data, len);
	return skb->data;
}

// ---- Allocation ------------------------------------------------------------------------------

skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int)
{
	bool fclone = flags & ALLOC_FAST_CLONE;
	if ((flags & ALLOC_RECEIVE) && sk_memalloc_socks())
		gfp |= GFP_USE_RESERVES;
	auto *skb = fclone ? static_cast<skbuff *>(kmem_cache_alloc_inline(skbuff_fclone_cache, gfp & ~__GFP_DMA))
			   : skb_head_alloc_softirq(gfp & ~__GFP_DMA);
	if (!skb)
		return nullptr;
	bool reserve;
	size_t usable;
	auto *data = static_cast<u8 *>(skb_kmalloc_reserve(skb_round16(size) + SKB_SHINFO_SIZE, gfp, &reserve, &usable));
	if (!data) {
		if (fclone)
			kmem_cache_free(skbuff_fclone_cache, skb);
		else
			skb_head_free(skb);
		return nullptr;
	}
	// The slack of the slab's size class becomes tail room.
	unsigned int k = static_cast<unsigned int>(usable);
	skb_head_fields_setup(skb, data, k - SKB_SHINFO_SIZE, k + SKB_HEAD_SIZE);
	skb->from_reserve = reserve;
	if (fclone) {
		skbuff_fclone_pair *fc = fclone_pair_of_orig(skb);
		skb->fclone_state = SKB_FCLONE_ORIG;
		atomic_set(&fc->live_heads, 1);
		// The companion's word that holds its two flag bytes is cleared
		// first, so that both flags go in as whole bytes, not as a load,
		// a mask and a store each. Nothing reads that word of the
		// companion before a clone has copied the whole word over it.
		constexpr size_t flag_word = __builtin_offsetof(skbuff, queue_index);
		static_assert(flag_word % 4 == 0);
		skb_zero_words<4>(reinterpret_cast<u8 *>(&fc->clone) + flag_word);
		fc->clone.fclone_state = SKB_FCLONE_CLONE;
		fc->clone.from_reserve = reserve;
	}
	skb_shinfo_init(skb);
	return skb;
}

namespace {

// A head over a page piece of frag_size bytes of the run pg, headroom
// bytes of it reserved.
// With dev_at, the head's device is read from there (once the head is
// taken: nothing is kept across that call for it).
// Always inline: with the head cache's pop written out in it, it was left
// out of line, one more call for every received frame.
// in_poll: the caller is a NAPI poll (head_cache_take_in_poll).
[[gnu::always_inline]] inline skbuff *build_skb_in_run(void *data, unsigned int frag_size, const page *pg,
						       unsigned int headroom = 0, net_device *const *dev_at = nullptr,
						       bool in_poll = false)
{
	skbuff *skb = in_poll ? head_cache_take_in_poll() : head_cache_take_in_softirq(preempt_count());
	if (!skb)
		skb = skb_head_alloc(GFP_ATOMIC);
	if (!skb)
		return nullptr;
	// Read before the head is written: neither can be the head, whose
	// cleared words then take the flags and the device at once.
	bool reserve = page_from_reserve(pg);
	net_device *dev = dev_at ? *dev_at : nullptr;
	skb_head_fields_setup(skb, static_cast<u8 *>(data), frag_size - SKB_SHINFO_SIZE, frag_size + SKB_HEAD_SIZE,
			      headroom);
	// The device before the branch: in the clearing's block the compiler
	// drops the clearing of its word.
	skb->dev = dev;
	skb->head_in_page = 1;
	if (unlikely(reserve))
		skb->from_reserve = 1;
	skb_shinfo_init(skb);
	return skb;
}

}  // namespace

skbuff *build_skb(void *data, unsigned int frag_size)
{
	if (frag_size)
		return build_skb_in_run(data, frag_size, head_page_of(data));
	unsigned int size = static_cast<unsigned int>(ksize(data)) - SKB_SHINFO_SIZE;
	auto *skb = skb_head_alloc(GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_head_setup(skb, static_cast<u8 *>(data), size, size + SKB_HEAD_SIZE + SKB_SHINFO_SIZE);
	return skb;
}

skbuff *build_skb_external(void *data, unsigned int area_size)
{
	unsigned int size = area_size - SKB_SHINFO_SIZE;
	auto *skb = skb_head_alloc(GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_head_setup(skb, static_cast<u8 *>(data), size, size + SKB_HEAD_SIZE + SKB_SHINFO_SIZE);
	return skb;
}

namespace {

// The piece's run in *run as well, from the register that holds it: a
// caller reading cache->pg again after the piece's stores loads it anew.
[[gnu::always_inline]] inline void *skb_page_frag_alloc_run(skbuff_frag_cache *cache, unsigned int fragsz, gfp_t gfp,
							     page **run)
{
	page *pg = cache->pg;
	int offset;
	if (unlikely(!pg)) {
	refill:
		pg = frag_cache_refill(cache, gfp);
		if (!pg)
			return nullptr;
		// The cache holds size references at once and hands them out
		// one per piece, touching the page's count only per run.
		rmw_add_fetch(&pg->_count, cache->size - 1, __ATOMIC_RELAXED);
		cache->bias = cache->size;
		cache->offset = cache->size;
	}
	offset = static_cast<int>(cache->offset) - static_cast<int>(fragsz);
	if (unlikely(offset < 0)) {
		// The run is used up: reuse it at once when every piece came
		// back, else leave it to the pieces still out.
		if (rmw_sub_fetch(&pg->_count, static_cast<int>(cache->bias), __ATOMIC_RELAXED) != 0)
			goto refill;
		__atomic_store_n(&pg->_count, static_cast<int>(cache->size), __ATOMIC_RELAXED);
		cache->bias = cache->size;
		offset = static_cast<int>(cache->size) - static_cast<int>(fragsz);
	}
	cache->bias--;
	cache->offset = static_cast<u16>(offset);
	*run = pg;
	return static_cast<u8 *>(page_address(pg)) + offset;
}

}  // namespace

void *skb_page_frag_alloc(skbuff_frag_cache *cache, unsigned int fragsz, gfp_t gfp)
{
	page *run;
	return skb_page_frag_alloc_run(cache, fragsz, gfp, &run);
}

namespace {

gfp_t rx_frag_gfp(gfp_t gfp)
{
	if (sk_memalloc_socks())
		gfp |= GFP_USE_RESERVES;
	return gfp;
}

// A receive buffer of len bytes, the first headroom of them reserved.
[[gnu::always_inline]] skbuff *skb_alloc_rx(unsigned int len, gfp_t gfp, int flags, unsigned int headroom,
					    net_device *const *dev_at)
{
	unsigned int piece = skb_round16(len) + SKB_SHINFO_SIZE;
	if (piece > PAGE_SIZE || (gfp & (GFP_MAY_SLEEP | GFP_ZONE_DMA))) {
		skbuff *skb = __alloc_skb(len, gfp, ALLOC_RECEIVE, -1);
		if (skb) {
			skb_reserve(skb, static_cast<int>(headroom));
			skb->dev = *dev_at;
		}
		return skb;
	}
	gfp = rx_frag_gfp(gfp);
	void *data;
	// The run the piece comes from, as the cache holds it: no lookup of
	// the piece's page.
	page *run;
	if (flags & ALLOC_NAPI) {
		data = skb_page_frag_alloc_run(&napi_frag_cache, piece, gfp, &run);
	} else {
		unsigned long irq = arch_local_irq_save();
		data = skb_page_frag_alloc_run(&netdev_frag_cache, piece, gfp, &run);
		arch_local_irq_restore(irq);
	}
	if (unlikely(!data))
		return nullptr;
	skbuff *skb = build_skb_in_run(data, piece, run, headroom, dev_at, flags & ALLOC_NAPI);
	if (unlikely(!skb)) {
		skb_free_page_piece(data);
		return nullptr;
	}
	return skb;
}

}  // namespace

skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp)
{
	return skb_alloc_rx(len + NET_SKB_PAD, gfp, 0, NET_SKB_PAD, &dev);
}

skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned int length, gfp_t gfp)
{
	skbuff *skb = __netdev_alloc_skb(dev, length + NET_IP_ALIGN, gfp);
	if (likely(skb))
		skb_reserve(skb, NET_IP_ALIGN);
	return skb;
}

[[gnu::always_inline]] skbuff *__napi_alloc_skb(napi_context *napi, unsigned int len, gfp_t gfp)
{
	return skb_alloc_rx(len + NET_SKB_PAD + NET_IP_ALIGN, gfp, ALLOC_NAPI, NET_SKB_PAD + NET_IP_ALIGN, &napi->dev);
}

void *netdev_alloc_frag(unsigned int fragsz)
{
	unsigned long irq = arch_local_irq_save();
	void *data = skb_page_frag_alloc(&netdev_frag_cache, fragsz, rx_frag_gfp(GFP_ATOMIC | GFP_COLD));
	arch_local_irq_restore(irq);
	return data;
}

void *napi_alloc_frag(unsigned int fragsz)
{
	return skb_page_frag_alloc(&napi_frag_cache, fragsz, rx_frag_gfp(GFP_ATOMIC | GFP_COLD));
}

namespace {

// The pages of data_len bytes (npages of them) as the fragments of skb.
// Out of line: a linear buffer, the usual one, keeps no registers for the
// loop. False when a page cannot be had (skb is freed then).
[[gnu::noinline]] bool skb_fill_pages(skbuff *skb, unsigned long data_len, unsigned long npages, int max_page_order,
				      gfp_t gfp)
{
	for (unsigned int i = 0; npages > 0; i++) {
		int order = max_page_order;
		page *pg = nullptr;
		while (order) {
			if (npages >= 1UL << order) {
				pg = alloc_pages((gfp & ~GFP_MAY_SLEEP) | GFP_COMPOUND | GFP_NO_WARN | GFP_NO_RETRY,
						 static_cast<unsigned int>(order));
				if (pg)
					break;
				// One failed high-order attempt is enough.
				order = 1;
				max_page_order = 0;
			}
			order--;
		}
		if (!pg) {
			pg = alloc_page(gfp);
			if (!pg) {
				kfree_skb(skb);
				return false;
			}
		}
		unsigned long chunk = data_len < (PAGE_SIZE << order) ? data_len : (PAGE_SIZE << order);
		skb_fill_page_desc(skb, i, pg, 0, static_cast<unsigned int>(chunk));
		data_len -= chunk;
		npages -= 1UL << order;
	}
	return true;
}

}  // namespace

skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order, int *errcode,
			     gfp_t gfp)
{
	unsigned long npages = (data_len + (PAGE_SIZE - 1)) >> PAGE_SHIFT;
	*errcode = -EMSGSIZE;
	if (npages > MAX_SKB_FRAGS)
		return nullptr;
	gfp_t gfp_head = gfp;
	if (gfp_head & GFP_MAY_SLEEP)
		gfp_head |= GFP_RETRY_HARD;
	*errcode = -ENOBUFS;
	skbuff *skb = alloc_skb(static_cast<unsigned int>(header_len), gfp_head);
	if (!skb)
		return nullptr;
	skb->true_size += static_cast<u32>(npages << PAGE_SHIFT);
	if (npages && !skb_fill_pages(skb, data_len, npages, max_page_order, gfp))
		return nullptr;
	return skb;
}

// ---- Release ---------------------------------------------------------------------------------

void skb_dst_drop(skbuff *skb)
{
	if (skb->route_ref) {
		if (!(skb->route_ref & 1))
			dst_release(skb_dst(skb));
		skb->route_ref = 0;
	}
}

void skb_dst_force(skbuff *skb)
{
	if (skb_dst_is_noref(skb)) {
		skb->route_ref &= ~1UL;
		dst_clone(skb_dst(skb));
	}
}

void skb_release_head_state(skbuff *skb)
{
	skb_dst_drop(skb);
	if (skb->destructor)
		skb->destructor(skb);
}

namespace {

// Whether the trailer's first two bytes show fragments or a zerocopy
// completion: one halfword load and one test for frag_count and the
// zerocopy bit of tx_flags together.
inline bool skb_shinfo_holds_frags_or_zerocopy(const skbuff_shared_info *sh)
{
	struct first_bytes {
		u8 frag_count, tx_flags;
	};
	static_assert(__builtin_offsetof(skbuff_shared_info, frag_count) == 0 &&
		      __builtin_offsetof(skbuff_shared_info, tx_flags) == 1);
	constexpr u16 mask = __builtin_bit_cast(u16, (first_bytes{0xFF, SKBTX_DEV_ZEROCOPY}));
	u16 word;
	__builtin_memcpy(&word, sh, sizeof(word));
	return word & mask;
}

// What a data area holds besides its linear part: page fragments, a user's
// zerocopy pages, a fragment list. Out of line: the release of a linear
// area keeps no registers for it.
[[gnu::noinline]] void skb_release_attached(skbuff_shared_info *sh)
{
	for (unsigned int i = 0; i < sh->frag_count; i++)
		skb_frag_unref(&sh->frags[i]);
	if (sh->tx_flags & SKBTX_DEV_ZEROCOPY) {
		auto *rec = static_cast<skb_zerocopy_record *>(sh->zerocopy_info);
		rec->callback(rec, true);
	}
	if (sh->frag_list)
		kfree_skb_list(sh->frag_list);
}

}  // namespace

[[gnu::always_inline]] void skb_release_data(skbuff *skb)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	// Taken before the count's step, which the compiler takes for a store
	// that may reach the head's bytes: after it, both were read again.
	u8 *head = skb->head;
	bool in_page = skb->head_in_page;
	if (skb->cloned) {
		// The last head on the area finds the count it would take off:
		// no other head can count then, and no atomic step is needed.
		int ours = skb->payload_only ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
		if (atomic_read(&sh->data_refs) != ours && atomic_sub_return(ours, &sh->data_refs))
			return;
	}
	if (unlikely(skb_shinfo_holds_frags_or_zerocopy(sh) || sh->frag_list)) {
		skb_release_attached(sh);
		skb_free_head(skb);
		return;
	}
	skb_free_head_at(head, in_page);
}

namespace {

// skb_head_free's common case in place: a softirq's release (no hard
// interrupt under way) to a cache with room. Everything else is the call.
inline void skb_head_free_softirq(skbuff *skb)
{
	s32 pc = preempt_count();
	if (likely((pc & SOFTIRQ_MASK) && !(pc & (HARDIRQ_MASK | NMI_MASK)) && head_cache_push(skb)))
		return;
	skb_head_free(skb);
}

}  // namespace

// The fast-clone state as it lies in the flags byte, bits 2-3 (1 the
// first head of a pair, 2 its companion), tested in place: the field
// shifted out and compared, as a switch on it was, took two instructions
// more, and the commonest state, a plain head, came after both compares.
constexpr size_t SKB_FLAGS_BYTE = __builtin_offsetof(skbuff, queue_index) + sizeof(u16);
constexpr u8 SKB_FCLONE_BITS = 3 << 2, SKB_FCLONE_ORIG_BITS = SKB_FCLONE_ORIG << 2;

void kfree_skbmem(skbuff *skb)
{
	u8 pair_bits = reinterpret_cast<const u8 *>(skb)[SKB_FLAGS_BYTE] & SKB_FCLONE_BITS;
	if (!pair_bits) {
		skb_head_free_softirq(skb);
		return;
	}
	skbuff_fclone_pair *fc;
	if (pair_bits == SKB_FCLONE_ORIG_BITS) {
		fc = fclone_pair_of_orig(skb);
		// Alone in its pair: no one else can be counting.
		if (atomic_read(&fc->live_heads) != 1 && !atomic_dec_and_test(&fc->live_heads))
			return;
	} else {
		fc = fclone_pair_of_clone(skb);
		if (!atomic_dec_and_test(&fc->live_heads))
			return;
	}
	// Back to its cache, the cache's free written out here as the data
	// area's release is: no call, and neither the test of the pointer nor
	// the look at the page's slab mark and owner that kfree takes.
	kmem_cache_free_inline(skbuff_fclone_cache, fc);
}

void __kfree_skb(skbuff *skb)
{
	skb_release_head_state(skb);
	if (likely(skb->head))
		skb_release_data(skb);
	kfree_skbmem(skb);
}

namespace {

// The last holder sees a count of 1 and needs no atomic step.
inline bool skb_unref(skbuff *skb)
{
	if (likely(atomic_read(&skb->ref_count) == 1))
		return true;
	return atomic_dec_and_test(&skb->ref_count);
}

}  // namespace

// Out of line: inlined at its few hundred callers (its release inlined in
// turn), it put the release's register saves on their fast paths, the
// dequeue of fq_codel among them.
[[gnu::noinline]] void kfree_skb(skbuff *skb)
{
	if (unlikely(!skb))
		return;
	if (skb_unref(skb))
		__kfree_skb(skb);
}

void consume_skb(skbuff *skb)
{
	if (unlikely(!skb))
		return;
	if (skb_unref(skb))
		__kfree_skb(skb);
}

void kfree_skb_list(skbuff *segs)
{
	while (segs) {
		skbuff *next = segs->next;
		kfree_skb(segs);
		segs = next;
	}
}

namespace {

// Out of line: inlined, its two calls kept a register saved across them
// on the release of every buffer whose area was not stolen.
[[gnu::noinline]] void kfree_skb_head_only(skbuff *skb)
{
	skb_release_head_state(skb);
	skb_head_free(skb);
}

}  // namespace

void kfree_skb_partial(skbuff *skb, bool head_stolen)
{
	if (head_stolen)
		kfree_skb_head_only(skb);
	else
		__kfree_skb(skb);
}

void skb_tx_error(skbuff *skb)
{
	skbuff_shared_info *sh = skb_shinfo(skb);
	if (sh->tx_flags & SKBTX_DEV_ZEROCOPY) {
		auto *rec = static_cast<skb_zerocopy_record *>(sh->zerocopy_info);
		rec->callback(rec, false);
		sh->tx_flags &= ~SKBTX_DEV_ZEROCOPY;
	}
}

// ---- Queues ----------------------------------------------------------------------------------

void skb_queue_head(skbuff_queue_head *list, skbuff *skb)
{
	unsigned long flags = arch_local_irq_save();
	__skb_queue_head(list, skb);
	arch_local_irq_restore(flags);
}

void skb_queue_tail(skbuff_queue_head *list, skbuff *skb)
{
	unsigned long flags = arch_local_irq_save();
	__skb_queue_tail(list, skb);
	arch_local_irq_restore(flags);
}

skbuff *skb_dequeue(skbuff_queue_head *list)
{
	unsigned long flags = arch_local_irq_save();
	skbuff *skb = __skb_dequeue(list);
	arch_local_irq_restore(flags);
	return skb;
}

skbuff *skb_dequeue_tail(skbuff_queue_head *list)
{
	unsigned long flags = arch_local_irq_save();
	skbuff *skb = __skb_dequeue_tail(list);
	arch_local_irq_restore(flags);
	return skb;
}

void skb_unlink(skbuff *skb, skbuff_queue_head *list)
{
	unsigned long flags = arch_local_irq_save();
	__skb_unlink(skb, list);
	arch_local_irq_restore(flags);
}

void skb_append(skbuff *old, skbuff *node, skbuff_queue_head *list)
{
	unsigned long flags = arch_local_irq_save();
	__skb_queue_after(list, old, node);
	arch_local_irq_restore(flags);
}

void skb_insert(skbuff *old, skbuff *node, skbuff_queue_head *list)
{
	unsigned long flags = arch_local_irq_save();
	__skb_queue_before(list, old, node);
	arch_local_irq_restore(flags);
}

void skb_queue_purge(skbuff_queue_head *list)
{
	skbuff *skb;
	while ((skb = skb_dequeue(list)))
		kfree_skb(skb);
}

// ---- The error queue -------------------------------------------------------------------------

namespace {

void sock_rmem_free(skbuff *skb)
{
	atomic_sub(static_cast<int>(skb->true_size), &skb->owner_sock->backlog.rcv_charged);
}

}  // namespace

int sock_queue_err_skb(sock *sk, skbuff *skb)
{
	if (static_cast<unsigned int>(atomic_read(&sk->backlog.rcv_charged)) + skb->true_size >=
	    static_cast<unsigned int>(sk->rcv_limit))
		return -ENOMEM;
	skb_orphan(skb);
	skb->owner_sock = sk;
	skb->destructor = sock_rmem_free;
	atomic_add(static_cast<int>(skb->true_size), &sk->backlog.rcv_charged);
	// The report may outlive the caller's borrowed route.
	skb_dst_force(skb);
	skb_queue_tail(&sk->error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->on_data_ready(sk);
	return 0;
}

skbuff *sock_dequeue_err_skb(sock *sk)
{
	skbuff_queue_head *q = &sk->error_queue;
	int err = 0;
	unsigned long flags = arch_local_irq_save();
	skbuff *skb = __skb_dequeue(q);
	skbuff *next = skb ? skb_peek(q) : nullptr;
	if (next)
		err = static_cast<int>(SKB_EXT_ERR(next)->ee.ee_errno);
	arch_local_irq_restore(flags);
	sk->pending_error = err;
	if (err)
		sk->on_error_report(sk);
	return skb;
}

}  // namespace quarn
