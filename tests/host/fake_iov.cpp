/*
 * Supplies the address limit, checksums, page pinning and iovec import that iterator code calls,
 * in a form that runs on the host. User memory is reached through the copy functions of the common
 * fake, so one fault range set there makes copies, checksummed copies and the import fail alike.
 * Tests steer the rest through the address limit and the pin setting, and read back the recorded
 * pin calls. This state is global and lasts until reset, which also clears the fault range.
 */
#include "kernel_errno.h"

#include "fake_iov.h"

#include "../boot/common/reference_csum.h"

#include "checksum.h"
#include "errno.h"
#include "fakes.h"
#include "iov_iter.h"
#include "mm.h"
#include "page.h"
#include "slab.h"
#include "uaccess.h"

namespace fake_iov {

namespace {

uint32_t addr_limit = 0x80000000;
// -1 pins as many pages as are asked for, 0 and above is an upper limit, and anything below -1 is
// returned as an error code.
int pinnable = -1;

}  // namespace

void set_addr_limit_value(uint32_t limit) { addr_limit = limit; }
void set_pinnable(int pages) { pinnable = pages; }
std::vector<pin_call> &pin_calls()
{
	static std::vector<pin_call> calls;
	return calls;
}

uint32_t reference_csum(const void *buf, int len, uint32_t sum) { return reference::csum(buf, len, sum); }

void reset()
{
	addr_limit = 0x80000000;
	pinnable = -1;
	pin_calls().clear();
	fakes::clear_user_fault_range();
}

}  // namespace fake_iov

namespace quarn {

u32 get_addr_limit() { return fake_iov::addr_limit; }

// The common fake copies nothing on a fault, so there is nothing to zero.
unsigned long __copy_from_user_inatomic(void *to, user_ptr<const void> from, unsigned long n)
{
	return copy_from_user(to, from, n);
}

u32 csum_partial(const void *buf, int len, u32 sum) { return fake_iov::reference_csum(buf, len, sum); }

u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum)
{
	std::memcpy(dst, src, static_cast<size_t>(len));
	return csum_partial(dst, len, sum);
}

u32 csum_and_copy_from_user(user_ptr<const void> src, void *dst, int len, u32 sum, int *err)
{
	// A fault leaves the sum as it was and reports through err. On success err is not written, so
	// the caller has to clear it beforehand.
	if (copy_from_user(dst, src, static_cast<unsigned long>(len))) {
		*err = -EFAULT;
		return sum;
	}
	return csum_partial(dst, len, sum);
}

u32 csum_and_copy_to_user(const void *src, user_ptr<void> dst, int len, u32 sum, int *err)
{
	if (copy_to_user(dst, src, static_cast<unsigned long>(len))) {
		*err = -EFAULT;
		return 0xffffffff;
	}
	return csum_partial(src, len, sum);
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages)
{
	// Recorded before the outcome is decided, so failed calls are listed too.
	fake_iov::pin_calls().push_back({start, nr_pages, write});
	if (fake_iov::pinnable < -1)
		return fake_iov::pinnable;
	// For 5 pages asked, a setting of 2 gives 2, while 9 and -1 both give 5.
	int n = fake_iov::pinnable < 0 || fake_iov::pinnable > nr_pages ? nr_pages : fake_iov::pinnable;
	// The page pointers are just the user addresses one page apart, so tests can recognise them;
	// there is no page structure behind them.
	for (int k = 0; k < n; k++)
		pages[k] = reinterpret_cast<page *>(start + static_cast<unsigned long>(k) * PAGE_SIZE);
	return n;
}

ssize_t iovec_copy_from_user_checked(int direction, user_ptr<const iovec> uvector, unsigned long nr_segs,
				     unsigned long fast_segs, iovec *fast_pointer, iovec **result)
{
	// The result points to the caller's array until a larger one has been allocated. It is set
	// before the copy and the checks, so after a later failure the caller can still find and free
	// the allocation.
	iovec *iov = fast_pointer;
	*result = iov;
	if (!nr_segs)
		return 0;
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (nr_segs > fast_segs) {
		iov = static_cast<iovec *>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
		if (!iov)
			return -ENOMEM;
		*result = iov;
	}
	if (copy_from_user(iov, uvector, nr_segs * sizeof(iovec)))
		return -EFAULT;
	ssize_t total = 0;
	for (unsigned long k = 0; k < nr_segs; k++) {
		// A length that would be negative as ssize_t is refused, as it could not be told from an
		// error in the total.
		if (static_cast<ssize_t>(iov[k].iov_len) < 0)
			return -EINVAL;
		// A negative direction skips the address check but not the length check.
		if (direction >= 0 && !access_ok(iov[k].iov_base, iov[k].iov_len))
			return -EFAULT;
		total += static_cast<ssize_t>(iov[k].iov_len);
	}
	return total;
}

}  // namespace quarn

// A single byte through the common fake copy (and its fault range).
extern "C" int __get_user_1(quarn::u8 *value, quarn::uintptr_t addr)
{
	// The value is zeroed on a fault, so the caller does not go on with an old byte.
	if (quarn::copy_from_user(value, quarn::user_ptr<const void>(addr), 1)) {
		*value = 0;
		return -14;
	}
	return 0;
}
