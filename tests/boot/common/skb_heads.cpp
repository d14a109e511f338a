// Counts the heads of the two socket-buffer caches as the wrapped slab
// calls hand them out and take them back (skb_heads.h).
#include "skb_heads.h"

#include "skbuff.h"
#include "slab.h"

namespace {

long live_heads;

bool skb_cache(quarn::kmem_cache *c) { return c && (c == quarn::skbuff_head_cache || c == quarn::skbuff_fclone_cache); }

}  // namespace

extern "C" void *__real__ZN5quarn16kmem_cache_allocEPNS_10kmem_cacheEj(quarn::kmem_cache *c, quarn::gfp_t f);
extern "C" void __real__ZN5quarn15kmem_cache_freeEPNS_10kmem_cacheEPv(quarn::kmem_cache *c, void *p);

extern "C" void *__wrap__ZN5quarn16kmem_cache_allocEPNS_10kmem_cacheEj(quarn::kmem_cache *c, quarn::gfp_t f)
{
	void *p = __real__ZN5quarn16kmem_cache_allocEPNS_10kmem_cacheEj(c, f);
	if (p && skb_cache(c))
		live_heads++;
	return p;
}

extern "C" void __wrap__ZN5quarn15kmem_cache_freeEPNS_10kmem_cacheEPv(quarn::kmem_cache *c, void *p)
{
	if (p && skb_cache(c))
		live_heads--;
	__real__ZN5quarn15kmem_cache_freeEPNS_10kmem_cacheEPv(c, p);
}

namespace quarn {

// The heads the free-head cache keeps are free: back to the slab first.
long skb_heads_alive()
{
	skb_head_cache_drain();
	return live_heads;
}

}  // namespace quarn
