// The mount scans' common steps, and the YAFFS1 scan: every chunk's tags
// read once in block order; deletions are marked on the chunks themselves,
// and of two headers of one object the 2-bit serial tells the newer.
//
// Flash is outside input: tags and headers that name no possible object,
// kind or parent are counted as dead chunks or put into lost+found, and an
// object whose kind a later header contradicts is reset in RAM without
// writing anything but deletion marks.
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

bool yaffs_scan_type_ok(u32 type) { return type > YAFFS_OBJECT_TYPE_UNKNOWN && type <= YAFFS_OBJECT_TYPE_MAX; }

void yaffs_scan_object_reset(yaffs_object *obj, yaffs_object_type type, int drop_header)
{
	if (drop_header && obj->hdr_chunk > 0) {
		yaffs_chunk_delete(obj->dev, obj->hdr_chunk, 1, __LINE__);
		obj->hdr_chunk = 0;
		obj->valid = 0;
	}
	yaffs_object_change_type(obj, type);
}

int yaffs_scan_attach(yaffs_object *obj, u32 parent_id)
{
	yaffs_dev *dev = obj->dev;
	yaffs_object *parent = nullptr;
	// No object hangs below itself, nor below an id no object can have.
	bool possible = parent_id > 0 && parent_id < YAFFS_MAX_OBJECT_ID && parent_id != obj->obj_id;
	if (possible) {
		parent = yaffs_find_or_create_by_number(dev, static_cast<int>(parent_id), YAFFS_OBJECT_TYPE_DIRECTORY);
		if (!parent)
			return YAFFS_FAIL;
		if (parent->variant_type == YAFFS_OBJECT_TYPE_UNKNOWN)
			yaffs_object_change_type(parent, YAFFS_OBJECT_TYPE_DIRECTORY);
	}
	if (!parent || !yaffs_is_dir(parent)) {
		yaffs_trace(YAFFS_TRACE_ERROR,
			    "yaffs tragedy: attempting to use non-directory as a directory in scan. Put in lost+found.");
		parent = dev->lost_found_dir;
	}
	// A newer header that names a directory of the tree takes the object
	// out of the unlinked or deleted directory an older one put it in.
	if (obj->unlinked && parent != dev->unlinked_dir && parent != dev->deleted_dir) {
		obj->unlinked = 0;
		obj->rename_allowed = 1;
		dev->n_unlinked_files--;
	}
	yaffs_dir_add_child(parent, obj);
	return YAFFS_OK;
}

s64 yaffs_scan_header_size(const yaffs_object *obj, s64 size, s64 otherwise)
{
	if (size >= 0 && size <= yaffs_max_file_size(obj->dev))
		return size;
	yaffs_trace(YAFFS_TRACE_ERROR, "object %d: header size %lld is no file's: ignored", obj->obj_id,
		    static_cast<long long>(size));
	return otherwise;
}

void yaffs_scan_block_done(yaffs_dev *dev, yaffs_block_info *bi, int block)
{
	if (bi->block_state == YAFFS_BLOCK_STATE_SCANNING)
		bi->block_state = YAFFS_BLOCK_STATE_FULL;
	if (bi->block_state == YAFFS_BLOCK_STATE_FULL && bi->pages_in_use == 0 && !bi->has_shrink_hdr)
		yaffs_block_became_dirty(dev, block);
}

// Phase 1 of both scans: the records from the block queries.
void yaffs_scan_survey_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq)
{
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	yaffs_block_bits_clear(dev, block);
	bi->soft_del_pages = 0;
	bi->pages_in_use = 0;
	yaffs_nand_query_block(dev, block, state, seq);
	if (*seq == YAFFS_SEQUENCE_BAD_BLOCK)
		*state = YAFFS_BLOCK_STATE_DEAD;
	bi->block_state = *state;
	bi->seq_number = *seq;
}

// ---- YAFFS1 -----------------------------------------------------------------------------

