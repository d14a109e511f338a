// Concatenated MTD devices: one mtd_device whose address space is its
// sub-devices laid end to end. Every method walks the sub-devices in
// order, skipping those wholly before the offset, and hands each the
// piece of the request that falls inside it; a request that runs past
// the last sub-device answers -EINVAL. The concatenation adds no locks:
// each piece goes through the sub-device's own entry points.
#include "mtd_concat.h"

#include "errno.h"
#include "iov_iter.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "wait.h"

namespace quarn {

namespace {

// Valid only for a device made by mtd_concat_create, where the mtd_device is a member of the
// larger record.
inline mtd_concat_device *to_concat(mtd_device *mtd) { return container_of(mtd, &mtd_concat_device::mtd); }

// Keeps the worse of two read results: an uncorrectable one over a
// corrected one, and counts each in the combined device.
void concat_note_ecc(mtd_device *mtd, int err, int *pending)
{
	if (err == -EBADMSG) {
		mtd->ecc_counters.ecc_failures++;
		*pending = err;
	} else {
		// Grows by one per piece that needed correction, not by the number of bits corrected.
		mtd->ecc_counters.corrected_bits++;
		if (*pending != -EBADMSG)
			*pending = err;
	}
}

// from has to lie inside the sub-device, or the difference wraps; callers skip the earlier
// sub-devices first. With 1 MiB, from 0xFF000 and len 0x3000, the piece is 0x1000.
inline size_t concat_piece(const mtd_device *sub, u64 from, size_t len)
{
	u64 rest = sub->size - from;
	return len > rest ? static_cast<size_t>(rest) : len;
}

// With two sub-devices of 1 MiB, a read of 0x2000 at 0xFF000 takes 0x1000 at the end of the first
// and 0x1000 from offset 0 of the second. *done is added to and not set, so the caller passes it
// in as zero.
int concat_read(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	mtd_concat_device *c = to_concat(mtd);
	u64 ofs = static_cast<u64>(from);
	int pending = 0;
	for (int i = 0; i < c->subdevice_count; i++) {
		mtd_device *sub = c->subdevices[i];
		if (ofs >= sub->size) {
			ofs -= sub->size;
			continue;
		}
		size_t piece = concat_piece(sub, ofs, len);
		size_t got;
		int err = mtd_read(sub, static_cast<loff_t>(ofs), piece, &got, buf);
		// ECC trouble does not stop the walk: the data is still delivered, and the worst result is
		// returned once the last piece has been read.
		if (err == -EBADMSG || err == -EUCLEAN)
			concat_note_ecc(mtd, err, &pending);
		else if (err)
			return err;
		*done += got;
		len -= piece;
		if (!len)
			return pending;
		buf += piece;
		ofs = 0;
	}
	return -EINVAL;
}

int concat_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	mtd_concat_device *c = to_concat(mtd);
	u64 ofs = static_cast<u64>(to);
	for (int i = 0; i < c->subdevice_count; i++) {
		mtd_device *sub = c->subdevices[i];
		if (ofs >= sub->size) {
			ofs -= sub->size;
			continue;
		}
		size_t piece = concat_piece(sub, ofs, len);
		size_t wrote;
		int err = mtd_write(sub, static_cast<loff_t>(ofs), piece, &wrote, buf);
		*done += wrote;
		// The failing piece's own count has been added above, so *done tells how far the write
		// got.
		if (err)
			return err;
		len -= piece;
		if (!len)
			return 0;
		buf += piece;
		ofs = 0;
	}
	return -EINVAL;
}

int concat_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *done)
{
	mtd_concat_device *c = to_concat(mtd);
	size_t total = 0;
	for (unsigned long i = 0; i < count; i++)
		total += vecs[i].iov_len;
	// Single vectors may have any length; it is the start and the sum that must be whole pages.
	// With a writesize of 1 there is nothing to check.
	if (mtd->writesize > 1 &&
	    ((static_cast<u64>(to) % mtd->writesize) || (total % mtd->writesize)))
		return -EINVAL;

	// The walk cuts and advances the vectors, and vecs is the caller's constant array. Only the
	// descriptors are copied, not the data they point to.
	auto *copy = static_cast<kvec *>(kmemdup(vecs, sizeof(kvec) * count, GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	u64 ofs = static_cast<u64>(to);
	unsigned long first = 0;
	int err = 0;
	for (int i = 0; i < c->subdevice_count && total; i++) {
		mtd_device *sub = c->subdevices[i];
		if (ofs >= sub->size) {
			ofs -= sub->size;
			continue;
		}
		size_t piece = concat_piece(sub, ofs, total);
		// The vectors that cover the piece, the last one cut at its end.
		unsigned long last = first;
		// The loop below cannot run off the array: the lengths from first on add up to total, and
		// piece is never more than total.
		size_t covered = copy[last].iov_len;
		while (covered < piece)
			covered += copy[++last].iov_len;
		size_t keep = copy[last].iov_len;
		// With two vectors of 4096 and 6144 bytes left in the sub-device, covered is 8192 and the
		// second vector is cut from 4096 to 2048. Afterwards its base moves on by 2048 and the
		// other 2048 open the next piece.
		copy[last].iov_len -= covered - piece;
		size_t wrote;
		err = mtd_writev(sub, &copy[first], last - first + 1, static_cast<loff_t>(ofs), &wrote);
		*done += wrote;
		// The next sub-device continues inside the cut vector.
		size_t used = copy[last].iov_len;
		copy[last].iov_len = keep - used;
		copy[last].iov_base = static_cast<u8 *>(copy[last].iov_base) + used;
		// A vector that is used up is passed over; one with bytes left leads the next piece.
		first = copy[last].iov_len ? last : last + 1;
		if (err)
			break;
		total -= piece;
		ofs = 0;
	}
	kfree(copy);
	return err;
}

// Cuts a piece of an OOB request to what the sub-device holds from ofs:
// the data to its end, and the OOB bytes to those of the pages the piece
// covers, so that the next sub-device goes on where this one stopped.
void concat_oob_cut(const mtd_device *sub, u64 ofs, mtd_oob_request *work)
{
	u64 rest = sub->size - ofs;
	if (work->length > rest)
		work->length = static_cast<size_t>(rest);
	// A writesize of 0 would be a division by zero in the page count below.
	if (!work->oob_buffer || !sub->writesize)
		return;
	// With data, the OOB bytes go with the pages of that data; OOB bytes alone may run to the end
	// of the sub-device.
	u64 span = work->data_buffer ? work->length : rest;
	u64 pages = (span + sub->writesize - 1) / sub->writesize;
	// In the automatic mode a page takes only its free OOB bytes. Otherwise, with 4096 bytes left,
	// 2048-byte pages and 64 OOB bytes each, 2 pages hold 128 bytes, and an offset of 16 leaves
	// room for 112.
	u64 per_page = work->mode == MTD_OPS_AUTO_OOB ? sub->oob_available : sub->oobsize;
	u64 room = pages * per_page > work->oob_offset ? pages * per_page - work->oob_offset : 0;
	if (work->oob_length > room)
		work->oob_length = static_cast<size_t>(room);
}

// Advances an OOB request's buffers past a piece and shortens what is
// left; true when nothing is left.
bool concat_oob_advance(mtd_oob_request *caller, mtd_oob_request *work)
{
	work->oob_offset = 0;  // an offset within the first page only
	if (work->data_buffer) {
		// Taken from the caller's totals, because concat_oob_cut has shortened the length in work
		// to the last piece.
		work->length = caller->length - caller->done_length;
		if (!work->length)
			return true;
		work->data_buffer += work->done_length;
	}
	if (work->oob_buffer) {
		work->oob_length = caller->oob_length - caller->oob_done_length;
		if (!work->oob_length)
			return true;
		work->oob_buffer += work->oob_done_length;
	}
	return false;
}

// An OOB transfer piece by piece. Reads keep the worse ECC result pending
// and go on; any other error ends the walk.
int concat_oob_walk(mtd_device *mtd, loff_t at, mtd_oob_request *req, bool write)
{
	mtd_concat_device *c = to_concat(mtd);
	// The copy is cut and advanced piece by piece. req keeps its buffers and lengths and receives
	// only the running totals, which concat_oob_advance needs.
	mtd_oob_request work = *req;
	u64 ofs = static_cast<u64>(at);
	int pending = 0;
	req->done_length = 0;
	req->oob_done_length = 0;
	for (int i = 0; i < c->subdevice_count; i++) {
		mtd_device *sub = c->subdevices[i];
		if (ofs >= sub->size) {
			ofs -= sub->size;
			continue;
		}
		concat_oob_cut(sub, ofs, &work);
		int err = write ? mtd_oob_write(sub, static_cast<loff_t>(ofs), &work)
				: mtd_read_oob(sub, static_cast<loff_t>(ofs), &work);
		// Added before the result is looked at, so progress is reported even when the walk ends in
		// an error.
		req->done_length += work.done_length;
		req->oob_done_length += work.oob_done_length;
		if (!write && (err == -EBADMSG || err == -EUCLEAN))
			concat_note_ecc(mtd, err, &pending);
		else if (err)
			return err;
		if (concat_oob_advance(req, &work))
			return pending;
		ofs = 0;
	}
	return -EINVAL;
}

int concat_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req) { return concat_oob_walk(mtd, from, req, false); }

int concat_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req)
{
	// mtd_concat_create sets the flag if one sub-device is writable, so this refuses a
	// concatenation in which none is.
	if (!(mtd->flags & MTD_WRITABLE))
		return -EROFS;
	return concat_oob_walk(mtd, to, req, true);
}

