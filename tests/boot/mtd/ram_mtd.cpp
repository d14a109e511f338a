// The RAM-backed test MTD (ram_mtd.h): the cells, the methods that drive
// them as a chip would, and the fault table those methods consult.
#include "ram_mtd.h"

#include "errno.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"

namespace quarn {

namespace {

// Two independent bits in a block's byte of ram->bad, so one block can carry both marks. ram_erase
// refuses on the bad bit alone; a reserved block still erases.
constexpr u8 BLOCK_BAD = 0x1;
constexpr u8 BLOCK_RESERVED = 0x2;

// The layouts a NAND chip of that OOB size has when its board gives none.
void ram_mtd_default_layout(nand_oob_layout *layout, u32 oobsize)
{
	// Zeroing matters twice: ecc_run appends at ecc_byte_count, which must start at 0, and a free
	// region of length 0 ends the list for the two walkers below.
	memset(layout, 0, sizeof(*layout));
	auto ecc_run = [&](u32 first, u32 count) {
		for (u32 i = 0; i < count; i++)
			layout->ecc_positions[layout->ecc_byte_count++] = first + i;
	};
	switch (oobsize) {
	case 8:
		ecc_run(0, 3);
		layout->free_regions[0] = {3, 2};
		layout->free_regions[1] = {6, 2};
		break;
	case 16:
		// Runs accumulate: these two calls give ECC positions 0 to 3, 6 and 7, six in all. Bytes 4
		// and 5 are in neither the ECC nor the free list.
		ecc_run(0, 4);
		ecc_run(6, 2);
		layout->free_regions[0] = {8, 8};
		break;
	case 64:
		ecc_run(40, 24);
		layout->free_regions[0] = {2, 38};
		break;
	case 128:
		ecc_run(80, 48);
		layout->free_regions[0] = {2, 78};
		break;
	default:
		// Byte 0 keeps the bad-block marker; the rest is free.
		if (oobsize > 1)
			layout->free_regions[0] = {1, oobsize - 1};
	}
}

u32 layout_available(const nand_oob_layout *layout)
{
	u32 sum = 0;
	for (int i = 0; i < NAND_MAX_OOB_FREE && layout->free_regions[i].length; i++)
		sum += layout->free_regions[i].length;
	return sum;
}

// Byte index of free byte n of a page's OOB area (n < available).
u32 layout_free_byte(const nand_oob_layout *layout, u32 n)
{
	// Walks the regions, taking each passed length off n. With regions {3, 2} and {6, 2}, n = 3
	// passes the first, becomes 1 and lands on byte 7.
	for (int i = 0; i < NAND_MAX_OOB_FREE && layout->free_regions[i].length; i++) {
		if (n < layout->free_regions[i].length)
			return layout->free_regions[i].offset + n;
		n -= layout->free_regions[i].length;
	}
	return 0;
}

u32 ram_random(ram_mtd *ram)
{
	// A xorshift step. A state of 0 would stay 0 for good, which is why ram_mtd_reseed replaces a
	// zero seed.
	u32 x = ram->random_state;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	ram->random_state = x;
	return x;
}

// The first fault of the table that hits this operation, or none. Every
// matching entry counts the operation against its skip.
ram_mtd_fault *ram_fault_hit(ram_mtd *ram, ram_mtd_op op, u32 unit)
{
	ram_mtd_fault *hit = nullptr;
	for (int i = 0; i < ram->fault_count; i++) {
		ram_mtd_fault *f = &ram->faults[i];
		// An entry whose times has reached 0 is spent and no longer matches; a negative times is
		// never counted down, so it goes on matching.
		if (f->op != op || (f->unit != RAM_MTD_ANY_UNIT && f->unit != unit) || !f->times)
			continue;
		// The loop runs on after a hit so that later entries still count this operation. Take A
		// (skip 0, times 1) and B (skip 1, times 1) on the same page: the first read hits A and
		// uses up B's skip, the second finds A spent and hits B. A later entry that is ready but
		// not first keeps its times.
		if (f->skip) {
			f->skip--;
			continue;
		}
		if (!hit) {
			hit = f;
			if (f->times > 0)
				f->times--;
			ram->counts.faults_hit++;
		}
	}
	return hit;
}

// How a read of one page through ECC comes out: 0 with *flips corrected,
// -EBADMSG (uncorrectable) or another error. Raw reads see only errors.
int ram_read_outcome(ram_mtd *ram, u32 page, bool raw, u32 *flips)
{
	*flips = 0;
	ram->counts.page_reads++;
	// A table hit settles the outcome before the random rates are looked at, so it draws nothing
	// from the generator. A raw read that hits an -EBADMSG entry still uses up one of its times,
	// but comes out as 0 with no flips.
	if (ram_mtd_fault *f = ram_fault_hit(ram, RAM_MTD_OP_READ, page)) {
		if (f->error && (f->error != -EBADMSG || !raw))
			return f->error;
		*flips = raw ? 0 : f->bitflips;
		return 0;
	}
	if (raw || !ram->mtd.ecc_strength)
		return 0;
	// The order of these tests fixes how many numbers a read draws, and so what a given seed
	// produces. A rate of 0 draws none, and an uncorrectable result skips the flip draw.
	if (ram->uncorrectable_rate && ram_random(ram) % ram->uncorrectable_rate == 0)
		return -EBADMSG;
	// The modulo plus 1 keeps the count correctable: with strength 4 it is 1 to 4.
	if (ram->flip_rate && ram_random(ram) % ram->flip_rate == 0)
		*flips = 1 + ram_random(ram) % ram->mtd.ecc_strength;
	return 0;
}

// Data of an uncorrectable page is delivered as the chip gave it: with a
// bit wrong.
void ram_flip_a_bit(ram_mtd *ram, u8 *buf, size_t len)
{
	if (len) {
		// One draw picks both byte and bit. For r = 0x00050003 and len 512, byte 3 is XORed with
		// 0x20. The caller's buffer changes, not the cells, so a later read can still succeed.
		u32 r = ram_random(ram);
		buf[r % len] ^= static_cast<u8>(1u << ((r >> 16) & 7));
	}
}

// What a multi-page read gathers: the worst page's flip count, not the sum, and whether some page
// was uncorrectable.
struct read_result {
	u32 max_flips;
	bool failed;
};

// Reads [from, from + len) page by page into buf, raw or through ECC.
int ram_read_data(ram_mtd *ram, u64 from, size_t len, size_t *done, u8 *buf, bool raw, read_result *res)
{
	u32 ws = ram->config.writesize;
	while (len) {
		// The first piece stops at the page end. With 2048-byte pages, from = 3000 and len = 2000
		// give 1096 bytes of page 1, then 904 of page 2.
		u32 page = static_cast<u32>(from / ws), col = static_cast<u32>(from % ws);
		size_t n = ws - col < len ? ws - col : len;
		u32 flips;
		int r = ram_read_outcome(ram, page, raw, &flips);
		// Other errors stop before this page is copied, leaving *done at the bytes of the earlier
		// pages. -EBADMSG does not stop the loop: the page is delivered, the failure is noted in
		// res, and the rest is still read.
		if (r && r != -EBADMSG)
			return r;
		memcpy(buf, ram->data + from, n);
		if (r == -EBADMSG) {
			ram_flip_a_bit(ram, buf, n);
			ram->mtd.ecc_counters.ecc_failures++;
			// The check of ecc_strength is needed because a fault entry can report bitflips on a
			// chip configured without ECC.
			res->failed = true;
		} else if (flips && ram->mtd.ecc_strength) {
			ram->mtd.ecc_counters.corrected_bits += flips;
			if (flips > res->max_flips)
				res->max_flips = flips;
		}
		from += n;
		buf += n;
		len -= n;
		*done += n;
	}
	return 0;
}

inline void ram_program_bytes(const ram_mtd *ram, u8 *cells, const u8 *src, size_t n)
{
	if (ram->config.plain_overwrite) {
		memcpy(cells, src, n);
		return;
	}
	// Programming can turn 1 into 0 but not back: 0x3C over cells holding 0xF0 leaves 0x30. An
	// erase is what brings the 1 bits back.
	for (size_t i = 0; i < n; i++)
		cells[i] &= src[i];
}

// The smallest unit a program may cover.
inline u32 ram_program_unit(const ram_mtd *ram) { return ram->config.writesize >> ram->config.subpage_shift; }

// Programs whole program units; a torn program leaves a seeded prefix of
// the page programmed and fails.
int ram_program_data(ram_mtd *ram, u64 to, size_t len, size_t *done, const u8 *buf)
{
	u32 unit = ram_program_unit(ram), ws = ram->config.writesize;
	// Start and length must both be whole units. With writesize 2048 and subpage_shift 2 the unit
	// is 512, so a write of 1024 bytes at 512 passes and one at 100 is refused before any cell
	// changes.
	if (to % unit || len % unit)
		return -EINVAL;
	while (len) {
		u32 page = static_cast<u32>(to / ws), col = static_cast<u32>(to % ws);
		size_t n = ws - col < len ? ws - col : len;
		ram->counts.page_programs++;
		if (ram_mtd_fault *f = ram_fault_hit(ram, RAM_MTD_OP_PROGRAM, page)) {
			// The modulo gives a prefix of 0 to n - 1 bytes, so the tear alone never covers the
			// whole piece. When the error is then returned, *done leaves the torn bytes out.
			if (f->torn)
				ram_program_bytes(ram, ram->data + to, buf, ram_random(ram) % n);
			if (f->error)
				return f->error;
		}
		ram_program_bytes(ram, ram->data + to, buf, n);
		to += n;
		buf += n;
		len -= n;
		*done += n;
	}
	return 0;
}

int ram_read(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	ram_mtd *ram = mtd_to_ram(mtd);
	*done = 0;
	if (static_cast<u64>(from) + len > mtd->size)
		return -EINVAL;
	read_result res = {};
	int r = ram_read_data(ram, static_cast<u64>(from), len, done, buf, false, &res);
	if (r)
		return r;
	// -EBADMSG comes after the full range was delivered, with *done equal to the requested length.
	// Otherwise pages with 0, 3 and 1 flips answer 3.
	return res.failed ? -EBADMSG : static_cast<int>(res.max_flips);
}

int ram_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	*done = 0;
	if (static_cast<u64>(to) + len > mtd->size)
		return -EINVAL;
	return ram_program_data(mtd_to_ram(mtd), static_cast<u64>(to), len, done, buf);
}

int ram_erase(mtd_device *mtd, mtd_erase_request *req)
{
	ram_mtd *ram = mtd_to_ram(mtd);
	u32 es = mtd->erasesize;
	if (req->address % es || req->length % es || req->address + req->length > mtd->size) {
		req->state = MTD_ERASE_FAILED;
		return -EINVAL;
	}
	req->state = MTD_ERASING;
	u32 pages_per_block = es / ram->config.writesize;
	// Blocks are erased in order, and a failure leaves the earlier ones erased, with fail_address
	// naming the block that stopped the run.
	for (u64 at = req->address; at < req->address + req->length; at += es) {
		u32 block = static_cast<u32>(at / es);
		int err = 0;
		// A bad block answers first, so it uses up no skip or times of the erase faults. A fault
		// entry with error 0 still fails the erase, as -EIO.
		if (ram->bad[block] & BLOCK_BAD)
			err = -EIO;
		else if (ram_mtd_fault *f = ram_fault_hit(ram, RAM_MTD_OP_ERASE, block))
			err = f->error ? f->error : -EIO;
		if (err) {
			req->state = MTD_ERASE_FAILED;
			req->fail_address = at;
			return err;
		}
		memset(ram->data + at, 0xFF, es);
		// The OOB cells are stored apart from the data and need their own erase. With 64 pages per
		// block, block 3 starts at page 192.
		if (ram->oob)
			memset(ram_mtd_page_oob(ram, block * pages_per_block), 0xFF,
			       static_cast<size_t>(pages_per_block) * ram->config.oobsize);
		ram->counts.block_erases++;
	}
	// The state is set before the callback, which is handed the request. The failure paths above
	// return without calling it.
	req->state = MTD_ERASE_DONE;
	mtd_erase_callback(req);
	return 0;
}

// The OOB geometry of a request: bytes per page in its mode, and whether
// the OOB part fits the pages from `page` on.
int ram_oob_check(ram_mtd *ram, u32 page, const mtd_oob_request *ops, u32 *per_page)
{
	if (ops->mode > MTD_OPS_RAW)
		return -EINVAL;
	*per_page = ops->mode == MTD_OPS_AUTO_OOB ? ram->mtd.oob_available : ram->config.oobsize;
	// Without an OOB part there is no range to check: ram_oob_pages is then not called, or loops
	// zero times.
	if (!ops->oob_buffer || !ops->oob_length)
		return 0;
	// The offset applies to the first page, so it must fall within one page's bytes. With 64 bytes
	// per page and two pages left, room is 128: offset 10 takes up to 118 bytes.
	if (ops->oob_offset >= *per_page || page >= ram->pages)
		return -EINVAL;
	u64 room = static_cast<u64>(ram->pages - page) * *per_page;
	if (ops->oob_offset + static_cast<u64>(ops->oob_length) > room)
		return -EINVAL;
	return 0;
}

// Moves n OOB bytes of page between the request's buffer and the cells,
// from byte col of the page's OOB in the request's mode.
void ram_oob_move(ram_mtd *ram, u32 page, u32 col, u8 *buf, size_t n, bool program, u32 mode)
{
	u8 *cells = ram_mtd_page_oob(ram, page);
	for (size_t i = 0; i < n; i++) {
		// In auto mode col counts free bytes, which may lie in separate regions, so each byte is
		// mapped by itself. With the default 64-byte layout, col 0 is byte 2.
		u32 at = mode == MTD_OPS_AUTO_OOB ? layout_free_byte(ram->mtd.oob_layout, col + static_cast<u32>(i))
						  : col + static_cast<u32>(i);
		if (program)
			ram_program_bytes(ram, &cells[at], &buf[i], 1);
		else
			buf[i] = cells[at];
	}
}

// The OOB part of a request, page by page from `page`. An OOB-only
// request reads or programs each page it touches, with that page's faults.
int ram_oob_pages(ram_mtd *ram, u32 page, u32 per_page, mtd_oob_request *ops, bool program, read_result *res)
{
	bool raw = ops->mode == MTD_OPS_RAW;
	size_t left = ops->oob_length;
	u32 col = ops->oob_offset;
	// Pages after the first start at column 0. With 38 bytes per page, offset 30 and length 50,
	// the pieces are 8, 38 and 4 bytes.
	for (u32 p = page; left; p++, col = 0) {
		size_t n = per_page - col < left ? per_page - col : left;
		// A request that also carries data has had its page counts and faults handled by the data
		// step, so they are not applied a second time here.
		if (!ops->data_buffer && program) {
			ram->counts.page_programs++;
			ram_mtd_fault *f = ram_fault_hit(ram, RAM_MTD_OP_PROGRAM, p);
			if (f && f->torn)
				ram_oob_move(ram, p, col, ops->oob_buffer + ops->oob_done_length, ram_random(ram) % n, true,
					     ops->mode);
			if (f && f->error)
				return f->error;
		} else if (!ops->data_buffer) {
			u32 flips;
			int r = ram_read_outcome(ram, p, raw, &flips);
			if (r && r != -EBADMSG)
				return r;
			if (r == -EBADMSG)
				res->failed = true;
			else if (flips > res->max_flips)
				res->max_flips = flips;
		}
		ram_oob_move(ram, p, col, ops->oob_buffer + ops->oob_done_length, n, program, ops->mode);
		// Also the cursor into oob_buffer, which is why ram_oob_request must zero it before the
		// first page.
		ops->oob_done_length += n;
		left -= n;
	}
	return 0;
}

// Data first, then the OOB bytes, as one request.
int ram_oob_request(mtd_device *mtd, loff_t at, mtd_oob_request *ops, bool program)
{
	ram_mtd *ram = mtd_to_ram(mtd);
	u32 page = static_cast<u32>(static_cast<u64>(at) / ram->config.writesize), per_page;
	ops->done_length = ops->oob_done_length = 0;
	// The OOB range is checked before data moves, so a request with a bad OOB range programs
	// nothing.
	int err = ram_oob_check(ram, page, ops, &per_page);
	if (err)
		return err;
	read_result res = {};
	if (ops->data_buffer) {
		if (static_cast<u64>(at) + ops->length > mtd->size)
			return -EINVAL;
		if (program)
			err = ram_program_data(ram, static_cast<u64>(at), ops->length, &ops->done_length, ops->data_buffer);
		else
			err = ram_read_data(ram, static_cast<u64>(at), ops->length, &ops->done_length, ops->data_buffer,
					    ops->mode == MTD_OPS_RAW, &res);
		// A data error ends the request before its OOB bytes are touched. An uncorrectable read is
		// not such an error: it is held in res, and the OOB bytes are still delivered.
		if (err)
			return err;
	}
	if (ops->oob_buffer) {
		err = ram_oob_pages(ram, page, per_page, ops, program, &res);
		if (err)
			return err;
	}
	if (program || ops->mode == MTD_OPS_RAW)
		return 0;
	return res.failed ? -EBADMSG : static_cast<int>(res.max_flips);
}

int ram_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops) { return ram_oob_request(mtd, from, ops, false); }