namespace {

struct shadow_fixer {
	u32 obj_id;
	u32 shadowed_id;
	shadow_fixer *next;
};

// Chunks whose tags the code could not mend, held in use until the scan
// knows the files they may belong to (scan1_unreadable_resolve).
constexpr int UNREADABLE_HELD = 32;

struct scan1 {
	yaffs_dev *dev;
	u8 *buffer;
	list_link hard_links;
	shadow_fixer *fixers;
	yaffs_tags *block_tags;	 // a block's worth
	int unreadable[UNREADABLE_HELD];
	int n_unreadable;
	bool failed;
};

void scan1_data(scan1 *s, yaffs_block_info *bi, int block, int c, int chunk, const yaffs_tags *tags)
{
	yaffs_dev *dev = s->dev;
	yaffs_chunk_bit_set(dev, block, c);
	bi->pages_in_use++;
	yaffs_object *obj = yaffs_find_or_create_by_number(dev, static_cast<int>(tags->obj_id), YAFFS_OBJECT_TYPE_FILE);
	if (!obj || yaffs_file_put_chunk(obj, tags->chunk_id, chunk, 1) != YAFFS_OK) {
		s->failed = true;
		return;
	}
	// The end of the furthest data, by the chunk that stands in the file's
	// last place: of two versions of it (a power cut between a rewrite and
	// the old one's deletion mark) the newer, whatever its length. The
	// file's size follows once every header is known (scan1_sizes).
	if (yaffs_is_file(obj)) {
		// Chunks start at multiples of the chunk size: one starting at or
		// beyond the end lies beyond the last place, one less than a chunk
		// below it is in it.
		yaffs_file_var *file = &obj->variant.file;
		s64 start = static_cast<s64>(dev->chunk_data_bytes) * (tags->chunk_id - 1);
		if (start >= file->scan_size ||
		    (start + dev->chunk_data_bytes >= file->scan_size &&
		     yaffs_file_find_chunk(obj, tags->chunk_id, nullptr) == chunk))
			file->scan_size = start + tags->n_bytes;
	}
}

void scan1_header(scan1 *s, yaffs_block_info *bi, int block, int c, int chunk, const yaffs_tags *tags)
{
	yaffs_dev *dev = s->dev;
	yaffs_chunk_bit_set(dev, block, c);
	bi->pages_in_use++;
	const auto *oh = reinterpret_cast<const yaffs_obj_hdr *>(s->buffer);
	// A header the flash cannot deliver, or one of an impossible kind or
	// for a pseudo-directory, names nothing.
	bool special = tags->obj_id <= YAFFS_OBJECTID_DELETED;
	if (yaffs_nand_read_chunk(dev, chunk, s->buffer, nullptr) != YAFFS_OK || !yaffs_scan_type_ok(oh->type) ||
	    tags->obj_id == YAFFS_OBJECTID_UNLINKED || tags->obj_id == YAFFS_OBJECTID_DELETED ||
	    (special && oh->type != YAFFS_OBJECT_TYPE_DIRECTORY)) {
		yaffs_trace(YAFFS_TRACE_SCAN, "Chunk %d holds no usable header of object %d", chunk, tags->obj_id);
		yaffs_chunk_delete(dev, chunk, 1, __LINE__);
		return;
	}
	auto type = static_cast<yaffs_object_type>(oh->type);
	yaffs_object *obj = yaffs_find_by_number(dev, tags->obj_id);
	if (obj && obj->variant_type != type)
		yaffs_scan_object_reset(obj, type, 1);
	if (!obj)
		obj = yaffs_find_or_create_by_number(dev, static_cast<int>(tags->obj_id), type);
	if (!obj) {
		yaffs_trace(YAFFS_TRACE_ERROR, "yaffs tragedy: Could not make object for object  %d at chunk %d during scan",
			    tags->obj_id, chunk);
		s->failed = true;
		return;
	}
	if (oh->shadows_id > 0 && static_cast<u32>(oh->shadows_id) != tags->obj_id) {
		auto *fixer = static_cast<shadow_fixer *>(kmalloc(sizeof(shadow_fixer), GFP_NOFS));
		if (fixer) {
			fixer->obj_id = tags->obj_id;
			fixer->shadowed_id = static_cast<u32>(oh->shadows_id);
			fixer->next = s->fixers;
			s->fixers = fixer;
			yaffs_trace(YAFFS_TRACE_SCAN, " Shadow fixer: %d shadows %d", fixer->obj_id, fixer->shadowed_id);
		}
	}
	if (obj->valid) {
		if (tags->serial == ((obj->serial + 1u) & 3)) {
			yaffs_chunk_delete(dev, obj->hdr_chunk, 1, 247);
			obj->valid = 0;
		} else {
			yaffs_chunk_delete(dev, chunk, 1, 253);
			return;
		}
	}
	obj->valid = 1;
	obj->mode = oh->mode;
	yaffs_attribs_from_header(obj, oh);
	obj->hdr_chunk = chunk;
	obj->serial = static_cast<u8>(tags->serial);
	if (obj->obj_id == YAFFS_OBJECTID_ROOT || obj->obj_id == YAFFS_OBJECTID_LOSTNFOUND)
		return;
	yaffs_object_set_name_from_header(obj, oh);
	obj->dirty = 0;
	if (yaffs_scan_attach(obj, oh->parent_id) != YAFFS_OK) {
		s->failed = true;
		return;
	}
	switch (obj->variant_type) {
	case YAFFS_OBJECT_TYPE_SYMLINK:
		if (yaffs_alias_from_header(obj, oh) != YAFFS_OK)
			s->failed = true;
		break;
	case YAFFS_OBJECT_TYPE_HARDLINK:
		obj->variant.hardlink.equiv_id = static_cast<u32>(oh->equiv_id);
		list_del_init(&obj->hard_links);
		list_add(&obj->hard_links, &s->hard_links);
		break;
	case YAFFS_OBJECT_TYPE_FILE:
		obj->variant.file.file_size = yaffs_scan_header_size(obj, yaffs_header_file_size(oh), 0);
		break;
	default:
		break;
	}
}

// A file is as long as its newest header says or as its furthest data
// reaches, the longer: data written since the last header (an append
// that a power cut left without one) lies beyond the header's size, and
// a file grown by truncation has its size in the header alone. (A
// truncation writes its header before it deletes chunks, so that no
// header outlives the chunks of an older, longer size.)
void scan1_sizes(yaffs_dev *dev)
{
	if (dev->header_file_size)
		return;
	for (auto &bucket : dev->object_buckets) {
		list_link *pos;
		list_for_each(pos, &bucket.list) {
			yaffs_object *obj = list_entry(pos, yaffs_object, hash_link);
			if (yaffs_is_file(obj) && obj->variant.file.file_size < obj->variant.file.scan_size)
				obj->variant.file.file_size = obj->variant.file.scan_size;
		}
	}
}

void scan1_block(scan1 *s, int block)
{
	yaffs_dev *dev = s->dev;
	yaffs_block_info *bi = yaffs_get_block_info(dev, block);
	if (bi->block_state == YAFFS_BLOCK_STATE_SCANNING)
		yaffs_nand_read_block_tags(dev, block, s->block_tags);
	for (int c = 0; c < dev->chunks_per_block && bi->block_state == YAFFS_BLOCK_STATE_SCANNING && !s->failed; c++) {
		int chunk = block * dev->chunks_per_block + c;
		yaffs_tags &tags = s->block_tags[c];
		if (tags.ecc_result == YAFFS_ECC_RESULT_UNFIXED && s->n_unreadable < UNREADABLE_HELD) {
			s->unreadable[s->n_unreadable++] = chunk;
			yaffs_chunk_bit_set(dev, block, c);
			bi->pages_in_use++;
		} else if (tags.ecc_result == YAFFS_ECC_RESULT_UNFIXED || tags.is_deleted) {
			dev->n_free_chunks++;
		} else if (!tags.chunk_used) {
			if (c == 0) {
				bi->block_state = YAFFS_BLOCK_STATE_EMPTY;
				dev->n_erased_blocks++;
			} else {
				yaffs_trace(YAFFS_TRACE_SCAN, " Allocating from %d %d", block, c);
				// One block takes the writes: an earlier one found
				// partly written is closed, and goes if nothing in it
				// lives.
				int previous = dev->alloc_block;
				yaffs_alloc_block_abandon(dev);
				if (previous > 0)
					yaffs_scan_block_done(dev, yaffs_get_block_info(dev, previous), previous);
				bi->block_state = YAFFS_BLOCK_STATE_ALLOCATING;
				dev->alloc_block = block;
				dev->alloc_chunk = static_cast<u32>(c);
				dev->alloc_finder = block;
			}
			dev->n_free_chunks += dev->chunks_per_block - c;
		} else if (tags.obj_id == 0 || tags.obj_id >= YAFFS_MAX_OBJECT_ID || tags.n_bytes > dev->chunk_data_bytes) {
			yaffs_trace(YAFFS_TRACE_SCAN,
				    "Chunk (%d:%d) with bad tags:obj = %d, chunk_id = %d, n_bytes = %d, ignored", block, c,
				    tags.obj_id, tags.chunk_id, tags.n_bytes);
			dev->n_free_chunks++;
		} else if (tags.chunk_id > 0) {
			scan1_data(s, bi, block, c, chunk, &tags);
		} else {
			scan1_header(s, bi, block, c, chunk, &tags);
		}
	}
	// A partly written block stays the one writes go on in, from its first
	// erased chunk: closed, its erased chunks would count as dead, and the
	// collector would copy its live ones out and erase it after every start
	// (a mount that changes nothing wrote a block's worth). Its first write
	// checks that the chunk is erased (the block's erased check is not
	// skipped), so a page a power cut left half programmed is passed over.
	yaffs_scan_block_done(dev, bi, block);
}

// A chunk whose tags cannot be read holds data the NAND's own code still
// delivers, but nothing says whose: dropped, its place in its file would
// read as zeros, a hole the file never had. Of what its tags may have
// been (two bits wrong at most), a place that only it can fill (a data
// chunk of a file, inside the file's size, where the file has no chunk)
// takes it, so that reading that place fails with EIO; the data itself is
// not trusted, since the place is a guess. Any other such chunk is dead,
// as the scan counts unreadable chunks.
void scan1_unreadable_resolve(scan1 *s)
{
	yaffs_dev *dev = s->dev;
	for (int i = 0; i < s->n_unreadable; i++) {
		int chunk = s->unreadable[i];
		yaffs_tags forms[YAFFS_TAG_CANDIDATES_MOST];
		int n = yaffs_nand_tag_candidates(dev, chunk, forms);
		yaffs_object *owner = nullptr;
		u32 place = 0;
		bool ambiguous = n > YAFFS_TAG_CANDIDATES_MOST;
		for (int k = 0; k < n && !ambiguous; k++) {
			const yaffs_tags &t = forms[k];
			if (t.chunk_id < 1 || t.n_bytes < 1 || t.n_bytes > dev->chunk_data_bytes ||
			    t.obj_id <= YAFFS_OBJECTID_DELETED || t.obj_id >= YAFFS_MAX_OBJECT_ID)
				continue;
			yaffs_object *obj = yaffs_find_by_number(dev, t.obj_id);
			if (!obj || !yaffs_is_file(obj) ||
			    static_cast<s64>(t.chunk_id - 1) * dev->chunk_data_bytes >= obj->variant.file.file_size ||
			    yaffs_file_find_chunk(obj, t.chunk_id, nullptr) >= 0)
				continue;
			if (owner && (owner != obj || place != t.chunk_id))
				ambiguous = true;
			owner = obj;
			place = t.chunk_id;
		}
		if (owner && !ambiguous && yaffs_file_put_chunk(owner, place, chunk, 0) == YAFFS_OK) {
			yaffs_trace(YAFFS_TRACE_ERROR, "chunk %d, its tags unreadable, is chunk %d of object %d: reads of it fail",
				    chunk, place, owner->obj_id);
			continue;
		}
		yaffs_trace(YAFFS_TRACE_ERROR, "chunk %d, its tags unreadable, is of no file known: dropped", chunk);
		yaffs_chunk_delete(dev, chunk, 0, __LINE__);
	}
	s->n_unreadable = 0;
}

// A rename over an existing object that a power cut interrupted: the
// replaced object goes, and the renamed one gets a header that shadows
// nothing. A read-only mount only hides the replaced object and leaves the
// writes to a read-write remount.
void apply_fixers(scan1 *s)
{
	yaffs_dev *dev = s->dev;
	while (s->fixers) {
		shadow_fixer *f = s->fixers;
		s->fixers = f->next;
		yaffs_object *shadowed = yaffs_find_by_number(dev, f->shadowed_id);
		yaffs_object *shadowing = yaffs_find_by_number(dev, f->obj_id);
		if (dev->read_only) {
			if (shadowed && !shadowed->fake)
				yaffs_dir_add_child(dev->unlinked_dir, shadowed);
			f->next = static_cast<shadow_fixer *>(dev->deferred_fixers);
			dev->deferred_fixers = f;
			continue;
		}
		if (shadowed && !shadowed->fake)
			yaffs_object_delete(shadowed);
		if (shadowing)
			yaffs_object_header_write(shadowing, nullptr, 1, 0, 0, nullptr);
		kfree(f);
	}
}

}  // namespace