void concat_erase_done(mtd_erase_request *req)
{
	wake_up(reinterpret_cast<waitqueue_head *>(req->callback_data));
}

// The region holding ofs: the last whose offset is at or below it.
const mtd_erase_region *concat_region_of(const mtd_device *mtd, u64 ofs)
{
	const mtd_erase_region *found = nullptr;
	// Stops at the first region that starts after ofs, so the table must be in ascending order, as
	// concat_erase_runs fills it.
	for (int i = 0; i < mtd->numeraseregions && mtd->erase_regions[i].offset <= ofs; i++)
		found = &mtd->erase_regions[i];
	return found;
}

bool concat_erase_aligned(const mtd_device *mtd, u64 addr, u64 len)
{
	// The masks need an erase size that is a power of two; the region table below is tested with
	// remainders.
	if (!mtd->numeraseregions)
		return !(addr & (mtd->erasesize - 1)) && !(len & (mtd->erasesize - 1));
	const mtd_erase_region *start = concat_region_of(mtd, addr);
	if (!start || addr % start->erasesize)
		return false;
	// The end is judged by the block size of the region it falls in. With 8 KiB blocks up to
	// 0x10000 and 64 KiB ones after it, an end at 0x14000 leaves a remainder of 0x4000 and is
	// refused, while 0x10000 passes.
	const mtd_erase_region *end = concat_region_of(mtd, addr + len);
	return end && !((addr + len) % end->erasesize);
}

