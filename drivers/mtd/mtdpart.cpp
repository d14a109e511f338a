// MTD partitions: windows of a master device, each registered as an MTD
// device of its own whose methods add the window's offset; the erase of a
// partition that shares a master block with its neighbours saves their
// bytes and writes them back; and the registry of partition parsers.
//
// mtd_partition_lock guards mtd_partition_list and is taken before
// mtd_table_mutex. The parser list changes only at boot.
#include "mtd.h"

#include "err.h"
#include "errno.h"
#include "kmod.h"
#include "module.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

#include "mtd_internal.h"

namespace quarn {

namespace {

DEFINE_MUTEX(mtd_partition_lock);
LIST_HEAD(mtd_partition_list);  // every partition of every master, newest first
LIST_HEAD(mtd_parsers);	       // newest first
bool mtd_rootfs_split_done;

inline mtd_partition_record *mtd_to_part(mtd_device *mtd) { return container_of(mtd, &mtd_partition_record::mtd); }

// ---- The partition's methods: the master's, moved by the offset ----------------------

int mtdpart_read(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	mtd_device *master = part->master;
	mtd_ecc_counters before = master->ecc_counters;
	int res = master->read(master, from + static_cast<loff_t>(part->offset), len, done, buf);
	if (res == -EBADMSG)
		mtd->ecc_counters.ecc_failures += master->ecc_counters.ecc_failures - before.ecc_failures;
	else
		mtd->ecc_counters.corrected_bits += master->ecc_counters.corrected_bits - before.corrected_bits;
	return res;
}

int mtdpart_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->write(part->master, to + static_cast<loff_t>(part->offset), len, done, buf);
}

int mtdpart_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->panic_write(part->master, to + static_cast<loff_t>(part->offset), len, done, buf);
}

int mtdpart_point(mtd_device *mtd, loff_t from, size_t len, size_t *done, void **virt, u32 *phys)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->point(part->master, from + static_cast<loff_t>(part->offset), len, done, virt, phys);
}

int mtdpart_unpoint(mtd_device *mtd, loff_t from, size_t len)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->unpoint(part->master, from + static_cast<loff_t>(part->offset), len);
}

unsigned long mtdpart_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
					unsigned long flags)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	offset += static_cast<unsigned long>(part->offset);
	return part->master->get_unmapped_area(part->master, len, offset, flags);
}

// The entry point leaves the offset to this method: the request must fit
// the partition, its OOB bytes the partition's remaining pages.
bool mtdpart_oob_request_fits(const mtd_device *mtd, loff_t from, const mtd_oob_request *req, bool measure_oob)
{
	u64 at = static_cast<u64>(from);
	if (at >= mtd->size)
		return false;
	if (req->data_buffer && at + req->length > mtd->size)
		return false;
	if (measure_oob && req->oob_buffer) {
		u64 per_page = req->mode == MTD_OPS_AUTO_OOB ? mtd->oob_available : mtd->oobsize;
		u64 pages;
		if (mtd->write_shift)
			pages = (mtd->size >> mtd->write_shift) - (at >> mtd->write_shift);
		else if (mtd->writesize)
			pages = mtd->size / mtd->writesize - at / mtd->writesize;
		else
			pages = 0;
		if (static_cast<u64>(req->oob_offset) + req->oob_length > pages * per_page)
			return false;
	}
	return true;
}

int mtdpart_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *req)
{
	if (!mtdpart_oob_request_fits(mtd, from, req, true))
		return -EINVAL;
	mtd_partition_record *part = mtd_to_part(mtd);
	int res = part->master->read_oob(part->master, from + static_cast<loff_t>(part->offset), req);
	if (res == -EUCLEAN)
		mtd->ecc_counters.corrected_bits++;
	else if (res == -EBADMSG)
		mtd->ecc_counters.ecc_failures++;
	return res;
}

