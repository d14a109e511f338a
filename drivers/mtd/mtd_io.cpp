// The MTD entry points: every read, write, erase and block query of a
// flash device passes here, is checked against the device (its range, its
// writable flag, the slot being filled) and only then reaches the method.
// They take no lock: the methods serialise the hardware. A refused call
// changes nothing but the done counts.
#include "mtd.h"

#include "errno.h"
#include "gfp.h"
#include "iov_iter.h"
#include "slab.h"

namespace quarn {

namespace {

// The range [ofs, ofs + len) lies inside the device (64-bit arithmetic).
inline bool mtd_bad_range(const mtd_device *mtd, loff_t ofs, u64 len)
{
	return ofs < 0 || static_cast<u64>(ofs) >= mtd->size || len > mtd->size - static_cast<u64>(ofs);
}

inline bool mtd_bad_position(const mtd_device *mtd, loff_t ofs)
{
	return ofs < 0 || static_cast<u64>(ofs) >= mtd->size;
}

inline bool mtd_writable(const mtd_device *mtd) { return mtd->flags & MTD_WRITABLE; }

// A read method's bit-flip count as the caller's result: the data is
// there either way; -EUCLEAN only says that the block is wearing.
inline int mtd_bitflip_result(const mtd_device *mtd, int max_bitflips)
{
	if (max_bitflips < 0 || mtd->ecc_strength == 0)
		return max_bitflips < 0 ? max_bitflips : 0;
	return static_cast<unsigned int>(max_bitflips) >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

}  // namespace

int mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	*done = 0;
	if (mtd_bad_range(mtd, from, len))
		return -EINVAL;
	if (!len)
		return 0;
	return mtd_bitflip_result(mtd, mtd->read(mtd, from, len, done, buf));
}

int mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	*done = 0;
	if (mtd_bad_range(mtd, to, len))
		return -EINVAL;
	if (!mtd->write || !mtd_writable(mtd))
		return -EROFS;
	if (!len)
		return 0;
	return mtd->write(mtd, to, len, done, buf);
}

int mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	*done = 0;
	if (!mtd->panic_write)
		return -EOPNOTSUPP;
	if (mtd_bad_range(mtd, to, len))
		return -EINVAL;
	if (!mtd_writable(mtd))
		return -EROFS;
	if (!len)
		return 0;
	return mtd->panic_write(mtd, to, len, done, buf);
}

// The offset is the method's to test: a partition measures it against
// its own size and OOB geometry.
int mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req)
{
	req->done_length = 0;
	req->oob_done_length = 0;
	if (!mtd->read_oob)
		return -EOPNOTSUPP;
	return mtd_bitflip_result(mtd, mtd->read_oob(mtd, from, req));
}

int mtd_oob_write(mtd_device *mtd, loff_t to, mtd_oob_request *req)
{
	req->done_length = 0;
	req->oob_done_length = 0;
	if (!mtd->write_oob)
		return -EOPNOTSUPP;
	if (!mtd_writable(mtd))
		return -EROFS;
	return mtd->write_oob(mtd, to, req);
}

int mtd_erase(mtd_device *mtd, mtd_erase_request *req)
{
	if (req->address >= mtd->size || req->length > mtd->size - req->address)
		return -EINVAL;
	if (!mtd_writable(mtd))
		return -EROFS;
	req->fail_address = MTD_FAIL_ADDR_UNKNOWN;
	if (!req->length) {
		req->state = MTD_ERASE_DONE;
		mtd_erase_callback(req);
		return 0;
	}
	return mtd->erase(mtd, req);
}

int mtd_point(mtd_device *mtd, loff_t from, size_t len, size_t *done, void **virt, u32 *phys)
{
	*done = 0;
	*virt = nullptr;
	if (phys)
		*phys = 0;
	if (!mtd->point)
		return -EOPNOTSUPP;
	if (mtd_bad_range(mtd, from, len))
		return -EINVAL;
	if (!len)
		return 0;
	return mtd->point(mtd, from, len, done, virt, phys);
}

int mtd_unpoint(mtd_device *mtd, loff_t from, size_t len)
{
	if (!mtd->point)
		return -EOPNOTSUPP;
	if (mtd_bad_range(mtd, from, len))
		return -EINVAL;
	if (!len)
		return 0;
	return mtd->unpoint(mtd, from, len);
}

unsigned long mtd_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
				    unsigned long flags)
{
	if (!mtd->get_unmapped_area)
		return static_cast<unsigned long>(-EOPNOTSUPP);
	if (offset >= mtd->size || len > mtd->size - offset)
		return static_cast<unsigned long>(-EINVAL);
	return mtd->get_unmapped_area(mtd, len, offset, flags);
}