int concat_erase(mtd_device *mtd, mtd_erase_request *instr)
{
	mtd_concat_device *c = to_concat(mtd);
	if (!concat_erase_aligned(mtd, instr->address, instr->length))
		return -EINVAL;

	// The pieces need their own address, device and callback, so they run on a copy. The caller's
	// request gets back just the state and a failure address.
	auto *erase = static_cast<mtd_erase_request *>(kmalloc(sizeof(mtd_erase_request), GFP_KERNEL));
	if (!erase)
		return -ENOMEM;
	*erase = *instr;
	waitqueue_head waitq;
	init_waitqueue_head(&waitq);

	u64 length = instr->length;
	u64 offset = 0;
	int i = 0;
	for (; i < c->subdevice_count; i++) {
		mtd_device *sub = c->subdevices[i];
		if (erase->address < sub->size)
			break;
		// The address becomes relative to the sub-device, and offset keeps what was taken off so
		// that a failure address can be translated back.
		erase->address -= sub->size;
		offset += sub->size;
	}

	int err = 0;
	for (; length && i < c->subdevice_count; i++) {
		mtd_device *sub = c->subdevices[i];
		// With sub-devices of 1 MiB, erasing 0x40000 from 0xE0000 takes 0x20000 at the end of the
		// first and 0x20000 from address 0 of the second.
		erase->length = sub->size - erase->address < length ? sub->size - erase->address : length;
		length -= erase->length;
		erase->device = sub;
		erase->callback = concat_erase_done;
		erase->callback_data = reinterpret_cast<unsigned long>(&waitq);
		// Cleared for each piece, or the wait below would end at once on the done state of the
		// piece before.
		erase->state = 0;
		err = mtd_erase(sub, erase);
		if (!err) {
			wait_event(waitq, erase->state == MTD_ERASE_DONE || erase->state == MTD_ERASE_FAILED);
			if (erase->state == MTD_ERASE_FAILED)
				err = -EIO;
		}
		if (err) {
			// A failure at address 0 of the second 1 MiB sub-device is reported as 0x100000. An
			// unknown address is not passed on, since adding offset would make it look like a real
			// one.
			if (erase->fail_address != MTD_FAIL_ADDR_UNKNOWN)
				instr->fail_address = erase->fail_address + offset;
			break;
		}
		erase->address = 0;
		offset += sub->size;
	}
	// Length is left over when the range runs past the last sub-device; the pieces inside have
	// been erased by then.
	if (!err && length)
		err = -EINVAL;
	instr->state = erase->state;
	kfree(erase);
	if (err)
		return err;
	// Called after success alone. An error is only returned, so the caller may wait for the
	// callback just when it got 0, as mtd_char_erase does.
	mtd_erase_callback(instr);
	return 0;
}

