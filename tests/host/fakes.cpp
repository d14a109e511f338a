/*
 * Backs allocation, interrupt masking and user copies with ordinary host memory and a few static
 * variables that a test can steer. Allocations pass through one countdown that can make them fail,
 * and their sizes are remembered so that ksize and krealloc can answer. User copies compare the
 * address with one fault range before touching memory. These settings last until changed, so a
 * test that sets a limit or a range has to undo it before the next one.
 */
#include "fakes.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "irqflags.h"
#include "skbuff.h"
#include "slab.h"
#include "uaccess.h"

namespace {

// A half-open range; with both ends 0 no address lies below the end, so nothing faults.
uintptr_t fault_begin, fault_end;
long allocations_left = -1;
bool irqs_off;
std::map<const void *, size_t> &block_sizes()
{
	static std::map<const void *, size_t> sizes;
	return sizes;
}

// Overlap test for half-open ranges. With a fault range from 0x1000 to 0x2000, 16 bytes at 0xff0
// end exactly at 0x1000 and pass, while 17 bytes touch it. A zero length never faults, even inside
// the range.
bool touches_fault(uintptr_t addr, unsigned long n)
{
	return n && addr < fault_end && addr + n > fault_begin;
}

// A negative count is never decremented and so means no limit. From 2, two calls succeed and bring
// it to 0, where it stays, so each later call fails until the count is set again.
bool allocation_allowed()
{
	if (allocations_left < 0)
		return true;
	if (allocations_left == 0)
		return false;
	--allocations_left;
	return true;
}

}  // namespace

namespace fakes {

void set_user_fault_range(uintptr_t begin, uintptr_t end) { fault_begin = begin, fault_end = end; }
void clear_user_fault_range() { fault_begin = fault_end = 0; }
void fail_allocations_after(long n) { allocations_left = n; }
std::string &kernel_log()
{
	static std::string log;
	return log;
}
void clear_kernel_log() { kernel_log().clear(); }

}  // namespace fakes

namespace quarn {

// The socket-buffer code's, for library code that builds buffers: the
// overrun check and the copy out of linear data (no test buffer has
// fragments).
__attribute__((weak)) void skb_over_panic(skbuff *, unsigned int, void *) { std::abort(); }
__attribute__((weak)) void skb_under_panic(skbuff *, unsigned int, void *) { std::abort(); }
__attribute__((weak)) int skb_copy_bits(const skbuff *skb, int offset, void *to, int len)
{
	// Only the linear part can be copied, which is len less nonlinear_len; a request reaching past
	// it fails with -14 before anything is written.
	if (offset < 0 || len < 0 || static_cast<unsigned int>(offset + len) > skb->len - skb->nonlinear_len)
		return -14;
	std::memcpy(to, skb->data + offset, static_cast<size_t>(len));
	return 0;
}

struct kmem_cache {
	size_t size;
	size_t align;
	void (*ctor)(void *);
};

kmem_cache *kmem_cache_create(const char *, size_t size, size_t align, unsigned long, void (*ctor)(void *))
{
	return new kmem_cache{size, align, ctor};
}
void kmem_cache_destroy(kmem_cache *cache) { delete cache; }
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags)
{
	void *p;
	if (cache->align > 16) {
		// Objects whose low address bits their users borrow.
		if (!allocation_allowed())
			return nullptr;
		// aligned_alloc is given a multiple of the alignment: a 40-byte object aligned to 32 takes
		// 64 bytes. These objects are not entered in block_sizes, so ksize reports 0 for them, yet
		// kfree can still release them.
		size_t size = (cache->size + cache->align - 1) / cache->align * cache->align;
		p = std::aligned_alloc(cache->align, size);
		if (flags & __GFP_ZERO)
			std::memset(p, 0, size);
	} else {
		p = __kmalloc(cache->size, flags);
	}
	// The constructor is skipped for zeroed requests, as it would overwrite the zeros the caller
	// asked for.
	if (p && cache->ctor && !(flags & __GFP_ZERO))
		cache->ctor(p);
	return p;
}
void kmem_cache_free(kmem_cache *, void *object) { kfree(object); }

