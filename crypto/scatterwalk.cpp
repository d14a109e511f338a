// Scatter-list walking. Every page has a permanent kernel address on this
// system, so mapping a position is address arithmetic.
#include "crypto/scatterwalk.h"
#include "cacheflush.h"
#include "preempt.h"
#include "string.h"

namespace quarn {

// Page faults stay disabled until scatterwalk_unmap, so the two calls must be paired and the code
// between them must not sleep.
void *scatterwalk_map(scatterwalk_position *walk)
{
	pagefault_disable();
	return static_cast<u8 *>(page_address(scatterwalk_page(walk))) + (walk->offset & (PAGE_SIZE - 1));
}

void scatterwalk_unmap(void *) { pagefault_enable(); }

namespace {

void scatterwalk_page_done(scatterwalk_position *walk, int out, int more)
{
	// With 4096-byte pages, a walk that has just filled page 0 stands at offset 4096; subtracting
	// 1 gives page 0, where 4096 itself would give page 1.
	if (out) {
		// The kernel wrote the page that holds the byte before the
		// position; slab pages need no upkeep.
		page *pg = nth_page(sg_page(walk->sg), (walk->offset - 1) >> PAGE_SHIFT);
		if (!page_flag_test(pg, PG_slab))
			__flush_dcache_page(pg);
	}
	if (more) {
		// Rounds up to the next page start: 100 becomes 4096, and 4096 stays. If that reaches the
		// entry's end, the walk moves to the next entry.
		walk->offset = (walk->offset + PAGE_SIZE - 1) & PAGE_MASK;
		if (walk->offset >= walk->sg->offset + walk->sg->length) {
			scatterlist_entry *next = sg_next(walk->sg);
			// Past the last entry there is nowhere to stand.
			if (next)
				scatterwalk_start(walk, next);
			else
				walk->sg = nullptr;
		}
	}
}

}  // namespace

void scatterwalk_copychunks(void *buf, scatterwalk_position *walk, size_t nbytes, int out)
{
	auto *b = static_cast<u8 *>(buf);

	for (;;) {
		size_t len = scatterwalk_pagelen(walk);
		if (len > nbytes)
			len = nbytes;

		u8 *vaddr = static_cast<u8 *>(scatterwalk_map(walk));
		if (out)
			memcpy(vaddr, b, len);
		else
			memcpy(b, vaddr, len);
		scatterwalk_unmap(vaddr);
		scatterwalk_advance(walk, static_cast<unsigned int>(len));

		// Leaves without finishing the last page; that is the caller's part, through
		// scatterwalk_done.
		if (len == nbytes)
			break;
		b += len;
		nbytes -= len;
		scatterwalk_page_done(walk, out, 1);
		// The list ended before nbytes were copied. The copy stops short without an error, and
		// walk->sg stays null as the sign of it.
		if (!walk->sg)
			break;
	}
}

void scatterwalk_done(scatterwalk_position *walk, int out, int more)
{
	if (!walk->sg)
		return;
	if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more)
		scatterwalk_page_done(walk, out, more);
}

void scatterwalk_map_and_copy(void *buf, scatterlist_entry *sg, unsigned int start, unsigned int nbytes,
			      int out)
{
	scatterwalk_position walk;
	unsigned int before = 0;

	if (!nbytes)
		return;
	for (;;) {
		if (!sg)
			return;
		// before is the number of bytes in the entries already passed. For entries of 16 and 32
		// bytes and start 20, it ends at 16 and the walk begins 4 bytes into the second. A start
		// past the list copies nothing.
		if (start < before + sg->length)
			break;
		before += sg->length;
		sg = sg_next(sg);
	}
	scatterwalk_start(&walk, sg);
	scatterwalk_advance(&walk, start - before);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	if (walk.sg)
		scatterwalk_done(&walk, out, 0);
}

// Counts the entries needed to cover nbytes: with 16 and 32 bytes, 40 gives 2, while 10 (less than
// the first entry) and 50 (more than the list) give -1. sg must not be null.
int scatterwalk_bytes_sglen(scatterlist_entry *sg, int nbytes)
{
	if (nbytes < static_cast<int>(sg->length))
		return -1;

	int sum = 0, n = 0;
	for (; sg; sg = sg_next(sg)) {
		sum += static_cast<int>(sg->length);
		n++;
		if (sum >= nbytes)
			return n;
	}
	return -1;
}

}  // namespace quarn