int mtdpart_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *req)
{
	if (!mtdpart_oob_request_fits(mtd, to, req, false))
		return -EINVAL;
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->write_oob(part->master, to + static_cast<loff_t>(part->offset), req);
}

// The protection registers are the chip's, outside the data area: no shift.
int mtdpart_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	return master->get_fact_prot_info(master, len, done, buf);
}

int mtdpart_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	return master->read_fact_prot_reg(master, from, len, done, buf);
}

int mtdpart_get_user_prot_info(mtd_device *mtd, size_t len, size_t *done, mtd_otp_region *buf)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	return master->get_user_prot_info(master, len, done, buf);
}

int mtdpart_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	return master->read_user_prot_reg(master, from, len, done, buf);
}

int mtdpart_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	return master->write_user_prot_reg(master, to, len, done, buf);
}

int mtdpart_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	return master->lock_user_prot_reg(master, from, len);
}

int mtdpart_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *done)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->writev(part->master, vecs, count, to + static_cast<loff_t>(part->offset), done);
}

void mtdpart_sync(mtd_device *mtd)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	master->sync(master);
}

int mtdpart_lock(mtd_device *mtd, loff_t ofs, u64 len)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->lock(part->master, ofs + static_cast<loff_t>(part->offset), len);
}

// A partition that shares a master block unlocks that whole block.
int mtdpart_unlock(mtd_device *mtd, loff_t ofs, u64 len)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	mtd_device *master = part->master;
	ofs += static_cast<loff_t>(part->offset);
	if ((mtd->flags & MTD_PARTIAL_ERASE) && master->erasesize) {
		u32 es = master->erasesize;
		len = static_cast<u32>((static_cast<u32>(len / es) + 1) * es);
		ofs = static_cast<u32>(static_cast<u32>(static_cast<u64>(ofs) / es) * es);
	}
	return master->unlock(master, ofs, len);
}

int mtdpart_is_locked(mtd_device *mtd, loff_t ofs, u64 len)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->is_locked(part->master, ofs + static_cast<loff_t>(part->offset), len);
}

int mtdpart_block_isreserved(mtd_device *mtd, loff_t ofs)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->block_isreserved(part->master, ofs + static_cast<loff_t>(part->offset));
}

int mtdpart_block_isbad(mtd_device *mtd, loff_t ofs)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	return part->master->block_isbad(part->master, ofs + static_cast<loff_t>(part->offset));
}

int mtdpart_block_markbad(mtd_device *mtd, loff_t ofs)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	int res = part->master->block_markbad(part->master, ofs + static_cast<loff_t>(part->offset));
	if (!res)
		mtd->ecc_counters.bad_blocks++;
	return res;
}

int mtdpart_suspend(mtd_device *mtd)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	return master->suspend(master);
}

void mtdpart_resume(mtd_device *mtd)
{
	mtd_device *master = mtd_to_part(mtd)->master;
	master->resume(master);
}

void mtdpart_shift_back(mtd_erase_request *req, u64 offset)
{
	if (req->fail_address != MTD_FAIL_ADDR_UNKNOWN)
		req->fail_address -= offset;
	req->address -= offset;
}

void mtdpart_drop_partial_buffer(mtd_erase_request *req)
{
	kfree(req->partial_buffer);
	req->partial_buffer = nullptr;
}