void *__kmalloc(size_t size, gfp_t flags)
{
	if (!allocation_allowed())
		return nullptr;
	// A zero size still allocates one byte, so the caller gets a real pointer and can tell it from
	// failure; the size recorded below remains 0.
	void *p = std::malloc(size ? size : 1);
	if (flags & __GFP_ZERO)
		std::memset(p, 0, size);
	block_sizes()[p] = size;
	return p;
}
void kfree(const void *block)
{
	// Addresses 0 to 16, null included, are not heap blocks and are ignored.
	if (reinterpret_cast<uintptr_t>(block) < 17)
		return;
	block_sizes().erase(block);
	std::free(const_cast<void *>(block));
}
void kfree_inline(const void *block) { kfree(block); }
void *kmem_cache_alloc_inline(kmem_cache *cache, gfp_t flags) { return kmem_cache_alloc(cache, flags); }
void kmem_cache_free_inline(kmem_cache *cache, void *object) { kmem_cache_free(cache, object); }
void kvfree(const void *block) { kfree(block); }
// When the allocation fails, ksize finds no entry for null, so usable becomes 0.
void *kmalloc_sized(size_t size, gfp_t flags, size_t *usable)
{
	void *block = __kmalloc(size, flags);
	*usable = ksize(block);
	return block;
}
size_t ksize(const void *block)
{
	auto it = block_sizes().find(block);
	return it == block_sizes().end() ? 0 : it->second;
}
// Always moves to a new block, even when shrinking, so old pointers into the block become invalid.
// If the allocation fails, the old block is neither freed nor changed and still belongs to the
// caller.
void *krealloc(const void *block, size_t new_size, gfp_t flags)
{
	void *p = __kmalloc(new_size, flags);
	if (p && block) {
		size_t old = ksize(block);
		std::memcpy(p, block, old < new_size ? old : new_size);
		kfree(block);
	}
	return p;
}
char *kstrdup(const char *text, gfp_t flags)
{
	return text ? static_cast<char *>(kmemdup(text, std::strlen(text) + 1, flags)) : nullptr;
}
char *kstrndup(const char *text, size_t max, gfp_t flags)
{
	if (!text)
		return nullptr;
	// Looks at no more than max bytes, so the source needs no terminator within them; the copy
	// always gets one.
	size_t len = strnlen(text, max);
	char *p = static_cast<char *>(__kmalloc(len + 1, flags));
	if (p) {
		std::memcpy(p, text, len);
		p[len] = 0;
	}
	return p;
}
void *kmemdup(const void *src, size_t len, gfp_t flags)
{
	void *p = __kmalloc(len, flags);
	if (p)
		std::memcpy(p, src, len);
	return p;
}
void *vmalloc(unsigned long size) { return __kmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return __kmalloc(size, GFP_KERNEL | __GFP_ZERO); }
void vfree(const void *addr) { kfree(addr); }

// Returns the earlier state so that pairs can nest: the outer save returns 0 and the inner 1, so
// the inner restore leaves interrupts off and the outer one turns them on.
unsigned long arch_local_irq_save()
{
	unsigned long was = irqs_off;
	irqs_off = true;
	return was;
}
void arch_local_irq_restore(unsigned long flags) { irqs_off = flags != 0; }
void arch_local_irq_disable() { irqs_off = true; }
void arch_local_irq_enable() { irqs_off = false; }
bool arch_irqs_disabled() { return irqs_off; }

// All or nothing: if any byte touches the fault range, the full n is returned as not copied and
// the destination is left untouched.
unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
	if (touches_fault(from.addr, n))
		return n;
	std::memcpy(to, reinterpret_cast<const void *>(from.addr), n);
	return 0;
}
unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
	if (touches_fault(to.addr, n))
		return n;
	std::memcpy(reinterpret_cast<void *>(to.addr), from, n);
	return 0;
}
unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
	if (touches_fault(to.addr, n))
		return n;
	std::memset(reinterpret_cast<void *>(to.addr), 0, n);
	return 0;
}
// Checks byte by byte, so a string that ends just before the fault range succeeds. The result
// leaves out the terminator; a result equal to count means none was found and dst is not
// terminated.
long strncpy_from_user(char *dst, user_ptr<const char> src, long count)
{
	const char *s = reinterpret_cast<const char *>(src.addr);
	for (long i = 0; i < count; i++) {
		if (touches_fault(src.addr + i, 1))
			return -14;
		dst[i] = s[i];
		if (!s[i])
			return i;
	}
	return count;
}
// The result includes the terminator, so "abc" gives 4, which leaves 0 free to mean a fault. If
// the first n bytes hold no terminator the result is n + 1.
long strnlen_user(user_ptr<const char> src, long n)
{
	const char *s = reinterpret_cast<const char *>(src.addr);
	for (long i = 0; i < n; i++) {
		if (touches_fault(src.addr + i, 1))
			return 0;
		if (!s[i])
			return i + 1;
	}
	return n + 1;
}

}  // namespace quarn
