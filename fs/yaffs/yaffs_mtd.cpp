// The flash driver of a mounted device: one MTD device, chunks and blocks
// mapped to byte addresses, spare bytes in the free spare area of each
// page (automatic placement, around the MTD's own ECC bytes), and MTD
// results turned into YAFFS results.
#include "errno.h"
#include "mtd.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

inline loff_t chunk_address(const yaffs_dev *dev, int nand_chunk)
{
	return static_cast<loff_t>(nand_chunk) * dev->chunk_total_bytes;
}

inline loff_t block_address(const yaffs_dev *dev, int block)
{
	return static_cast<loff_t>(block) * dev->chunks_per_block * dev->chunk_total_bytes;
}

// A request in automatic spare placement, with data only when both a
// buffer and a length are given, and spare bytes likewise.
mtd_oob_request chunk_request(u8 *data, int data_len, u8 *oob, int oob_len)
{
	mtd_oob_request req = {};
	req.mode = MTD_OPS_AUTO_OOB;
	if (data && data_len) {
		req.data_buffer = data;
		req.length = static_cast<size_t>(data_len);
	}
	if (oob && oob_len) {
		req.oob_buffer = oob;
		req.oob_length = static_cast<size_t>(oob_len);
	}
	return req;
}

int mtd_nop(yaffs_dev *) { return YAFFS_OK; }

}  // namespace

int yaffs_mtd_write(yaffs_dev *dev, int nand_chunk, const u8 *data, int data_len, const u8 *oob, int oob_len)
{
	yaffs_trace(YAFFS_TRACE_MTD, "yaffs_mtd_write(%p, %d, %p, %d, %p, %d)\n", dev, nand_chunk, data, data_len, oob,
		    oob_len);
	// The request never writes into its buffers.
	mtd_oob_request req = chunk_request(const_cast<u8 *>(data), data_len, const_cast<u8 *>(oob), oob_len);
	int err = mtd_oob_write(dev->mtd, chunk_address(dev, nand_chunk), &req);
	if (err) {
		yaffs_trace(YAFFS_TRACE_MTD, "write_oob failed, chunk %d, mtd error %d",
			    yaffs_chunk_named(dev, nand_chunk), err);
		return YAFFS_FAIL;
	}
	return YAFFS_OK;
}

int yaffs_mtd_read(yaffs_dev *dev, int nand_chunk, u8 *data, int data_len, u8 *oob, int oob_len,
		   yaffs_ecc_result *ecc_result)
{
	mtd_oob_request req = chunk_request(data, data_len, oob, oob_len);
	int err = mtd_read_oob(dev->mtd, chunk_address(dev, nand_chunk), &req);
	yaffs_ecc_result ecc;
	if (!err) {
		ecc = YAFFS_ECC_RESULT_NO_ERROR;
	} else if (err == -EUCLEAN) {
		ecc = YAFFS_ECC_RESULT_FIXED;
		dev->n_ecc_fixed++;
	} else {
		ecc = YAFFS_ECC_RESULT_UNFIXED;
		dev->n_ecc_unfixed++;
	}
	if (err)
		yaffs_trace(YAFFS_TRACE_MTD, "read_oob failed, chunk %d, mtd error %d",
			    yaffs_chunk_named(dev, nand_chunk), err);
	if (ecc_result)
		*ecc_result = ecc;
	return ecc == YAFFS_ECC_RESULT_UNFIXED ? YAFFS_FAIL : YAFFS_OK;
}

int yaffs_mtd_read_spares(yaffs_dev *dev, int first_chunk, int n, u8 *spares, int per_chunk)
{
	// Automatic placement fills each page's free spare bytes in turn: one
	// request serves when a chunk's share is exactly a page's.
	if (static_cast<u32>(per_chunk) != dev->mtd->oob_available)
		return YAFFS_FAIL;
	mtd_oob_request req = chunk_request(nullptr, 0, spares, n * per_chunk);
	int err = mtd_read_oob(dev->mtd, chunk_address(dev, first_chunk), &req);
	if (err && err != -EUCLEAN) {
		yaffs_trace(YAFFS_TRACE_MTD, "read_oob failed, chunks %d+%d, mtd error %d",
			    yaffs_chunk_named(dev, first_chunk), n, err);
		return YAFFS_FAIL;
	}
	return req.oob_done_length == static_cast<size_t>(n * per_chunk) ? YAFFS_OK : YAFFS_FAIL;
}

int yaffs_mtd_erase(yaffs_dev *dev, int block)
{
	mtd_erase_request req = {};
	req.device = dev->mtd;
	req.address = static_cast<u64>(block_address(dev, block));
	req.length = static_cast<u64>(dev->chunks_per_block) * dev->chunk_total_bytes;
	req.time_hint = 1000;
	req.retry_hint = 2;
	req.callback = nullptr;
	req.callback_data = reinterpret_cast<unsigned long>(dev);
	return mtd_erase(dev->mtd, &req) == 0 ? YAFFS_OK : YAFFS_FAIL;
}

int yaffs_mtd_check_bad(yaffs_dev *dev, int block)
{
	yaffs_trace(YAFFS_TRACE_MTD, "checking block %d bad", yaffs_block_named(dev, block));
	return mtd_block_isbad(dev->mtd, block_address(dev, block)) == 0 ? YAFFS_OK : YAFFS_FAIL;
}

int yaffs_mtd_mark_bad(yaffs_dev *dev, int block)
{
	yaffs_trace(YAFFS_TRACE_BAD_BLOCKS, "marking block %d bad", yaffs_block_named(dev, block));
	return mtd_block_markbad(dev->mtd, block_address(dev, block)) == 0 ? YAFFS_OK : YAFFS_FAIL;
}

void yaffs_mtd_install(yaffs_dev *dev)
{
	dev->drv.write_chunk = yaffs_mtd_write;
	dev->drv.read_chunk = yaffs_mtd_read;
	dev->drv.erase = yaffs_mtd_erase;
	dev->drv.mark_bad = yaffs_mtd_mark_bad;
	dev->drv.check_bad = yaffs_mtd_check_bad;
	dev->drv.read_spares = yaffs_mtd_read_spares;
	dev->drv.initialise = mtd_nop;
	dev->drv.deinitialise = mtd_nop;
}

int yaffs_mtd_geometry_check(const mtd_device *mtd, int yaffs_version, int inband_tags, int tags_9bytes)
{
	constexpr u32 mask = YAFFS_TRACE_ALWAYS | YAFFS_TRACE_ERROR | YAFFS_TRACE_BUG;
	if (yaffs_version == 2) {
		if (inband_tags || (mtd->writesize >= 1024 && mtd->oobsize >= 32))
			return 0;
		yaffs_trace(mask, "MTD device does not have the right page sizes");
		return -1;
	}
	if (mtd->writesize < 512 || mtd->oobsize != 16) {
		yaffs_trace(mask, "MTD device does not support have the right page sizes");
		return -1;
	}
	if (tags_9bytes && mtd->oob_available < 9) {
		yaffs_trace(mask, "MTD device does not support 9-byte tags");
		return -1;
	}
	return 0;
}

void yaffs_put_mtd(mtd_device *mtd)
{
	if (mtd)
		put_mtd_device(mtd);
}

}  // namespace quarn