// A partition within one master block (MTD_PARTIAL_ERASE) erases the whole
// block: the bytes of the block outside the partition are read first and
// written back by mtd_erase_callback once the erase has ended.
int mtdpart_erase(mtd_device *mtd, mtd_erase_request *req)
{
	mtd_partition_record *part = mtd_to_part(mtd);
	mtd_device *master = part->master;
	int ret;
	req->partial_at_start = false;
	if (!(mtd->flags & MTD_PARTIAL_ERASE)) {
		req->address += part->offset;
		ret = master->erase(master, req);
		if (ret)
			mtdpart_shift_back(req, part->offset);
		return ret;
	}

	u32 block = master->erasesize;
	u8 *buf = static_cast<u8 *>(kmalloc(block, GFP_ATOMIC));
	if (!buf)
		return -ENOMEM;
	req->partial_buffer = buf;
	req->partial_count = static_cast<u32>((part->offset + req->address) % block);
	size_t done;
	int res = 0;
	if (req->partial_count) {
		req->address -= req->partial_count;
		res = mtd_read(master, static_cast<loff_t>(part->offset + req->address), block, &done, buf);
		req->length += req->partial_count;
		req->partial_at_start = true;
	} else {
		u32 tail = static_cast<u32>((part->offset + mtd->size) % block);
		req->partial_count = tail ? block - tail : 0;
		if (req->partial_count) {
			req->length += req->partial_count;
			res = mtd_read(master, static_cast<loff_t>(part->offset + req->address + req->length - block),
				       block, &done, buf);
		}
	}
	// A corrected read (-EUCLEAN) delivered the neighbours' bytes intact.
	if (res < 0 && res != -EUCLEAN) {
		mtdpart_drop_partial_buffer(req);
		return res;
	}

	req->address += part->offset;
	ret = master->erase(master, req);
	if (ret) {
		mtdpart_shift_back(req, part->offset);
		mtdpart_drop_partial_buffer(req);
		return ret;
	}
	// The write-back runs in the callback, which every erase method of
	// this system calls before it returns: its failure fails the erase.
	return req->state == MTD_ERASE_FAILED ? -EIO : 0;
}

// Writes back the saved neighbours of a partial-block erase; a failed
// write-back fails the erase, since their data is lost.
void mtdpart_restore_neighbours(mtd_partition_record *part, mtd_erase_request *req)
{
	mtd_device *master = part->master;
	u8 *buf = req->partial_buffer;
	if (!buf)
		return;
	size_t count = req->partial_count, done = 0;
	int res = 0;
	u64 at;
	// Either way the request gets back the range its caller asked for.
	req->length -= count;
	if (req->partial_at_start) {
		at = req->address;
		if (count)
			res = master->write(master, static_cast<loff_t>(at), count, &done, buf);
		req->address += count;
	} else {
		at = req->address + req->length;
		if (count)
			res = master->write(master, static_cast<loff_t>(at), count, &done,
					    buf + master->erasesize - count);
	}
	mtdpart_drop_partial_buffer(req);
	if (res || done != count) {
		printk(KERN_ERR "mtd: partition \"%s\": writing back 0x%x bytes at 0x%012llx after an erase failed (%d)\n",
		       part->mtd.name, static_cast<unsigned int>(count), static_cast<unsigned long long>(at), res ? res : -EIO);
		req->state = MTD_ERASE_FAILED;
		req->fail_address = req->address;
	}
}

}  // namespace

void mtd_erase_callback(mtd_erase_request *req)
{
	if (req->device->erase == mtdpart_erase) {
		mtd_partition_record *part = mtd_to_part(req->device);
		if (req->device->flags & MTD_PARTIAL_ERASE)
			mtdpart_restore_neighbours(part, req);
		mtdpart_shift_back(req, part->offset);
	}
	if (req->callback)
		req->callback(req);
}

// ---- Creating and removing partitions ------------------------------------------------------

