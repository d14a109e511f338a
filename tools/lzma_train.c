// lzma_train ARCHIVE: decodes an xz archive with liblzma as the kernel's
// XZ wrapper drives it (the whole input at once, 4096 bytes of output a
// call), for the profile that the kernel's liblzma is compiled with
// (cmake/lzma.cmake). Exits 0 when the stream ends cleanly.
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void *train_alloc(void *opaque, size_t nmemb, size_t size)
{
	(void)opaque;
	return calloc(nmemb, size);
}

static void train_free(void *opaque, void *ptr)
{
	(void)opaque;
	free(ptr);
}

int main(int argc, char **argv)
{
	static const lzma_allocator allocator = {train_alloc, train_free, NULL};
	static unsigned char out[4096];
	static const char usage[] =
		"usage: lzma_train ARCHIVE\n"
		"  decodes the xz ARCHIVE with liblzma as the kernel's XZ wrapper drives it,\n"
		"  for the profile the kernel's liblzma is compiled with; exits 0 when the\n"
		"  stream ends cleanly\n";
	if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		fputs(usage, stdout);
		return 0;
	}
	if (argc != 2) {
		fputs(usage, stderr);
		return 2;
	}
	FILE *f = fopen(argv[1], "rb");
	if (!f) {
		perror(argv[1]);
		return 1;
	}
	size_t size = 0, cap = 1 << 20, n;
	unsigned char *in = malloc(cap);
	while (in && (n = fread(in + size, 1, cap - size, f)) > 0)
		if ((size += n) == cap)
			in = realloc(in, cap *= 2);
	fclose(f);
	if (!in)
		return 1;
	lzma_stream strm = LZMA_STREAM_INIT;
	strm.allocator = &allocator;
	if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK)
		return 1;
	strm.next_in = in;
	strm.avail_in = size;
	lzma_ret ret;
	do {
		strm.next_out = out;
		strm.avail_out = sizeof out;
		ret = lzma_code(&strm, LZMA_RUN);
	} while (ret == LZMA_OK);
	lzma_end(&strm);
	free(in);
	if (ret != LZMA_STREAM_END) {
		fprintf(stderr, "lzma_train: %s: liblzma result %d\n", argv[1], (int)ret);
		return 1;
	}
	return 0;
}