void yaffs_deferred_fixers_apply(yaffs_dev *dev)
{
	while (dev->deferred_fixers) {
		auto *f = static_cast<shadow_fixer *>(dev->deferred_fixers);
		dev->deferred_fixers = f->next;
		yaffs_object *shadowed = yaffs_find_by_number(dev, f->shadowed_id);
		if (shadowed && !shadowed->fake && shadowed->parent == dev->unlinked_dir) {
			// Its header still names its old place: a header in the
			// deleted directory replaces it before the object goes.
			yaffs_change_obj_name(shadowed, dev->deleted_dir, "deleted", 0, 0);
			yaffs_object_delete(shadowed);
		}
		yaffs_object *shadowing = yaffs_find_by_number(dev, f->obj_id);
		if (shadowing)
			yaffs_object_header_write(shadowing, nullptr, 1, 0, 0, nullptr);
		kfree(f);
	}
}

void yaffs_deferred_fixers_free(yaffs_dev *dev)
{
	while (dev->deferred_fixers) {
		auto *f = static_cast<shadow_fixer *>(dev->deferred_fixers);
		dev->deferred_fixers = f->next;
		kfree(f);
	}
}

int yaffs1_scan(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_SCAN, "yaffs1_scan starts  intstartblk %d intendblk %d...", dev->int_first_block,
		    dev->int_last_block);
	scan1 s = {};
	s.dev = dev;
	INIT_LIST_HEAD(&s.hard_links);
	s.buffer = yaffs_temp_buffer_get(dev);
	if (!s.buffer)
		return YAFFS_FAIL;
	s.block_tags = static_cast<yaffs_tags *>(kmalloc(sizeof(yaffs_tags) * static_cast<size_t>(dev->chunks_per_block), GFP_NOFS));
	if (!s.block_tags) {
		yaffs_temp_buffer_put(dev, s.buffer);
		return YAFFS_FAIL;
	}
	dev->seq_number = YAFFS_LOWEST_SEQUENCE_NUMBER;

	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		yaffs_block_state state;
		u32 seq;
		yaffs_scan_survey_block(dev, b, &state, &seq);
		yaffs_trace(YAFFS_TRACE_SCAN_DEBUG, "Block scanning block %d state %d seq %d", b, state, seq);
		if (state == YAFFS_BLOCK_STATE_DEAD) {
			yaffs_trace(YAFFS_TRACE_BAD_BLOCKS, "block %d is bad", b);
		} else if (state == YAFFS_BLOCK_STATE_EMPTY) {
			yaffs_trace(YAFFS_TRACE_SCAN_DEBUG, "Block empty ");
			dev->n_erased_blocks++;
			dev->n_free_chunks += dev->chunks_per_block;
		}
	}

	for (int b = dev->int_first_block; b <= dev->int_last_block && !s.failed; b++) {
		cond_resched();
		scan1_block(&s, b);
	}

	scan1_sizes(dev);
	scan1_unreadable_resolve(&s);
	yaffs_hardlinks_resolve(dev, &s.hard_links);
	apply_fixers(&s);
	kfree(s.block_tags);
	yaffs_temp_buffer_put(dev, s.buffer);
	if (s.failed)
		return YAFFS_FAIL;
	yaffs_trace(YAFFS_TRACE_SCAN, "yaffs1_scan ends");
	return YAFFS_OK;
}

}  // namespace quarn