namespace {

long mtdpart_offset_show(device *dev, device_attr *, char *buf)
{
	mtd_partition_record *part = mtd_to_part(dev_to_mtd(dev));
	return snprintf(buf, 4096, "%lld\n", static_cast<long long>(part->offset));
}

const device_attr dev_attr_offset = {{"offset", 0444}, mtdpart_offset_show, nullptr};

void mtdpart_free(mtd_partition_record *part)
{
	kfree(const_cast<char *>(part->mtd.name));
	kfree(part);
}

// The largest erase size of the master's regions that the window touches.
u32 mtdpart_region_erasesize(const mtd_device *master, u64 offset, u64 size)
{
	const mtd_erase_region *regions = master->erase_regions;
	int count = master->numeraseregions, i = 0;
	u32 erasesize = 0;
	while (i < count && regions[i].offset <= offset)
		i++;
	if (i > 0)
		i--;
	for (; i < count && regions[i].offset < offset + size; i++) {
		if (erasesize < regions[i].erasesize)
			erasesize = regions[i].erasesize;
	}
	return erasesize;
}

// A writable window whose boundary is not on one of its erase blocks can
// only be erased by its whole master block: at most one block large it
// becomes partial_erase, larger it becomes read-only.
void mtdpart_check_boundary(mtd_partition_record *part, u64 boundary)
{
	mtd_device *mtd = &part->mtd;
	if (!(mtd->flags & MTD_WRITABLE) || !mtd->erasesize || !(boundary % mtd->erasesize))
		return;
	mtd->flags |= MTD_PARTIAL_ERASE;
	if (static_cast<u32>(mtd->size) > part->master->erasesize)
		mtd->flags &= ~MTD_WRITABLE;
	else
		mtd->erasesize = static_cast<u32>(mtd->size);
}

void mtdpart_copy_methods(mtd_device *mtd, const mtd_device *master, int partno)
{
	mtd->erase = mtdpart_erase;
	mtd->read = mtdpart_read;
	mtd->write = mtdpart_write;
	if (master->point && master->unpoint) {
		mtd->point = mtdpart_point;
		mtd->unpoint = mtdpart_unpoint;
	}
	if (master->get_unmapped_area)
		mtd->get_unmapped_area = mtdpart_get_unmapped_area;
	if (master->panic_write)
		mtd->panic_write = mtdpart_panic_write;
	if (master->read_oob)
		mtd->read_oob = mtdpart_read_oob;
	if (master->write_oob)
		mtd->write_oob = mtdpart_write_oob;
	if (master->get_fact_prot_info)
		mtd->get_fact_prot_info = mtdpart_get_fact_prot_info;
	if (master->read_fact_prot_reg)
		mtd->read_fact_prot_reg = mtdpart_read_fact_prot_reg;
	if (master->get_user_prot_info)
		mtd->get_user_prot_info = mtdpart_get_user_prot_info;
	if (master->read_user_prot_reg)
		mtd->read_user_prot_reg = mtdpart_read_user_prot_reg;
	if (master->write_user_prot_reg)
		mtd->write_user_prot_reg = mtdpart_write_user_prot_reg;
	if (master->lock_user_prot_reg)
		mtd->lock_user_prot_reg = mtdpart_lock_user_prot_reg;
	if (master->writev)
		mtd->writev = mtdpart_writev;
	if (master->sync)
		mtd->sync = mtdpart_sync;
	if (master->lock)
		mtd->lock = mtdpart_lock;
	if (master->unlock)
		mtd->unlock = mtdpart_unlock;
	if (master->is_locked)
		mtd->is_locked = mtdpart_is_locked;
	if (master->block_isreserved)
		mtd->block_isreserved = mtdpart_block_isreserved;
	if (master->block_isbad)
		mtd->block_isbad = mtdpart_block_isbad;
	if (master->block_markbad)
		mtd->block_markbad = mtdpart_block_markbad;
	// Power management goes through one partition only, when the master
	// is not a registered device of its own.
	if (partno == 0 && !master->device.cls && master->suspend && master->resume) {
		mtd->suspend = mtdpart_suspend;
		mtd->resume = mtdpart_resume;
	}
}

// One partition from its description: partno is its place in the list
// (-1 for one added at run time), cur_offset the end of the one before.
mtd_partition_record *mtdpart_create(mtd_device *master, const mtd_partition_spec *spec, int partno,
				     u64 cur_offset)
{
	auto *part = static_cast<mtd_partition_record *>(kzalloc(sizeof(mtd_partition_record), GFP_KERNEL));
	char *name = kstrdup(spec->name, GFP_KERNEL);
	if (!part || !name) {
		printk(KERN_ERR "memory allocation error while creating partitions for \"%s\"\n", master->name);
		kfree(name);
		kfree(part);
		return ERR_PTR<mtd_partition_record>(-ENOMEM);
	}
	mtd_device *mtd = &part->mtd;
	mtd->type = master->type;
	mtd->flags = master->flags & ~spec->flag_mask;
	mtd->writesize = master->writesize;
	mtd->write_buffer_size = master->write_buffer_size;
	mtd->oobsize = master->oobsize;
	mtd->oob_available = master->oob_available;
	mtd->subpage_shift = master->subpage_shift;
	mtd->owner = master->owner;
	mtd->device.parent = master->device.parent;
	mtd->size = spec->size;
	mtd->name = name;
	mtdpart_copy_methods(mtd, master, partno);
	part->master = master;

	part->offset = spec->offset == MTDPART_OFS_APPEND ? cur_offset : spec->offset;
	if (part->offset == MTDPART_OFS_NEXTBLK) {
		u32 block = master->erasesize;
		part->offset = cur_offset;
		if (block && cur_offset % block) {
			part->offset = static_cast<u32>((static_cast<u32>(cur_offset / block) + 1) * block);
			printk(KERN_NOTICE "Moving partition %d: 0x%012llx -> 0x%012llx\n", partno,
			       static_cast<unsigned long long>(cur_offset), static_cast<unsigned long long>(part->offset));
		}
	}
	if (part->offset == MTDPART_OFS_RETAIN) {
		part->offset = cur_offset;
		if (master->size - part->offset >= spec->size) {
			mtd->size = master->size - part->offset - spec->size;
		} else {
			printk(KERN_ERR "mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n",
			       spec->name, static_cast<unsigned long long>(master->size - part->offset),
			       static_cast<unsigned long long>(spec->size));
			part->offset = 0;
			mtd->size = 0;
			return part;
		}
	}
	if (mtd->size == MTDPART_SIZ_FULL)
		mtd->size = master->size - part->offset;

	printk(KERN_NOTICE "0x%012llx-0x%012llx : \"%s\"\n", static_cast<unsigned long long>(part->offset),
	       static_cast<unsigned long long>(part->offset + mtd->size), mtd->name);

	// Descriptions that do not fit are never refused: they are disabled
	// (registered with size 0, so that the numbers after them stay) or cut.
	if (part->offset >= master->size) {
		part->offset = 0;
		mtd->size = 0;
		printk(KERN_ERR "mtd: partition \"%s\" is out of reach -- disabled\n", spec->name);
		return part;
	}
	if (part->offset + mtd->size > master->size) {
		mtd->size = master->size - part->offset;
		printk(KERN_WARNING "mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
		       spec->name, master->name, static_cast<unsigned long long>(mtd->size));
	}

	mtd->erasesize = master->numeraseregions > 1 ? mtdpart_region_erasesize(master, part->offset, mtd->size)
						     : master->erasesize;
	mtdpart_check_boundary(part, part->offset);
	mtdpart_check_boundary(part, part->offset + mtd->size);

	mtd->oob_layout = master->oob_layout;
	mtd->ecc_step_size = master->ecc_step_size;
	mtd->ecc_strength = master->ecc_strength;
	mtd->bitflip_threshold = master->bitflip_threshold;

	if (master->block_isbad && mtd->erasesize) {
		for (u64 pos = 0; pos < mtd->size; pos += mtd->erasesize) {
			loff_t at = static_cast<loff_t>(part->offset + pos);
			if (mtd_block_isreserved(master, at))
				mtd->ecc_counters.bbt_blocks++;
			else if (mtd_block_isbad(master, at))
				mtd->ecc_counters.bad_blocks++;
		}
	}
	return part;
}

// The board has no use for a split of the root partition.
void mtdpart_arch_split_hook(mtd_device *, const char *, u64, u64) {}

int mtdpart_add_one(mtd_device *master, const char *name, s64 offset, s64 length);

// The first partition named "rootfs" in the system is offered to the
// splitting parsers, whose partitions are added to the master.
void mtdpart_split(mtd_device *master, mtd_partition_record *part)
{
	if (!strcmp(part->mtd.name, "rootfs")) {
		mtd_rootfs_split_done = true;
		mtd_partition_spec *parts = nullptr;
		int count = parse_mtd_partitions_by_type(&part->mtd, MTD_PARSER_ROOTFS_SPLIT, &parts, nullptr);
		for (int i = 0; i < count; i++)
			mtdpart_add_one(master, parts[i].name, static_cast<s64>(parts[i].offset + part->offset),
					static_cast<s64>(parts[i].size));
		kfree(parts);
	}
	mtdpart_arch_split_hook(master, part->mtd.name, part->offset, part->mtd.size);
}

void mtdpart_add_attrs(mtd_partition_record *part)
{
	int err = device_create_file(&part->mtd.device, &dev_attr_offset);
	if (err)
		printk(KERN_WARNING "mtd: failed to create partition attrs, err=%d\n", err);
}

// Registration's result is not looked at: a partition the registry
// refused stays listed, and its removal later answers -ENODEV.
void mtdpart_publish(mtd_device *master, mtd_partition_record *part)
{
	mutex_lock(&mtd_partition_lock);
	list_add(&part->list, &mtd_partition_list);
	mutex_unlock(&mtd_partition_lock);
	mtd_registry_add(&part->mtd);
	if (!mtd_rootfs_split_done)
		mtdpart_split(master, part);
	mtdpart_add_attrs(part);
}

int mtdpart_add_one(mtd_device *master, const char *name, s64 offset, s64 length)
{
	if (offset == static_cast<s64>(MTDPART_OFS_APPEND) || offset == static_cast<s64>(MTDPART_OFS_NEXTBLK))
		return -EINVAL;
	if (length == 0)
		length = static_cast<s64>(master->size) - offset;
	if (length <= 0)
		return -EINVAL;
	mtd_partition_spec spec = {name, static_cast<u64>(length), static_cast<u64>(offset), 0, nullptr};
	mtd_partition_record *part = mtdpart_create(master, &spec, -1, static_cast<u64>(offset));
	if (IS_ERR(part))
		return static_cast<int>(PTR_ERR(part));
	mtdpart_publish(master, part);
	return 0;
}

mtd_partition_record *mtdpart_find(const mtd_device *mtd)
{
	mtd_partition_record *part;
	list_for_each_entry(part, &mtd_partition_list, list) {
		if (&part->mtd == mtd)
			return part;
	}
	return nullptr;
}

}  // namespace