// Lock and unlock share this walk, with op as the entry point to call. An error ends it, and the
// pieces handled before keep their new state.
template <typename Op>
int concat_lock_walk(mtd_device *mtd, loff_t ofs, u64 len, Op op)
{
	mtd_concat_device *c = to_concat(mtd);
	u64 at = static_cast<u64>(ofs);
	for (int i = 0; i < c->subdevice_count; i++) {
		mtd_device *sub = c->subdevices[i];
		if (at >= sub->size) {
			at -= sub->size;
			continue;
		}
		u64 piece = sub->size - at < len ? sub->size - at : len;
		int err = op(sub, static_cast<loff_t>(at), piece);
		if (err)
			return err;
		len -= piece;
		if (!len)
			return 0;
		at = 0;
	}
	return -EINVAL;
}

int concat_lock(mtd_device *mtd, loff_t ofs, u64 len) { return concat_lock_walk(mtd, ofs, len, mtd_lock); }
int concat_unlock(mtd_device *mtd, loff_t ofs, u64 len) { return concat_lock_walk(mtd, ofs, len, mtd_unlock); }

void concat_sync(mtd_device *mtd)
{
	mtd_concat_device *c = to_concat(mtd);
	// The method is called straight through its pointer, which a sub-device may leave null.
	for (int i = 0; i < c->subdevice_count; i++)
		if (c->subdevices[i]->sync)
			c->subdevices[i]->sync(c->subdevices[i]);
}

int concat_suspend(mtd_device *mtd)
{
	mtd_concat_device *c = to_concat(mtd);
	int ret = 0;
	for (int i = 0; i < c->subdevice_count; i++) {
		mtd_device *sub = c->subdevices[i];
		if (!sub->suspend)
			continue;
		// A negative result ends the walk, and the sub-devices after it are not asked to suspend.
		ret = sub->suspend(sub);
		if (ret < 0)
			return ret;
	}
	return ret;
}

void concat_resume(mtd_device *mtd)
{
	mtd_concat_device *c = to_concat(mtd);
	for (int i = 0; i < c->subdevice_count; i++)
		if (c->subdevices[i]->resume)
			c->subdevices[i]->resume(c->subdevices[i]);
}

// The sub-device holding ofs, with ofs made relative to it; none past
// the end.
mtd_device *concat_sub_at(mtd_device *mtd, u64 *ofs)
{
	mtd_concat_device *c = to_concat(mtd);
	for (int i = 0; i < c->subdevice_count; i++) {
		if (*ofs < c->subdevices[i]->size)
			return c->subdevices[i];
		*ofs -= c->subdevices[i]->size;
	}
	// On this path *ofs has lost the size of the whole concatenation and is of no further use.
	return nullptr;
}