int ram_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *ops) { return ram_oob_request(mtd, to, ops, true); }

int ram_block_isbad(mtd_device *mtd, loff_t ofs)
{
	ram_mtd *ram = mtd_to_ram(mtd);
	// Every offset inside a block gives the same answer. The offset must lie within the device, as
	// it indexes the table directly.
	return ram->bad[static_cast<u64>(ofs) / mtd->erasesize] & BLOCK_BAD ? 1 : 0;
}

int ram_block_isreserved(mtd_device *mtd, loff_t ofs)
{
	ram_mtd *ram = mtd_to_ram(mtd);
	return ram->bad[static_cast<u64>(ofs) / mtd->erasesize] & BLOCK_RESERVED ? 1 : 0;
}

int ram_block_markbad(mtd_device *mtd, loff_t ofs)
{
	ram_mtd *ram = mtd_to_ram(mtd);
	u32 block = static_cast<u32>(static_cast<u64>(ofs) / mtd->erasesize);
	// An injected error returns before the mark is set, so the block stays as it was.
	if (ram_mtd_fault *f = ram_fault_hit(ram, RAM_MTD_OP_MARKBAD, block))
		if (f->error)
			return f->error;
	// Marking a block twice counts it once in bad_blocks.
	if (!(ram->bad[block] & BLOCK_BAD)) {
		ram->bad[block] |= BLOCK_BAD;
		mtd->ecc_counters.bad_blocks++;
	}
	return 0;
}