int mtd_add_partitions(mtd_device *master, const mtd_partition_spec *parts, int count)
{
	printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", count, master->name);
	u64 cur_offset = 0;
	for (int i = 0; i < count; i++) {
		mtd_partition_record *part = mtdpart_create(master, &parts[i], i, cur_offset);
		if (IS_ERR(part))
			return static_cast<int>(PTR_ERR(part));
		mtdpart_publish(master, part);
		cur_offset = part->offset + part->mtd.size;
	}
	return 0;
}

int mtd_add_partition(mtd_device *master, const char *name, s64 offset, s64 length)
{
	return mtdpart_add_one(master, name, offset, length);
}

int mtd_del_partition(mtd_device *master, int number)
{
	int ret = -EINVAL;
	mtd_partition_record *part, *next;
	mutex_lock(&mtd_partition_lock);
	list_for_each_entry_safe(part, next, &mtd_partition_list, list) {
		if (part->master != master || part->mtd.number != number)
			continue;
		device_remove_file(&part->mtd.device, &dev_attr_offset);
		ret = mtd_registry_remove(&part->mtd);
		if (ret < 0)
			break;
		list_del(&part->list);
		mtdpart_free(part);
		break;
	}
	mutex_unlock(&mtd_partition_lock);
	return ret;
}