int concat_block_isbad(mtd_device *mtd, loff_t ofs)
{
	if (!to_concat(mtd)->subdevices[0]->block_isbad)
		return 0;
	u64 at = static_cast<u64>(ofs);
	mtd_device *sub = concat_sub_at(mtd, &at);
	return sub ? mtd_block_isbad(sub, static_cast<loff_t>(at)) : 0;
}

int concat_block_markbad(mtd_device *mtd, loff_t ofs)
{
	u64 at = static_cast<u64>(ofs);
	mtd_device *sub = concat_sub_at(mtd, &at);
	if (!sub)
		return -EINVAL;
	// The sub-devices' bad block counts were added up once, at creation, so a block marked later
	// has to be counted here too.
	int err = mtd_block_markbad(sub, static_cast<loff_t>(at));
	if (!err)
		mtd->ecc_counters.bad_blocks++;
	return err;
}

unsigned long concat_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
				       unsigned long flags)
{
	u64 at = offset;
	mtd_device *sub = concat_sub_at(mtd, &at);
	// The function returns an address, so an error travels as a negative number cast to unsigned.
	if (!sub)
		return static_cast<unsigned long>(-ENOSYS);
	return mtd_get_unmapped_area(sub, len, static_cast<unsigned long>(at), flags);
}

// The erase geometry: one run per change of erase size over the
// sub-devices and their regions. Returns the number of runs; with
// regions given, fills them.
int concat_erase_runs(mtd_device *const *subs, int count, mtd_erase_region *regions, u32 *largest)
{
	u32 current = subs[0]->erasesize;
	u32 max = current;
	int runs = 1;
	u64 position = 0, run_start = 0;
	// Takes the next stretch of equal blocks and closes the current run when the block size
	// changes. 1 MiB of 64 KiB blocks followed by 1 MiB of 128 KiB blocks gives two runs, 16
	// blocks at 0 and 8 blocks at 0x100000, with 128 KiB as the largest.
	auto step = [&](u32 erasesize, u64 length) {
		if (erasesize != current) {
			if (regions) {
				regions[runs - 1] = {run_start, current, static_cast<u32>((position - run_start) / current),
						     nullptr};
			}
			runs++;
			run_start = position;
			current = erasesize;
			if (erasesize > max)
				max = erasesize;
		}
		position += length;
	};
	for (int i = 0; i < count; i++) {
		const mtd_device *sub = subs[i];
		if (!sub->numeraseregions) {
			step(sub->erasesize, sub->size);
			continue;
		}
		for (int r = 0; r < sub->numeraseregions; r++) {
			const mtd_erase_region &reg = sub->erase_regions[r];
			// The cast keeps the product in 64 bits: 65536 blocks of 64 KiB would wrap to 0 in 32.
			step(reg.erasesize, static_cast<u64>(reg.numblocks) * reg.erasesize);
		}
	}
	// No change of size follows the last run, so it is closed here.
	if (regions)
		regions[runs - 1] = {run_start, current, static_cast<u32>((position - run_start) / current), nullptr};
	*largest = max;
	return runs;
}

}  // namespace