bool ram_config_sane(const ram_mtd_config *c)
{
	// The zero tests come first because the remainders after them divide by these values.
	if (!c->size || !c->erasesize || !c->writesize || c->erasesize % c->writesize || c->size % c->erasesize)
		return false;
	// Too large a shift leaves a program unit of 0, by which ram_program_data would divide: 2048
	// >> 12 is 0.
	if (c->subpage_shift < 0 || (c->writesize >> c->subpage_shift) == 0)
		return false;
	// Page numbers are held in u32 throughout.
	return c->size / c->writesize <= 0xFFFFFFFFull;
}

}  // namespace

ram_mtd *ram_mtd_create(const ram_mtd_config *config)
{
	if (!ram_config_sane(config))
		return nullptr;
	// Zeroed memory leaves the array pointers null, so ram_mtd_destroy can clean up after a
	// partial allocation. It also starts the fault table, rates and counters empty.
	auto *ram = static_cast<ram_mtd *>(kzalloc(sizeof(ram_mtd), GFP_KERNEL));
	if (!ram)
		return nullptr;
	// A shallow copy: the name and layout pointers are still the caller's and must stay valid as
	// long as the device uses them.
	ram->config = *config;
	ram->pages = static_cast<u32>(config->size / config->writesize);
	ram->blocks = static_cast<u32>(config->size / config->erasesize);
	ram->data = static_cast<u8 *>(vmalloc(static_cast<unsigned long>(config->size)));
	ram->bad = static_cast<u8 *>(vzalloc(ram->blocks));
	if (config->oobsize)
		ram->oob = static_cast<u8 *>(vmalloc(static_cast<unsigned long>(ram->pages) * config->oobsize));
	if (!ram->data || !ram->bad || (config->oobsize && !ram->oob)) {
		ram_mtd_destroy(ram);
		return nullptr;
	}
	memset(ram->data, 0xFF, static_cast<size_t>(config->size));
	if (ram->oob)
		memset(ram->oob, 0xFF, static_cast<size_t>(ram->pages) * config->oobsize);
	ram_mtd_reseed(ram, config->seed);

	mtd_device *mtd = &ram->mtd;
	mtd->type = config->type ? config->type : MTD_NANDFLASH;
	mtd->flags = config->flags ? config->flags : MTD_WRITABLE;
	mtd->size = config->size;
	mtd->erasesize = config->erasesize;
	mtd->writesize = config->writesize;
	mtd->write_buffer_size = config->writesize;
	mtd->oobsize = config->oobsize;
	mtd->name = config->name;
	mtd->ecc_strength = config->ecc_strength;
	mtd->bitflip_threshold = config->bitflip_threshold ? config->bitflip_threshold : config->ecc_strength;
	mtd->ecc_step_size = config->ecc_step_size ? config->ecc_step_size : config->writesize;
	mtd->subpage_shift = config->subpage_shift;
	mtd->erase = ram_erase;
	mtd->read = ram_read;
	mtd->write = ram_write;
	mtd->block_isbad = ram_block_isbad;
	mtd->block_isreserved = ram_block_isreserved;
	mtd->block_markbad = ram_block_markbad;
	// With no OOB bytes, read_oob, write_oob and oob_layout stay null from the zeroed allocation.
	if (config->oobsize) {
		if (!config->layout) {
			ram_mtd_default_layout(&ram->own_layout, config->oobsize);
			ram->own_layout.available = layout_available(&ram->own_layout);
			mtd->oob_layout = &ram->own_layout;
		} else {
			mtd->oob_layout = config->layout;
		}
		// Summed from the free regions for a caller's layout too, so its own available field is
		// not consulted here. This sum is the per-page limit in auto mode.
		mtd->oob_available = layout_available(mtd->oob_layout);
		mtd->read_oob = ram_read_oob;
		mtd->write_oob = ram_write_oob;
	}
	return ram;
}

