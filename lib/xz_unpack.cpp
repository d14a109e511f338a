// The XZ decoder over liblzma's stream decoder, and the boot-time wrapper
// that drives it over whole buffers or through fill and flush callbacks
// with bounded buffers, turning its result into one message.
#if __has_include(<lzma.h>)  // the set-up unpacks liblzma's sources
#include <lzma.h>

#include "decompress.h"
#include "slab.h"
#include "xz.h"

namespace quarn {

struct xz_dec {
	lzma_stream strm;
	xz_mode mode;
	u64 memlimit;
};

namespace {

constexpr size_t XZ_IOBUF_SIZE = 4096;
// Larger blocks (the dictionary) are taken physically contiguous when the
// page allocator has such a run at once: the decoder reads and writes the
// dictionary all over, and in directly mapped memory that costs no TLB
// refills. They need not be contiguous, so without such a run they come
// from vmalloc.
constexpr size_t XZ_KMALLOC_MAX = 4 * 4096;
// Room for the decoder's own state beside a bounded dictionary.
constexpr u64 XZ_STATE_ALLOWANCE = 64 * 1024;

void *xz_alloc(void *, size_t nmemb, size_t size)
{
	if (size && nmemb > static_cast<size_t>(-1) / size)
		return nullptr;
	size_t n = nmemb * size;
	if (n <= XZ_KMALLOC_MAX)
		return kmalloc(n, GFP_KERNEL);
	if (void *block = kmalloc(n, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY))
		return block;
	return vmalloc(n);
}

void xz_free(void *, void *ptr) { kvfree(ptr); }

const lzma_allocator xz_allocator = {xz_alloc, xz_free, nullptr};

xz_ret xz_result(lzma_ret r)
{
	switch (r) {
	case LZMA_OK:
		return XZ_OK;
	case LZMA_STREAM_END:
		return XZ_STREAM_END;
	case LZMA_UNSUPPORTED_CHECK:
		return XZ_UNSUPPORTED_CHECK;
	case LZMA_MEM_ERROR:
		return XZ_MEM_ERROR;
	case LZMA_MEMLIMIT_ERROR:
		return XZ_MEMLIMIT_ERROR;
	case LZMA_FORMAT_ERROR:
		return XZ_FORMAT_ERROR;
	case LZMA_OPTIONS_ERROR:
		return XZ_OPTIONS_ERROR;
	case LZMA_DATA_ERROR:
		return XZ_DATA_ERROR;
	case LZMA_BUF_ERROR:
		return XZ_BUF_ERROR;
	default:
		return XZ_PROG_ERROR;
	}
}

bool xz_dec_start(xz_dec *s)
{
	s->strm.allocator = &xz_allocator;
	return lzma_stream_decoder(&s->strm, s->memlimit, 0) == LZMA_OK;
}

}  // namespace

xz_dec *xz_dec_init(xz_mode mode, u32 dict_max)
{
	auto *s = static_cast<xz_dec *>(kzalloc(sizeof(xz_dec), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->strm = LZMA_STREAM_INIT;
	s->mode = mode;
	s->memlimit = (mode == XZ_SINGLE || dict_max == 0xFFFFFFFF)
			      ? UINT64_MAX
			      : static_cast<u64>(dict_max) + XZ_STATE_ALLOWANCE;
	if (!xz_dec_start(s)) {
		xz_dec_end(s);
		return nullptr;
	}
	return s;
}

xz_ret xz_dec_run(xz_dec *s, xz_buf *b)
{
	lzma_ret r;
	do {
		s->strm.next_in = b->in + b->in_pos;
		s->strm.avail_in = b->in_size - b->in_pos;
		s->strm.next_out = b->out + b->out_pos;
		s->strm.avail_out = b->out_size - b->out_pos;
		r = lzma_code(&s->strm, s->mode == XZ_SINGLE ? LZMA_FINISH : LZMA_RUN);
		b->in_pos = b->in_size - s->strm.avail_in;
		b->out_pos = b->out_size - s->strm.avail_out;
		// One call does it all in single-call mode: a stream that is not
		// complete then ends in an error, not in a request for more.
	} while (s->mode == XZ_SINGLE && r == LZMA_OK);
	return xz_result(r);
}

void xz_dec_reset(xz_dec *s) { xz_dec_start(s); }

void xz_dec_end(xz_dec *s)
{
	if (!s)
		return;
	lzma_end(&s->strm);
	kfree(s);
}

int xz_unpack(u8 *in, long in_size, long (*fill)(void *buf, unsigned long size),
	      long (*flush)(void *buf, unsigned long size), u8 *out, long *in_used,
	      void (*error)(const char *text))
{
	xz_buf b;
	xz_dec *s;
	xz_ret ret;
	bool must_free_in = false;

	if (in_used)
		*in_used = 0;
	if (!fill && !flush)
		s = xz_dec_init(XZ_SINGLE, 0);
	else
		s = xz_dec_init(XZ_DYNALLOC, 0xFFFFFFFF);
	if (!s)
		goto error_alloc_state;

	if (flush) {
		b.out = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!b.out)
			goto error_alloc_out;
		b.out_size = XZ_IOBUF_SIZE;
	} else {
		// The caller's buffer holds the whole output.
		b.out = out;
		b.out_size = static_cast<size_t>(-1) - reinterpret_cast<uintptr_t>(out);
	}
	if (!in) {
		in = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!in)
			goto error_alloc_in;
		must_free_in = true;
	}
	b.in = in;
	b.in_pos = 0;
	b.in_size = static_cast<size_t>(in_size);
	b.out_pos = 0;

	if (!fill && !flush) {
		ret = xz_dec_run(s, &b);
	} else {
		do {
			if (b.in_pos == b.in_size && fill) {
				if (in_used)
					*in_used += static_cast<long>(b.in_pos);
				b.in_pos = 0;
				in_size = fill(in, XZ_IOBUF_SIZE);
				if (in_size < 0) {
					ret = XZ_BUF_ERROR;
					break;
				}
				b.in_size = static_cast<size_t>(in_size);
			}
			ret = xz_dec_run(s, &b);
			if (flush && (b.out_pos == b.out_size || (ret != XZ_OK && b.out_pos > 0))) {
				// A flush that does not take everything loses data.
				if (flush(b.out, b.out_pos) != static_cast<long>(b.out_pos))
					ret = XZ_BUF_ERROR;
				b.out_pos = 0;
			}
		} while (ret == XZ_OK);
	}
	if (must_free_in)
		kfree(in);
	if (flush)
		kfree(b.out);

	if (in_used)
		*in_used += static_cast<long>(b.in_pos);
	xz_dec_end(s);

	switch (ret) {
	case XZ_STREAM_END:
		return 0;
	case XZ_MEM_ERROR:
		error("XZ decompressor ran out of memory");
		break;
	case XZ_FORMAT_ERROR:
		error("Input is not in the XZ format (wrong magic bytes)");
		break;
	case XZ_OPTIONS_ERROR:
		error("Input was encoded with settings that are not supported by this XZ decoder");
		break;
	case XZ_DATA_ERROR:
	case XZ_BUF_ERROR:
		error("XZ-compressed data is corrupt");
		break;
	default:
		error("Bug in the XZ decompressor");
		break;
	}
	return -1;

error_alloc_in:
	if (flush)
		kfree(b.out);
error_alloc_out:
	xz_dec_end(s);
error_alloc_state:
	error("XZ decompressor ran out of memory");
	return -1;
}

}  // namespace quarn

#endif  // __has_include(<lzma.h>)
