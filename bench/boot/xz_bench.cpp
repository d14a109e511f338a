// liblzma's decoding of the boot benchmark's archive, alone: the 1 MiB
// archive xz-compressed as the image's own is (bench/boot/make-archive),
// read from this benchmark's archive and unpacked by the kernel's xz
// wrapper as the boot unpacks one, its output taken by a flush that only
// counts it (where the boot's flush writes files). Interrupts stay off
// while it is counted.
#include "../common/bench_module.h"

#include "decompress.h"
#include "err.h"
#include "vfs.h"
#include "vmalloc.h"

using namespace quarn;

namespace {

constexpr unsigned long ARCHIVE_BYTES = 1048576;  // uncompressed
constexpr unsigned long MAX_INPUT = ARCHIVE_BYTES;

unsigned long output_bytes;
const char *xz_error;

long count_output(void *, unsigned long size)
{
	output_bytes += size;
	return static_cast<long>(size);
}

void note_error(const char *text) { xz_error = text; }

void run()
{
	filp *file = filp_open("/boot_1mib.cpio.xz", O_RDONLY, 0);
	bench_check(!IS_ERR(file), "the archive opens", 0, IS_ERR(file) ? PTR_ERR(file) : 0);
	u8 *in = static_cast<u8 *>(vmalloc(MAX_INPUT));
	bench_check(in != nullptr, "an input buffer", 1, 0);
	if (IS_ERR(file) || !in) {
		vfree(in);
		return;
	}
	long len = 0, n;
	while (len < static_cast<long>(MAX_INPUT) &&
	       (n = kernel_read(file, len, reinterpret_cast<char *>(in) + len, MAX_INPUT - len)) > 0)
		len += n;
	filp_close(file, nullptr);
	bench_check(len > 0 && len < static_cast<long>(MAX_INPUT), "the archive is read whole", 1, len);

	long used = 0;
	unsigned long flags = arch_local_irq_save();
	unsigned long start = quarn_icount();
	int ret = xz_unpack(in, len, nullptr, count_output, nullptr, &used, note_error);
	unsigned long spent = quarn_icount() - start;
	arch_local_irq_restore(flags);
	vfree(in);

	bench_check(ret == 0 && !xz_error, "the archive unpacks", 0, ret);
	if (xz_error)
		printk("FAIL %s\n", xz_error);
	bench_check(used == len, "all the input is consumed", len, used);
	bench_check(output_bytes == ARCHIVE_BYTES, "1 MiB comes out", ARCHIVE_BYTES, static_cast<long>(output_bytes));
	if (ret || output_bytes != ARCHIVE_BYTES)
		return;
	// Hundredths of an instruction per output byte (the product needs 64
	// bits: the count is over 10^8).
	unsigned long hundredths =
		static_cast<unsigned long>((u64(spent) * 100 + ARCHIVE_BYTES / 2) / ARCHIVE_BYTES);
	printk("xz unpacking of the 1 MiB boot archive: %lu.%02lu instructions per output byte\n", hundredths / 100,
	       hundredths % 100);
}

}  // namespace

BENCH_MODULE("xz_bench", run);
