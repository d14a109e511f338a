// Lock-free single-reader, single-writer ring buffers of 2^n elements.
// The indices run freely and are reduced by the mask; the writer changes
// only in, the reader only out, each published after the data it covers.
#pragma once

#include "gfp.h"
#include "scatterlist.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct kfifo_header {
	unsigned int in;
	unsigned int out;
	unsigned int mask;
	unsigned int elem_size;
	void *data;
};

inline unsigned int kfifo_used(const kfifo_header *fifo) { return fifo->in - fifo->out; }
inline unsigned int kfifo_unused(const kfifo_header *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

int __kfifo_alloc(kfifo_header *fifo, unsigned int count, size_t elem_size, gfp_t gfp);
void __kfifo_free(kfifo_header *fifo);
int __kfifo_init(kfifo_header *fifo, void *buffer, unsigned int size, size_t elem_size);

unsigned int __kfifo_in(kfifo_header *fifo, const void *buf, unsigned int n);
unsigned int __kfifo_out(kfifo_header *fifo, void *buf, unsigned int n);
unsigned int __kfifo_out_peek(kfifo_header *fifo, void *buf, unsigned int n);
int __kfifo_from_user(kfifo_header *fifo, user_ptr<const void> from, unsigned long bytes, unsigned int *copied);
int __kfifo_to_user(kfifo_header *fifo, user_ptr<void> to, unsigned long bytes, unsigned int *copied);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(kfifo_header *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo_header *fifo, void *buf, unsigned int n, size_t recsize);
unsigned int __kfifo_out_r(kfifo_header *fifo, void *buf, unsigned int n, size_t recsize);
unsigned int __kfifo_len_r(kfifo_header *fifo, size_t recsize);
void __kfifo_skip_r(kfifo_header *fifo, size_t recsize);
int __kfifo_from_user_r(kfifo_header *fifo, user_ptr<const void> from, unsigned long len, unsigned int *copied,
			size_t recsize);
int __kfifo_to_user_r(kfifo_header *fifo, user_ptr<void> to, unsigned long n, unsigned int *copied, size_t recsize);

unsigned int __kfifo_dma_in_prepare(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int n);
unsigned int __kfifo_dma_out_prepare(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int n);
unsigned int __kfifo_dma_in_prepare_r(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int len,
				      size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int len,
				       size_t recsize);
void __kfifo_dma_in_finish_r(kfifo_header *fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(kfifo_header *fifo, size_t recsize);

// Ring copies and record headers behind the FIFO operations; indices are
// free-running and reduced by the mask here.
void kfifo_copy_in_at(kfifo_header *fifo, const void *src, unsigned int n, unsigned int index);
void kfifo_copy_out_at(kfifo_header *fifo, void *dst, unsigned int n, unsigned int index);
unsigned int kfifo_copy_in_from_user(kfifo_header *fifo, user_ptr<const void> from, unsigned int n,
				     unsigned int index, unsigned int *copied);
unsigned int kfifo_copy_out_to_user(kfifo_header *fifo, user_ptr<void> to, unsigned int n, unsigned int index,
				    unsigned int *copied);
unsigned int kfifo_peek_record_len(const kfifo_header *fifo, size_t recsize);
void kfifo_poke_record_len(kfifo_header *fifo, unsigned int len, size_t recsize);
int kfifo_sg_from_buffer(scatterlist_entry *sg, unsigned char *buf, int nents, unsigned int len);
unsigned int kfifo_sg_from_ring(kfifo_header *fifo, scatterlist_entry *sg, int nents, unsigned int n,
				unsigned int index);

}  // namespace quarn
