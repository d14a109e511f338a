// Ring buffers of fixed-size elements, and record rings whose records
// carry a 1- or 2-byte little-endian length header. A header byte lives
// at its own masked index, so a header may wrap.
#include "kfifo.h"

#include "errno.h"
#include "page.h"
#include "slab.h"

namespace quarn {

namespace {

// Data first, index after: on one processor ordering the compiler is all
// a reader in an interrupt handler needs.
void fifo_barrier() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

unsigned int min_u(unsigned int a, unsigned int b) { return a < b ? a : b; }

// Gives the next power of two: for 5, clz(4) is 29, so the result is 1 << 3 = 8. An exact power
// stays, as 8 gives clz(7) = 29 and again 8.
unsigned int round_up_pow2(unsigned int n)
{
	// __builtin_clz(0) is undefined, so n of 1 must not reach the shift below.
	if (n <= 1)
		return n;
	// No larger power of two fits 32 bits. The 0 makes __kfifo_alloc fail its count < 2 test.
	if (n > 0x80000000u)
		return 0;
	return 1u << (32 - __builtin_clz(n - 1));
}

// For 100, clz is 25 and the result is 1 << 6 = 64. Zero is kept apart because __builtin_clz(0) is
// undefined.
unsigned int round_down_pow2(unsigned int n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

unsigned char *bytes(const kfifo_header *fifo) { return static_cast<unsigned char *>(fifo->data); }

// n elements from index, in bytes: the piece up to the end of the
// storage, then the rest from its start.
struct ring_span {
	unsigned int off;    // byte offset of the first piece
	unsigned int first;  // bytes in the first piece
	unsigned int total;  // bytes in both pieces
};

// The index runs freely and the mask turns it into a slot. With mask 7, 4-byte elements, n 3 and
// index 14, the slot is 6: off is 24 of 32 bytes, first is 8 and total is 12, so 4 bytes go on at
// the start. n must not exceed the ring's element count.
ring_span kfifo_span(const kfifo_header *fifo, unsigned int n, unsigned int index)
{
	unsigned int size = fifo->mask + 1, esize = fifo->elem_size, off = index & fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		n *= esize;
	}
	return ring_span{off, min_u(n, size - off), n};
}

}  // namespace

// Stores the data without moving in. The caller has already clipped n to the free room and
// advances the index afterwards.
void kfifo_copy_in_at(kfifo_header *fifo, const void *src, unsigned int n, unsigned int index)
{
	ring_span span = kfifo_span(fifo, n, index);
	unsigned int off = span.off, l = span.first;
	n = span.total;
	__builtin_memcpy(bytes(fifo) + off, src, l);
	// Without a wrap l equals n, and this copies zero bytes.
	__builtin_memcpy(bytes(fifo), static_cast<const unsigned char *>(src) + l, n - l);
	// Keeps the compiler from moving the data stores past the caller's update of in, which is what
	// shows the elements to a reader.
	fifo_barrier();
}

void kfifo_copy_out_at(kfifo_header *fifo, void *dst, unsigned int n, unsigned int index)
{
	ring_span span = kfifo_span(fifo, n, index);
	unsigned int off = span.off, l = span.first;
	n = span.total;
	__builtin_memcpy(dst, bytes(fifo) + off, l);
	__builtin_memcpy(static_cast<unsigned char *>(dst) + l, bytes(fifo), n - l);
	// The data must be read before the caller advances out, as that hands the slots back to the
	// writer.
	fifo_barrier();
}

namespace {

// Rounds up so that an element copied in part counts as not copied.
unsigned int div_round_up(unsigned int n, unsigned int d) { return (n + d - 1) / d; }

}  // namespace

// Both return the elements not copied; *copied is the bytes that were.
unsigned int kfifo_copy_in_from_user(kfifo_header *fifo, user_ptr<const void> from, unsigned int n,
				     unsigned int index, unsigned int *copied)
{
	unsigned int esize = fifo->elem_size;
	ring_span span = kfifo_span(fifo, n, index);
	unsigned int off = span.off, l = span.first;
	n = span.total;
	unsigned int left = static_cast<unsigned int>(copy_from_user(bytes(fifo) + off, from, l));
	if (left) {
		// A fault in the first piece means the second was not tried, so its bytes count as left
		// too. With 4-byte elements, n 12, l 8 and 3 bytes left, 3 + 4 = 7 bytes make 2 elements
		// left and *copied 4.
		left = div_round_up(left + n - l, esize);
	} else {
		left = static_cast<unsigned int>(copy_from_user(bytes(fifo), from + l, n - l));
		if (left)
			left = div_round_up(left, esize);
	}
	fifo_barrier();
	*copied = n - left * esize;
	return left;
}

unsigned int kfifo_copy_out_to_user(kfifo_header *fifo, user_ptr<void> to, unsigned int n, unsigned int index,
				    unsigned int *copied)
{
	unsigned int esize = fifo->elem_size;
	ring_span span = kfifo_span(fifo, n, index);
	unsigned int off = span.off, l = span.first;
	n = span.total;
	unsigned int left = static_cast<unsigned int>(copy_to_user(to, bytes(fifo) + off, l));
	if (left) {
		// As on the way in, the untried second piece is added before rounding up to elements.
		left = div_round_up(left + n - l, esize);
	} else {
		left = static_cast<unsigned int>(copy_to_user(to + l, bytes(fifo), n - l));
		if (left)
			left = div_round_up(left, esize);
	}
	fifo_barrier();
	*copied = n - left * esize;
	return left;
}

// Reads at out without asking whether a record is there, so the ring must not be empty. Bytes
// 0x34, 0x12 in a 2-byte header give 0x1234. The index serves directly as a byte offset, which
// fits rings of 1-byte elements.
unsigned int kfifo_peek_record_len(const kfifo_header *fifo, size_t recsize)
{
	unsigned int mask = fifo->mask;
	unsigned int len = bytes(fifo)[fifo->out & mask];
	if (recsize > 1)
		len |= static_cast<unsigned int>(bytes(fifo)[(fifo->out + 1) & mask]) << 8;
	return len;
}

// Writes the header at in but leaves in alone, so a reader does not see it yet. len must already
// be clipped by __kfifo_max_r, or its high bits are lost.
void kfifo_poke_record_len(kfifo_header *fifo, unsigned int len, size_t recsize)
{
	unsigned int mask = fifo->mask;
	bytes(fifo)[fifo->in & mask] = static_cast<unsigned char>(len);
	if (recsize > 1)
		bytes(fifo)[(fifo->in + 1) & mask] = static_cast<unsigned char>(len >> 8);
}

// Describes bytes of buf in entries, one per physically contiguous run.
int kfifo_sg_from_buffer(scatterlist_entry *sg, unsigned char *buf, int nents, unsigned int len)
{
	if (!nents || !len)
		return 0;
	int n = 0;
	page *pg = virt_to_page(buf);
	unsigned int off = static_cast<unsigned int>(offset_in_page(buf));
	unsigned int l = 0;

	// Only a buffer that goes on past the current page looks at the next
	// one: a run ending on a page boundary leaves no empty entry behind.
	while (len > l + PAGE_SIZE - off) {
		// l counts from the start of the run's first page, off included. With 4096-byte pages, off
		// 4000 and len 200, the run has 96 bytes on the first page. If the next page is not
		// adjacent, one entry takes those 96 and the last entry the other 104.
		l += PAGE_SIZE;
		buf += PAGE_SIZE;
		page *next = virt_to_page(buf);
		// Pages with consecutive frame numbers join the current run, so one entry can span several
		// pages.
		if (page_to_pfn(pg) + l / PAGE_SIZE != page_to_pfn(next)) {
			sg_set_page(sg, pg, l - off, off);
			sg = sg_next(sg);
			// Out of entries: the n filled so far are returned and cover less than the whole
			// buffer.
			if (++n == nents || !sg)
				return n;
			pg = next;
			len -= l - off;
			l = off = 0;
		}
	}
	sg_set_page(sg, pg, len, off);
	return n + 1;
}

// Describes the ring's two pieces in turn, the second with the entries the first left over.
// Without a wrap the second length is 0 and adds nothing. The indexes do not move here.
unsigned int kfifo_sg_from_ring(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int n,
				unsigned int index)
{
	ring_span span = kfifo_span(fifo, n, index);
	unsigned int off = span.off, l = span.first;
	n = span.total;
	int used = kfifo_sg_from_buffer(sg, bytes(fifo) + off, nents, l);
	used += kfifo_sg_from_buffer(sg + used, bytes(fifo), nents - used, n - l);
	return static_cast<unsigned int>(used);
}

// count is in elements and is rounded up, so a request for 100 gives 128. On failure data is null
// and mask 0.
int __kfifo_alloc(kfifo_header *fifo, unsigned int count, size_t elem_size, gfp_t gfp)
{
	count = round_up_pow2(count);
	fifo->in = 0;
	fifo->out = 0;
	fifo->elem_size = static_cast<unsigned int>(elem_size);
	// Refuses a count of 0 or 1, and also one too large to round up, which arrives here as 0.
	if (count < 2 || !elem_size) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->data = kmalloc_array(count, elem_size, gfp);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = count - 1;
	return 0;
}

// Also fits a header whose allocation failed, since kfree ignores null. The cleared header has no
// storage left to free twice.
void __kfifo_free(kfifo_header *fifo)
{
	kfree(fifo->data);
	*fifo = kfifo_header{};
}

// The element count is rounded down to a power of two, so the ring never
// reaches beyond the caller's buffer.
int __kfifo_init(kfifo_header *fifo, void *buffer, unsigned int size, size_t elem_size)
{
	// A 100-byte buffer of 8-byte elements holds 12, rounded down to 8. The test on elem_size
	// avoids a division by zero.
	unsigned int count = elem_size ? round_down_pow2(size / static_cast<unsigned int>(elem_size)) : 0;
	fifo->in = 0;
	fifo->out = 0;
	fifo->elem_size = static_cast<unsigned int>(elem_size);
	fifo->data = buffer;
	if (count < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = count - 1;
	return 0;
}

// Takes as many elements as fit and returns that number, which may be less than n or 0.
unsigned int __kfifo_in(kfifo_header *fifo, const void *buf, unsigned int n)
{
	n = min_u(n, kfifo_unused(fifo));
	kfifo_copy_in_at(fifo, buf, n, fifo->in);
	// The index is never masked when stored. Its overflow at 2^32 does no harm, because the
	// power-of-two ring size divides 2^32 and the slots carry on in sequence.
	fifo->in += n;
	return n;
}

// Leaves out where it is, so a second call returns the same elements.
unsigned int __kfifo_out_peek(kfifo_header *fifo, void *buf, unsigned int n)
{
	n = min_u(n, kfifo_used(fifo));
	kfifo_copy_out_at(fifo, buf, n, fifo->out);
	return n;
}

unsigned int __kfifo_out(kfifo_header *fifo, void *buf, unsigned int n)
{
	n = __kfifo_out_peek(fifo, buf, n);
	fifo->out += n;
	return n;
}

namespace {

// Whole elements in a user byte count, clipped to what the ring can take
// or give.
unsigned int kfifo_user_count(const kfifo_header *fifo, unsigned long bytes_len, unsigned int avail)
{
	unsigned int n = static_cast<unsigned int>(bytes_len);
	// A trailing part of an element is dropped: 10 bytes of 4-byte elements count as 2.
	if (fifo->elem_size != 1)
		n /= fifo->elem_size;
	return min_u(n, avail);
}

// The index moves only over the elements really copied.
int kfifo_user_advance(unsigned int *index, unsigned int n, unsigned int left)
{
	*index += n - left;
	// A partial copy still gives -EFAULT although the index moved, so the caller learns the
	// progress from *copied.
	return left ? -EFAULT : 0;
}

}  // namespace

int __kfifo_from_user(kfifo_header *fifo, user_ptr<const void> from, unsigned long bytes_len, unsigned int *copied)
{
	unsigned int n = kfifo_user_count(fifo, bytes_len, kfifo_unused(fifo));
	unsigned int left = kfifo_copy_in_from_user(fifo, from, n, fifo->in, copied);
	return kfifo_user_advance(&fifo->in, n, left);
}

int __kfifo_to_user(kfifo_header *fifo, user_ptr<void> to, unsigned long bytes_len, unsigned int *copied)
{
	unsigned int n = kfifo_user_count(fifo, bytes_len, kfifo_used(fifo));
	unsigned int left = kfifo_copy_out_to_user(fifo, to, n, fifo->out, copied);
	return kfifo_user_advance(&fifo->out, n, left);
}

// recsize must be 1 or 2, giving a limit of 255 or 65535. A length of 300 with a 1-byte header
// becomes 255.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1u << (static_cast<unsigned int>(recsize) << 3)) - 1;
	return len > max ? max : len;
}

unsigned int __kfifo_in_r(kfifo_header *fifo, const void *buf, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	// Header and data go in together or not at all. A result of 0 can thus mean no room or an
	// empty record.
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	kfifo_poke_record_len(fifo, len, recsize);
	kfifo_copy_in_at(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
	// One step over header and data, after both are written, so a reader never finds a header
	// without its data.
	fifo->in += len + static_cast<unsigned int>(recsize);
	return len;
}

unsigned int __kfifo_out_peek_r(kfifo_header *fifo, void *buf, unsigned int n, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	unsigned int len = kfifo_peek_record_len(fifo, recsize);
	n = min_u(n, len);
	kfifo_copy_out_at(fifo, buf, n, fifo->out + static_cast<unsigned int>(recsize));
	return n;
}

unsigned int __kfifo_out_r(kfifo_header *fifo, void *buf, unsigned int n, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	unsigned int len = kfifo_peek_record_len(fifo, recsize);
	n = __kfifo_out_peek_r(fifo, buf, n, recsize);
	// A record read into a smaller buffer is consumed whole.
	fifo->out += len + static_cast<unsigned int>(recsize);
	return n;
}

// Does not test for an empty ring. The caller must know that a record is waiting.
unsigned int __kfifo_len_r(kfifo_header *fifo, size_t recsize) { return kfifo_peek_record_len(fifo, recsize); }

void __kfifo_skip_r(kfifo_header *fifo, size_t recsize)
{
	fifo->out += kfifo_peek_record_len(fifo, recsize) + static_cast<unsigned int>(recsize);
}

int __kfifo_from_user_r(kfifo_header *fifo, user_ptr<const void> from, unsigned long len_in, unsigned int *copied,
			size_t recsize)
{
	// The cap comes before the narrowing: 0x100000005 becomes 0xFFFFFFFF and then the record
	// limit, where a plain cast would give 5.
	unsigned int len = __kfifo_max_r(len_in > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<unsigned int>(len_in), recsize);
	if (len + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_record_len(fifo, len, recsize);
	// On a fault in stays put, so the header and any bytes already stored are not part of the ring
	// and the next record overwrites them.
	if (kfifo_copy_in_from_user(fifo, from, len, fifo->in + static_cast<unsigned int>(recsize), copied)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += len + static_cast<unsigned int>(recsize);
	return 0;
}

int __kfifo_to_user_r(kfifo_header *fifo, user_ptr<void> to, unsigned long n_in, unsigned int *copied, size_t recsize)
{
	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	unsigned int len = kfifo_peek_record_len(fifo, recsize);
	unsigned int n = n_in < len ? static_cast<unsigned int>(n_in) : len;
	// On a fault out stays put and the record can be read again. Otherwise it is consumed whole,
	// even if n was smaller.
	if (kfifo_copy_out_to_user(fifo, to, n, fifo->out + static_cast<unsigned int>(recsize), copied)) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += len + static_cast<unsigned int>(recsize);
	return 0;
}

unsigned int __kfifo_dma_in_prepare(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int n)
{
	n = min_u(n, kfifo_unused(fifo));
	return kfifo_sg_from_ring(fifo, sg, nents, n, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int n)
{
	n = min_u(n, kfifo_used(fifo));
	return kfifo_sg_from_ring(fifo, sg, nents, n, fifo->out);
}

// Describes the room behind the header for the device to fill. The header and the move of in wait
// for __kfifo_dma_in_finish_r.
unsigned int __kfifo_dma_in_prepare_r(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int len,
				      size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return kfifo_sg_from_ring(fifo, sg, nents, len, fifo->in + static_cast<unsigned int>(recsize));
}

unsigned int __kfifo_dma_out_prepare_r(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int len,
				       size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_used(fifo))
		return 0;
	return kfifo_sg_from_ring(fifo, sg, nents, len, fifo->out + static_cast<unsigned int>(recsize));
}

void __kfifo_dma_in_finish_r(kfifo_header *fifo, unsigned int len, size_t recsize)
{
	// Clips just as the prepare step does, so the stored length and the index step agree.
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_record_len(fifo, len, recsize);
	fifo->in += len + static_cast<unsigned int>(recsize);
}

void __kfifo_dma_out_finish_r(kfifo_header *fifo, size_t recsize)
{
	fifo->out += kfifo_peek_record_len(fifo, recsize) + static_cast<unsigned int>(recsize);
}

}  // namespace quarn