namespace {

// The protection registers are outside the data area: no range test.
int mtd_otp_info_call(mtd_device *mtd, decltype(mtd_device::get_fact_prot_info) method, size_t len, size_t *done,
		      mtd_otp_region *buf)
{
	if (!method)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return method(mtd, len, done, buf);
}

int mtd_otp_read_call(mtd_device *mtd, decltype(mtd_device::read_fact_prot_reg) method, loff_t from, size_t len,
		      size_t *done, u8 *buf)
{
	*done = 0;
	if (!method)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return method(mtd, from, len, done, buf);
}

}  // namespace

int mtd_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf)
{
	return mtd_otp_info_call(mtd, mtd->get_fact_prot_info, len, done, buf);
}

int mtd_get_user_prot_info(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf)
{
	return mtd_otp_info_call(mtd, mtd->get_user_prot_info, len, done, buf);
}

int mtd_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	return mtd_otp_read_call(mtd, mtd->read_fact_prot_reg, from, len, done, buf);
}

int mtd_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	return mtd_otp_read_call(mtd, mtd->read_user_prot_reg, from, len, done, buf);
}

// A method that succeeds without writing a byte has run out of room.
int mtd_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	*done = 0;
	if (!mtd->write_user_prot_reg)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	int ret = mtd->write_user_prot_reg(mtd, to, len, done, buf);
	if (ret)
		return ret;
	return *done ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len)
{
	if (!mtd->lock_user_prot_reg)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	return mtd->lock_user_prot_reg(mtd, from, len);
}

int mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *done)
{
	*done = 0;
	if (!mtd_writable(mtd))
		return -EROFS;
	if (mtd->writev)
		return mtd->writev(mtd, vecs, count, to, done);

	// One write per vector, stopping at the first error or short write.
	size_t total = 0;
	int ret = 0;
	for (unsigned long i = 0; i < count; i++) {
		if (!vecs[i].iov_len)
			continue;
		size_t this_len;
		ret = mtd_write(mtd, to, vecs[i].iov_len, &this_len, static_cast<const u8 *>(vecs[i].iov_base));
		total += this_len;
		if (ret || this_len != vecs[i].iov_len)
			break;
		to += vecs[i].iov_len;
	}
	*done = total;
	return ret;
}

namespace {

template <typename Lock>
int mtd_lock_call(mtd_device *mtd, Lock method, loff_t ofs, u64 len)
{
	if (!method)
		return -EOPNOTSUPP;
	if (mtd_bad_range(mtd, ofs, len))
		return -EINVAL;
	if (!len)
		return 0;
	return method(mtd, ofs, len);
}

}  // namespace

int mtd_lock(mtd_device *mtd, loff_t ofs, u64 len) { return mtd_lock_call(mtd, mtd->lock, ofs, len); }
int mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len) { return mtd_lock_call(mtd, mtd->unlock, ofs, len); }
int mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len) { return mtd_lock_call(mtd, mtd->is_locked, ofs, len); }

int mtd_block_isreserved(mtd_device *mtd, loff_t ofs)
{
	if (mtd_bad_position(mtd, ofs))
		return -EINVAL;
	if (!mtd->block_isreserved)
		return 0;
	return mtd->block_isreserved(mtd, ofs);
}

int mtd_block_isbad(mtd_device *mtd, loff_t ofs)
{
	if (mtd_bad_position(mtd, ofs))
		return -EINVAL;
	if (!mtd->block_isbad)
		return 0;
	return mtd->block_isbad(mtd, ofs);
}

int mtd_block_markbad(mtd_device *mtd, loff_t ofs)
{
	if (!mtd->block_markbad)
		return -EOPNOTSUPP;
	if (mtd_bad_position(mtd, ofs))
		return -EINVAL;
	if (!mtd_writable(mtd))
		return -EROFS;
	return mtd->block_markbad(mtd, ofs);
}

void mtd_device_sync(mtd_device *mtd)
{
	if (mtd->sync)
		mtd->sync(mtd);
}

// Large transfers of the character devices go in few chunks, without
// forcing the allocator into heavy reclaim for them.
void *mtd_kmalloc_up_to(const mtd_device *mtd, size_t *size)
{
	constexpr size_t max_size = 0x800000;
	constexpr gfp_t light = GFP_MAY_SLEEP | GFP_NO_WARN | GFP_NO_RETRY | GFP_NO_KSWAPD;
	size_t want = *size < max_size ? *size : max_size;
	size_t floor = mtd->writesize > 4096 ? mtd->writesize : 4096;
	size_t unit = mtd->writesize ? mtd->writesize : 1;

	while (want > floor) {
		void *buf = kmalloc(want, light);
		if (buf) {
			*size = want;
			return buf;
		}
		want >>= 1;
		want = (want + unit - 1) / unit * unit;
	}
	*size = want;
	return kmalloc(want, GFP_KERNEL);
}

}  // namespace quarn