int mtd_remove_partitions(mtd_device *master)
{
	int ret = 0;
	mtd_partition_record *part, *next;
	mutex_lock(&mtd_partition_lock);
	list_for_each_entry_safe(part, next, &mtd_partition_list, list) {
		if (part->master != master)
			continue;
		int err = mtd_registry_remove(&part->mtd);
		if (err < 0) {
			ret = err;
			continue;
		}
		list_del(&part->list);
		mtdpart_free(part);
	}
	mutex_unlock(&mtd_partition_lock);
	return ret;
}

int mtd_is_partition(const mtd_device *mtd)
{
	mutex_lock(&mtd_partition_lock);
	bool found = mtdpart_find(mtd) != nullptr;
	mutex_unlock(&mtd_partition_lock);
	return found;
}

mtd_device *mtdpart_get_master(mtd_device *mtd)
{
	return mtd_is_partition(mtd) ? mtd_to_part(mtd)->master : mtd;
}

u64 mtdpart_get_offset(const mtd_device *mtd)
{
	return mtd_is_partition(mtd) ? mtd_to_part(const_cast<mtd_device *>(mtd))->offset : 0;
}

u64 mtd_get_device_size(const mtd_device *mtd)
{
	return mtd_is_partition(mtd) ? mtd_to_part(const_cast<mtd_device *>(mtd))->master->size : mtd->size;
}