// Needs at least one sub-device. The sub-devices remain the caller's and must outlive the result,
// as must name, whose pointer is stored and not copied. The array itself may go, since its entries
// are copied.
mtd_device *mtd_concat_create(mtd_device *subdevices[], int count, const char *name)
{
	printk(KERN_NOTICE "Concatenating MTD devices:\n");
	for (int i = 0; i < count; i++)
		printk(KERN_NOTICE "(%d): \"%s\"\n", i, subdevices[i]->name);
	printk(KERN_NOTICE "into device \"%s\"\n", name);

	// The record and its pointer array share one allocation, with the array right behind the
	// record, so a single kfree releases both.
	size_t bytes = sizeof(mtd_concat_device) + sizeof(mtd_device *) * static_cast<size_t>(count);
	auto *c = static_cast<mtd_concat_device *>(kzalloc(bytes, GFP_KERNEL));
	if (!c) {
		printk("memory allocation error while creating concatenated device \"%s\"\n", name);
		return nullptr;
	}
	c->subdevices = reinterpret_cast<mtd_device **>(c + 1);
	mtd_device *mtd = &c->mtd;
	mtd_device *first = subdevices[0];

	mtd->type = first->type;
	mtd->flags = first->flags;
	mtd->size = first->size;
	mtd->erasesize = first->erasesize;
	mtd->writesize = first->writesize;
	mtd->write_buffer_size = first->write_buffer_size;
	mtd->oobsize = first->oobsize;
	mtd->oob_available = first->oob_available;
	mtd->subpage_shift = first->subpage_shift;
	mtd->ecc_counters.bad_blocks = first->ecc_counters.bad_blocks;
	// The first sub-device decides which optional methods the combined device offers; the loop
	// below insists that the others agree on the two OOB methods.
	if (first->writev)
		mtd->writev = concat_writev;
	if (first->read_oob)
		mtd->read_oob = concat_read_oob;
	if (first->write_oob)
		mtd->write_oob = concat_write_oob;
	if (first->block_isbad)
		mtd->block_isbad = concat_block_isbad;
	if (first->block_markbad)
		mtd->block_markbad = concat_block_markbad;
	c->subdevices[0] = first;

	for (int i = 1; i < count; i++) {
		mtd_device *sub = subdevices[i];
		const char *problem = nullptr;
		if (sub->type != mtd->type)
			problem = "device type";
		else if ((sub->flags ^ mtd->flags) & ~MTD_WRITABLE)
			problem = "device flags";
		if (!problem) {
			// Being writable is the one flag that may differ, and one writable sub-device is
			// enough to set it for the whole.
			mtd->flags |= sub->flags & MTD_WRITABLE;
			mtd->size += sub->size;
			mtd->ecc_counters.bad_blocks += sub->ecc_counters.bad_blocks;
			// The negations compare whether a method exists, not which function it is, so
			// different drivers can be joined.
			if (mtd->writesize != sub->writesize || mtd->subpage_shift != sub->subpage_shift ||
			    mtd->oobsize != sub->oobsize || !mtd->read_oob != !sub->read_oob ||
			    !mtd->write_oob != !sub->write_oob)
				problem = "OOB or ECC data";
		}
		if (problem) {
			printk("Incompatible %s on \"%s\"\n", problem, sub->name);
			// There is no region table yet and the sub-devices have not been changed, so this one
			// kfree undoes everything.
			kfree(c);
			return nullptr;
		}
		if (sub->write_buffer_size > mtd->write_buffer_size)
			mtd->write_buffer_size = sub->write_buffer_size;
		c->subdevices[i] = sub;
	}

	mtd->oob_layout = first->oob_layout;
	c->subdevice_count = count;
	mtd->name = name;
	mtd->erase = concat_erase;
	mtd->read = concat_read;
	mtd->write = concat_write;
	mtd->sync = concat_sync;
	mtd->lock = concat_lock;
	mtd->unlock = concat_unlock;
	mtd->suspend = concat_suspend;
	mtd->resume = concat_resume;
	mtd->get_unmapped_area = concat_get_unmapped_area;

	u32 largest;
	// The first pass has no array and merely counts, which gives the exact size to allocate; the
	// second pass over the same sub-devices fills it.
	int runs = concat_erase_runs(c->subdevices, count, nullptr, &largest);
	if (runs == 1) {
		mtd->erasesize = first->numeraseregions ? first->erase_regions[0].erasesize : first->erasesize;
		mtd->numeraseregions = 0;
		return mtd;
	}
	auto *regions = static_cast<mtd_erase_region *>(kcalloc(static_cast<size_t>(runs), sizeof(mtd_erase_region),
								 GFP_KERNEL));
	if (!regions) {
		printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
		kfree(c);
		return nullptr;
	}
	concat_erase_runs(c->subdevices, count, regions, &largest);
	// With mixed block sizes the largest stands for the device, and the region table holds the
	// exact layout.
	mtd->erasesize = largest;
	mtd->numeraseregions = runs;
	mtd->erase_regions = regions;
	return mtd;
}

void mtd_concat_destroy(mtd_device *mtd)
{
	mtd_concat_device *c = to_concat(mtd);
	// A count of 0 means that no table was allocated. The sub-devices are left as they are.
	if (mtd->numeraseregions)
		kfree(mtd->erase_regions);
	kfree(c);
}

}  // namespace quarn