void ram_mtd_destroy(ram_mtd *ram)
{
	if (!ram)
		return;
	// The arrays go before ram, which holds their pointers.
	vfree(ram->data);
	vfree(ram->oob);
	vfree(ram->bad);
	kfree(ram);
}

void ram_mtd_set_bad(ram_mtd *ram, u32 block)
{
	// Sets the mark directly, without consulting the fault table as ram_block_markbad does. Blocks
	// out of range are ignored.
	if (block < ram->blocks && !(ram->bad[block] & BLOCK_BAD)) {
		ram->bad[block] |= BLOCK_BAD;
		ram->mtd.ecc_counters.bad_blocks++;
	}
}

void ram_mtd_set_reserved(ram_mtd *ram, u32 block)
{
	if (block < ram->blocks)
		ram->bad[block] |= BLOCK_RESERVED;
}

int ram_mtd_add_fault(ram_mtd *ram, const ram_mtd_fault *fault)
{
	if (ram->fault_count == RAM_MTD_MAX_FAULTS)
		return -ENOSPC;
	// The table holds a copy, whose skip and times are counted down; the caller's entry stays
	// unchanged. Order of adding matters, since the first ready match wins.
	ram->faults[ram->fault_count++] = *fault;
	return 0;
}

// Forgets the entries but keeps the faults_hit count.
void ram_mtd_clear_faults(ram_mtd *ram) { ram->fault_count = 0; }

void ram_mtd_set_rates(ram_mtd *ram, u32 flip_rate, u32 uncorrectable_rate)
{
	ram->flip_rate = flip_rate;
	ram->uncorrectable_rate = uncorrectable_rate;
}

void ram_mtd_reseed(ram_mtd *ram, u32 seed) { ram->random_state = seed ? seed : 0x9E3779B9u; }

}  // namespace quarn