// ---- Parsers --------------------------------------------------------------------------------

void register_mtd_parser(mtd_parser *parser) { list_add(&parser->list, &mtd_parsers); }

void deregister_mtd_parser(mtd_parser *parser) { list_del(&parser->list); }

namespace {

// The parser of that name, newest first, with a reference on its module.
mtd_parser *mtd_parser_find(const char *name)
{
	mtd_parser *p;
	list_for_each_entry(p, &mtd_parsers, list) {
		if (!strcmp(p->name, name) && module_get_if_module(p->owner))
			return p;
	}
	return nullptr;
}

int mtd_parser_run(mtd_parser *p, mtd_device *master, mtd_partition_spec **parts, void *data)
{
	int ret = p->parse(master, parts, data);
	module_put_if_module(p->owner);
	if (ret > 0)
		printk(KERN_NOTICE "%d %s partitions found on MTD device %s\n", ret, p->name, master->name);
	return ret;
}

const char *const mtd_default_parser_names[] = {"cmdlinepart", "ofpart", nullptr};

}  // namespace

// A parser that is missing is no error; one that fails is passed on only
// when no later one runs.
int mtd_parse_partitions(mtd_device *master, const char *const *names, mtd_partition_spec **parts, void *data)
{
	if (!names)
		names = mtd_default_parser_names;
	int ret = 0;
	for (; *names; names++) {
		mtd_parser *p = mtd_parser_find(*names);
		if (!p && !__request_module(true, "%s", *names))
			p = mtd_parser_find(*names);
		if (!p)
			continue;
		ret = mtd_parser_run(p, master, parts, data);
		if (ret > 0)
			break;
	}
	return ret;
}

int parse_mtd_partitions_by_type(mtd_device *master, int kind, mtd_partition_spec **parts, void *data)
{
	int ret = 0;
	mtd_parser *p;
	list_for_each_entry(p, &mtd_parsers, list) {
		if (p->kind != kind || !module_get_if_module(p->owner))
			continue;
		ret = mtd_parser_run(p, master, parts, data);
		if (ret > 0)
			break;
	}
	return ret;
}

}  // namespace quarn
