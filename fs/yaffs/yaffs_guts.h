// YAFFS, the flash file system of the board's NAND: what it keeps in RAM
// and the operations of its core.
//
// Every piece of data is a chunk (one NAND page of data plus its tags),
// written once and never rewritten in place: an update writes a new chunk
// and deletes the old one, and blocks whose chunks are all dead are erased.
// The device record below holds one mounted file system; its objects
// (files, directories, symbolic links, hard links, special files) map
// file chunk indexes to NAND chunks through a tree of tnodes.
//
// Conventions: internal operations return YAFFS_OK (1) or YAFFS_FAIL (0),
// chunk writers a chunk number or -1, the byte-range operations a count or
// a negative error. Everything here runs under the mount's gross lock.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct mtd_device;
struct inode_cache;
struct attr_change_request;

constexpr int YAFFS_OK = 1;
constexpr int YAFFS_FAIL = 0;

// ---- Fixed limits -------------------------------------------------------------------------

constexpr int YAFFS_NOBJECT_BUCKETS = 256;
constexpr int YAFFS_MAX_NAME_LENGTH = 255;
constexpr int YAFFS_MAX_HEADER_NAME = 254;
constexpr int YAFFS_SHORT_NAME_LENGTH = 15;
constexpr int YAFFS_MAX_ALIAS_LENGTH = 159;
constexpr int YAFFS_NTNODES_LEVEL0 = 16;
constexpr int YAFFS_TNODES_LEVEL0_BITS = 4;
constexpr int YAFFS_NTNODES_INTERNAL = 8;
constexpr int YAFFS_TNODES_INTERNAL_BITS = 3;
constexpr int YAFFS_TNODES_MAX_LEVEL = 8;
constexpr u32 YAFFS_MAX_CHUNK_ID = 0x0FFFFFFF;
constexpr u32 YAFFS1_MAX_CHUNK_ID = 0x000FFFFF;
constexpr int YAFFS_ALLOCATION_NTNODES = 100;
constexpr int YAFFS_ALLOCATION_NOBJECTS = 100;
constexpr int YAFFS_N_TEMP_BUFFERS = 6;
constexpr int YAFFS_MAX_SHORT_OP_CACHES = 20;
constexpr int YAFFS_GC_GOOD_ENOUGH = 2;
constexpr int YAFFS_GC_PASSIVE_THRESHOLD = 4;
constexpr int YAFFS_GC_PASSIVE_COPIES = 5;
constexpr int YAFFS_SMALL_HOLE_THRESHOLD = 4;
constexpr int YAFFS_CHUNK_ERROR_STRIKES = 4;
constexpr int YAFFS_INBAND_TAGS_BYTES = 16;
constexpr int YAFFS_OBJECT_HEADER_BYTES = 512;

constexpr u32 YAFFS_OBJECTID_ROOT = 1;
constexpr u32 YAFFS_OBJECTID_LOSTNFOUND = 2;
constexpr u32 YAFFS_OBJECTID_UNLINKED = 3;
constexpr u32 YAFFS_OBJECTID_DELETED = 4;
constexpr u32 YAFFS_OBJECTID_SUMMARY = 0x10;
constexpr u32 YAFFS_MAX_OBJECT_ID = 0x40000;

// Sequence numbers in the tags (YAFFS2).
constexpr u32 YAFFS_SEQUENCE_ERASED = 0xFFFFFFFF;
constexpr u32 YAFFS_SEQUENCE_CHECKPOINT_DATA = 0x21;
constexpr u32 YAFFS_SEQUENCE_BAD_BLOCK = 0xFFFF0000;
constexpr u32 YAFFS_LOWEST_SEQUENCE_NUMBER = 0x1000;
constexpr u32 YAFFS_HIGHEST_SEQUENCE_NUMBER = 0xEFFFFF00;

enum yaffs_object_type : u32 {
	YAFFS_OBJECT_TYPE_UNKNOWN = 0,
	YAFFS_OBJECT_TYPE_FILE = 1,
	YAFFS_OBJECT_TYPE_SYMLINK = 2,
	YAFFS_OBJECT_TYPE_DIRECTORY = 3,
	YAFFS_OBJECT_TYPE_HARDLINK = 4,
	YAFFS_OBJECT_TYPE_SPECIAL = 5,
};
constexpr u32 YAFFS_OBJECT_TYPE_MAX = YAFFS_OBJECT_TYPE_SPECIAL;

// The numbers are written into checkpoints.
enum yaffs_block_state : u32 {
	YAFFS_BLOCK_STATE_UNKNOWN = 0,
	YAFFS_BLOCK_STATE_NEEDS_SCAN = 1,
	YAFFS_BLOCK_STATE_SCANNING = 2,
	YAFFS_BLOCK_STATE_EMPTY = 3,
	YAFFS_BLOCK_STATE_ALLOCATING = 4,
	YAFFS_BLOCK_STATE_FULL = 5,
	YAFFS_BLOCK_STATE_DIRTY = 6,
	YAFFS_BLOCK_STATE_CHECKPOINT = 7,
	YAFFS_BLOCK_STATE_COLLECTING = 8,
	YAFFS_BLOCK_STATE_DEAD = 9,
};
// The names verification prints, by state number.
extern const char *const yaffs_block_state_names[10];

// Callers test for results above NO_ERROR and below UNFIXED.
enum yaffs_ecc_result : u32 {
	YAFFS_ECC_RESULT_UNKNOWN = 0,
	YAFFS_ECC_RESULT_NO_ERROR = 1,
	YAFFS_ECC_RESULT_FIXED = 2,
	YAFFS_ECC_RESULT_UNFIXED = 3,
};

// ---- Tags: what a chunk's spare bytes say about it, in memory --------------------------

struct yaffs_tags {
	u32 chunk_used;	 // 0 for an erased chunk
	u32 obj_id;
	u32 chunk_id;	 // 0: an object header; n >= 1: data chunk n
	u32 n_bytes;	 // valid data bytes of a data chunk
	yaffs_ecc_result ecc_result;
	u32 block_bad;
	u32 is_deleted;	 // YAFFS1: deleted in place
	u32 serial;	 // YAFFS1: serial of an object header
	u32 seq_number;	 // YAFFS2: the block's sequence number
	// Extra fields of a YAFFS2 object header, valid with has_extra.
	u32 has_extra;
	u32 extra_parent_id;
	u32 extra_is_shrink;
	u32 extra_shadows;
	u32 extra_obj_type;
	s64 extra_file_size;
	u32 extra_equiv_id;
};

// ---- Blocks -------------------------------------------------------------------------------

// One per block; the first word is copied verbatim into checkpoints.
struct yaffs_block_info {
	s32 soft_del_pages : 10;  // chunks of soft-deleted files still counted in use (YAFFS1)
	s32 pages_in_use : 10;	  // written and not deleted (soft-deleted ones included)
	u32 block_state : 4;	  // yaffs_block_state
	u32 needs_retiring : 1;	  // retire instead of erase once dirty
	u32 skip_erased_check : 1;  // known blank or known good: writes need no blank check
	u32 gc_prioritise : 1;	  // a chunk error was seen: collect soon
	u32 chunk_error_strikes : 3;
	u32 has_summary : 1;
	u32 has_shrink_hdr : 1;	  // holds a shrink header: collect only when nothing older is dirty
	u32 seq_number;		  // given when the block was taken for writing; 0 after an erase
};
static_assert(sizeof(yaffs_block_info) == 8, "two words per block");

// ---- The tnode tree -----------------------------------------------------------------------

// A cell of tnode_bytes bytes: eight children at the internal levels, a
// packed array of 16 entries of tnode_width bits at level 0 (entry i from
// bit i * tnode_width, least significant bit first, across word ends).
struct yaffs_tnode {
	yaffs_tnode *internal[YAFFS_NTNODES_INTERNAL];
};
inline u32 *yaffs_tnode_words(yaffs_tnode *tn) { return reinterpret_cast<u32 *>(tn); }

// ---- Objects ------------------------------------------------------------------------------

struct yaffs_dev;

struct yaffs_file_var {
	s64 file_size;
	s64 scan_size;
	s64 shrink_size;
	int top_level;	// height of the tree: 0 when top is a level-0 tnode
	yaffs_tnode *top;
};

struct yaffs_dir_var {
	list_link children;	 // newest first, through yaffs_object::siblings
	list_link dirty_link;	 // on yaffs_dev::dirty_dirs while a header rewrite waits
};

struct yaffs_symlink_var {
	char *alias;
};

struct yaffs_hardlink_var {
	struct yaffs_object *equiv_obj;
	u32 equiv_id;
};

union yaffs_object_variant {
	yaffs_file_var file;
	yaffs_dir_var dir;
	yaffs_symlink_var symlink;
	yaffs_hardlink_var hardlink;
};

struct yaffs_object {
	u16 deleted : 1;	// the data is being deleted
	u16 soft_deleted : 1;	// the data chunks were soft-deleted
	u16 unlinked : 1;	// lives in the unlinked or deleted pseudo-directory
	u16 fake : 1;		// RAM only (the four special directories)
	u16 rename_allowed : 1;
	u16 unlink_allowed : 1;
	u16 dirty : 1;		// the header on flash is out of date
	u16 valid : 1;		// a header has been seen (scans)
	u16 lazy_loaded : 1;	// name, mode, attributes and alias not loaded yet
	u16 deferred_free : 1;	// removed, the record waits for its inode
	u16 being_created : 1;
	u16 shadowed : 1;	// another object took over the name (scans, renames)
	u16 xattr_known : 1;
	u16 has_xattr : 1;
	u8 serial;		// of the header chunk's tags
	u16 name_sum;
	yaffs_dev *dev;
	list_link hash_link;
	list_link hard_links;	// head (ordinary object) or membership (hard link)
	yaffs_object *parent;
	list_link siblings;	// in the parent's children; on the pool's free list when free
	s32 hdr_chunk;		// NAND chunk of the current header, 0 for none
	s32 n_data_chunks;
	u32 obj_id;
	u32 mode;
	char short_name[YAFFS_SHORT_NAME_LENGTH + 1];
	u32 uid;
	u32 gid;
	u32 atime;
	u32 mtime;
	u32 ctime;
	u32 rdev;  // old 16-bit encoding
	inode_cache *inode;
	yaffs_object_type variant_type;
	yaffs_object_variant variant;
};

struct yaffs_object_bucket {
	list_link list;
	int count;
};

// ---- Pools --------------------------------------------------------------------------------

struct yaffs_batch {
	yaffs_batch *next;
	void *memory;
};

struct yaffs_allocator {
	int n_tnodes_created;
	yaffs_tnode *free_tnodes;	// linked through each free cell's first word
	int n_free_tnodes;
	yaffs_batch *tnode_batches;
	int n_objects_created;
	list_link free_objects;	// through siblings
	int n_free_objects;
	yaffs_batch *object_batches;
};

// ---- The short-operation cache ----------------------------------------------------------

struct yaffs_cache_entry {
	yaffs_object *object;  // none: the entry is free
	int chunk_id;
	int last_use;
	int dirty;
	int n_bytes;  // valid bytes to write back
	int locked;   // only while data is copied in or out
	u8 *data;     // chunk_total_bytes
};

// ---- The device ---------------------------------------------------------------------------

struct yaffs_temp_buffer {
	u8 *buffer;
	int in_use;
};

// The flash driver, in flash numbers.
struct yaffs_driver_ops {
	int (*write_chunk)(yaffs_dev *dev, int nand_chunk, const u8 *data, int data_len, const u8 *oob, int oob_len);
	int (*read_chunk)(yaffs_dev *dev, int nand_chunk, u8 *data, int data_len, u8 *oob, int oob_len,
			  yaffs_ecc_result *ecc_result);
	int (*erase)(yaffs_dev *dev, int block);
	int (*mark_bad)(yaffs_dev *dev, int block);
	int (*check_bad)(yaffs_dev *dev, int block);  // OK for a good block, FAIL for a bad one
	int (*initialise)(yaffs_dev *dev);
	int (*deinitialise)(yaffs_dev *dev);
	// Optional: the spare bytes of n consecutive chunks, per_chunk bytes
	// each, in one request; FAIL when it cannot (the caller reads chunk by
	// chunk).
	int (*read_spares)(yaffs_dev *dev, int first_chunk, int n, u8 *spares, int per_chunk);
};

// The most tag candidates (read_tag_candidates) a caller is given: more
// than that leave a chunk's place ambiguous anyway.
constexpr int YAFFS_TAG_CANDIDATES_MOST = 8;

// The tag handler of the device's mode, in flash numbers.
struct yaffs_tags_ops {
	int (*write_chunk)(yaffs_dev *dev, int nand_chunk, const u8 *data, const yaffs_tags *tags);
	int (*read_chunk)(yaffs_dev *dev, int nand_chunk, u8 *data, yaffs_tags *tags);
	int (*query_block)(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq_number);
	int (*mark_bad)(yaffs_dev *dev, int block);
	// Optional: the tags of every chunk of a block at once (a mount scan);
	// FAIL when it cannot.
	int (*read_block_tags)(yaffs_dev *dev, int block, yaffs_tags *tags);
	// Optional: what the live tags of a chunk whose code cannot mend them
	// may have been, the first YAFFS_TAG_CANDIDATES_MOST into out, and how
	// many there are (0 for a deleted chunk or one the driver cannot read).
	int (*read_tag_candidates)(yaffs_dev *dev, int nand_chunk, yaffs_tags *out);
};

struct yaffs_dev {
	// Parameters, set by the mount before initialisation.
	const char *name;
	int inband_tags;
	u32 chunk_total_bytes;
	int chunks_per_block;
	int spare_bytes;
	int first_block;
	int last_block;
	int reserved_blocks;
	int cache_count;
	int bypass_cache_aligned;
	int use_driver_ecc;
	int tags_9bytes;
	int tags_ecc_off;
	int yaffs2_mode;
	int empty_lost_found;
	int refresh_period;
	u8 no_checkpoint_read;
	u8 no_checkpoint_write;
	int xattr_enabled;
	int object_limit;
	void (*on_object_removed)(yaffs_object *obj);
	void (*on_mark_dirty)(yaffs_dev *dev);
	unsigned int (*gc_control)(yaffs_dev *dev);
	int header_file_size;
	int lazy_loading_off;
	int narrow_tnodes;
	int soft_delete_off;
	int defer_dir_updates;
	int check_erased_always;
	int summary_off;
	int bad_block_marking_off;

	yaffs_driver_ops drv;
	yaffs_tags_ops tagger;

	// Run-time state.
	void *mount_context;
	mtd_device *mtd;
	list_link device_link;
	int low_level_ready;
	u32 chunk_data_bytes;
	u16 group_bits;
	u16 group_size;
	u32 tnode_width;
	u32 tnode_mask;
	u32 tnode_bytes;
	u32 chunk_shift;
	u32 chunk_divisor;
	u32 chunk_mask;
	int mounted;
	int read_only;
	int is_checkpointed;
	int int_first_block;
	int int_last_block;
	int block_offset;
	int chunk_offset;

	// The checkpoint stream.
	s32 checkpt_page_seq;
	s32 checkpt_byte_count;
	s32 checkpt_byte_offs;
	u8 *checkpt_buffer;
	int checkpt_open_write;
	s32 blocks_in_checkpt;
	s32 checkpt_cur_chunk;
	s32 checkpt_cur_block;
	s32 checkpt_next_block;
	s32 *checkpt_block_list;
	s32 checkpt_max_blocks;
	u32 checkpt_sum;
	u32 checkpt_xor;
	int checkpoint_blocks_needed;  // cached estimate, 0: recompute

	yaffs_block_info *block_info;
	u8 *chunk_bits;
	u8 block_info_alt;  // the tables came from vmalloc
	u8 chunk_bits_alt;
	int chunk_bits_stride;

	int n_erased_blocks;
	int alloc_block;  // the Allocating block, or -1
	u32 alloc_chunk;
	int alloc_finder;

	yaffs_allocator *allocator;
	int n_objects;
	int n_tnodes;
	int n_hardlinks;
	yaffs_object_bucket object_buckets[YAFFS_NOBJECT_BUCKETS];
	u32 bucket_finder;
	int n_free_chunks;

	// Garbage collection.
	u32 *gc_cleanup;  // one id per chunk of a block
	u32 n_gc_cleanup;
	u32 gc_prioritised_pending;
	u32 gc_busy;
	u32 gc_finder;
	u32 gc_dirtiest;
	u32 gc_dirtiest_live;
	u32 gc_idle_rounds;
	u32 gc_block;
	u32 gc_chunk;
	u32 gc_skip;
	void *gc_summary;

	yaffs_object *root_dir;
	yaffs_object *lost_found_dir;
	int buffered_block;
	int unused_int;

	yaffs_cache_entry *cache;
	int cache_clock;

	yaffs_object *unlinked_dir;
	yaffs_object *deleted_dir;
	yaffs_object *unused_obj;
	int n_deleted_files;
	int n_unlinked_files;
	int n_bg_deletions;

	yaffs_temp_buffer temp_buffers[YAFFS_N_TEMP_BUFFERS];
	int temp_peak;
	int temp_in_use;
	int unmanaged_allocs;
	int unmanaged_frees;

	// YAFFS2.
	u32 seq_number;	 // the last given to a block
	u32 oldest_dirty_seq;
	u32 oldest_dirty_block;
	int refresh_countdown;

	list_link dirty_dirs;  // through yaffs_dir_var::dirty_link

	// Block summaries.
	int chunks_per_summary;
	void *summary_buffer;

	// Work a read-only device leaves to a read-write remount: the clean-up
	// after the load, YAFFS1 deletion marks, renames to finish (shadow
	// fixers); dead blocks wait in state Dirty.
	int deferred_cleanup;
	int deferred_marks;
	void *deferred_fixers;
	// One bit per block: it holds a live chunk the flash cannot deliver.
	u8 *unreadable_blocks;
	// The level-0 tnode a scan put its last data chunk in: the next chunks
	// of a file mostly land in the same one. Forgotten whenever a tnode or
	// an object is freed.
	yaffs_file_var *put_memo_file;
	yaffs_tnode *put_memo_tn;
	u32 put_memo_group;

	// Statistics.
	u32 n_page_writes;
	u32 n_page_reads;
	u32 n_erasures;
	u32 n_bad_queries;
	u32 n_bad_markings;
	u32 n_erase_failures;
	u32 n_gc_copies;
	u32 n_gc_checks;
	u32 n_passive_gcs;
	u32 n_oldest_dirty_gcs;
	u32 n_gc_blocks;
	u32 n_bg_gcs;
	u32 n_retried_writes;
	u32 n_retired_blocks;
	u32 n_ecc_fixed;
	u32 n_ecc_unfixed;
	u32 n_tags_ecc_fixed;
	u32 n_tags_ecc_unfixed;
	u32 n_deletions;
	u32 n_unmarked_deletions;
	u32 n_refreshes;
	u32 n_cache_hits;
	u32 n_tags_used;
	u32 n_summaries_used;
};

// ---- Geometry and addressing (yaffs_tnode.cpp) -----------------------------------------

int yaffs_geometry_derive(yaffs_dev *dev);
// File byte offset to a 0-based chunk index and the offset inside it.
void yaffs_offset_to_chunk(const yaffs_dev *dev, s64 offset, int *chunk_index, u32 *offset_in_chunk);
// The highest data chunk number the device's tags can carry, and the
// largest file it holds (that many chunks).
u32 yaffs_max_chunk_id(const yaffs_dev *dev);
s64 yaffs_max_file_size(const yaffs_dev *dev);

// ---- Tnodes -------------------------------------------------------------------------------

yaffs_tnode *yaffs_tnode_get(yaffs_dev *dev);
void yaffs_tnode_release(yaffs_dev *dev, yaffs_tnode *tn);
yaffs_tnode *yaffs_tnode_find_level0(yaffs_dev *dev, yaffs_file_var *file, u32 chunk_id);
yaffs_tnode *yaffs_tnode_add_level0(yaffs_dev *dev, yaffs_file_var *file, u32 chunk_id, yaffs_tnode *given);
u32 yaffs_tnode_get_entry(const yaffs_dev *dev, yaffs_tnode *level0, u32 chunk_id);
void yaffs_tnode_set_entry(const yaffs_dev *dev, yaffs_tnode *level0, u32 chunk_id, u32 nand_chunk);
// The NAND chunk of a group that holds the object's chunk_id, or -1; the
// tags are filled only when they had to be read to tell the group apart.
int yaffs_group_find_chunk(yaffs_dev *dev, int base, yaffs_tags *tags, u32 obj_id, u32 chunk_id);
int yaffs_file_find_chunk(yaffs_object *file, u32 chunk_id, yaffs_tags *tags);
void yaffs_tnode_prune(yaffs_dev *dev, yaffs_file_var *file);

// ---- Pools (yaffs_allocator.cpp) ------------------------------------------------------------

int yaffs_allocator_setup(yaffs_dev *dev);
void yaffs_allocator_teardown(yaffs_dev *dev);
yaffs_tnode *yaffs_alloc_raw_tnode(yaffs_dev *dev);
void yaffs_free_raw_tnode(yaffs_dev *dev, yaffs_tnode *tn);
yaffs_object *yaffs_alloc_raw_object(yaffs_dev *dev);
void yaffs_free_raw_object(yaffs_dev *dev, yaffs_object *obj);

// ---- Objects (yaffs_obj.cpp) ----------------------------------------------------------------

void yaffs_buckets_init(yaffs_dev *dev);
yaffs_object *yaffs_find_by_number(yaffs_dev *dev, u32 id);
// A negative id asks for a fresh one.
yaffs_object *yaffs_object_new(yaffs_dev *dev, int id, yaffs_object_type type);
yaffs_object *yaffs_find_or_create_by_number(yaffs_dev *dev, int id, yaffs_object_type type);
void yaffs_object_free(yaffs_object *obj);
void yaffs_object_free_deferred(yaffs_object *obj);
void yaffs_dir_add_child(yaffs_object *dir, yaffs_object *obj);
void yaffs_dir_remove_child(yaffs_object *obj);
u16 yaffs_name_sum(const char *name);
void yaffs_object_set_name(yaffs_object *obj, const char *name);
void yaffs_object_set_name_from_header(yaffs_object *obj, const struct yaffs_obj_hdr *oh);
int yaffs_object_get_name(yaffs_object *obj, char *buffer, int size);
yaffs_object *yaffs_find_by_name(yaffs_object *dir, const char *name);
yaffs_object *yaffs_object_equivalent(yaffs_object *obj);
s64 yaffs_object_length(yaffs_object *obj);
int yaffs_object_link_count(yaffs_object *obj);
u32 yaffs_object_inode_number(yaffs_object *obj);
unsigned int yaffs_object_dirent_type(yaffs_object *obj);
char *yaffs_symlink_alias_copy(yaffs_object *obj);
char *yaffs_string_clone(const char *text);
inline yaffs_object *yaffs_root_dir(yaffs_dev *dev) { return dev->root_dir; }
// The object of a directory's sibling or dirty-list link.
yaffs_object *yaffs_sibling_object(list_link *link);
yaffs_object *yaffs_dirty_dir_object(list_link *link);

int yaffs_ll_init(yaffs_dev *dev);
// The six chunk buffers: allocated by the device initialisation.
int yaffs_temp_buffers_init(yaffs_dev *dev);
void yaffs_temp_buffers_deinit(yaffs_dev *dev);
u8 *yaffs_temp_buffer_get(yaffs_dev *dev);
void yaffs_temp_buffer_put(yaffs_dev *dev, u8 *buffer);

// ---- Object headers, attributes, extended attributes (yaffs_header.cpp, yaffs_nameval.cpp)

// The object header chunk, little-endian as the board writes it.
struct yaffs_obj_hdr {
	u32 type;
	u32 parent_id;
	u16 old_sum;
	char name[YAFFS_MAX_NAME_LENGTH + 1];
	u16 pad;
	u32 mode;
	u32 uid;
	u32 gid;
	u32 atime;
	u32 mtime;
	u32 ctime;
	u32 file_size_low;
	s32 equiv_id;
	char alias[YAFFS_MAX_ALIAS_LENGTH + 1];
	u32 rdev;
	u32 unused_times[6];
	u32 inband_shadowed_id;
	u32 inband_is_shrink;
	u32 file_size_high;
	u32 reserved;
	s32 shadows_id;
	u32 is_shrink;
};
static_assert(sizeof(yaffs_obj_hdr) == YAFFS_OBJECT_HEADER_BYTES, "the header fills 512 bytes");

// An extended-attribute change applied by the header writer.
constexpr int YAFFS_XATTR_CREATE = 0x1;
constexpr int YAFFS_XATTR_REPLACE = 0x2;
struct yaffs_xattr_change {
	int set;  // 1 set, 0 remove
	const char *name;
	const void *value;
	int size;
	int flags;
	int result;
};

int yaffs_object_header_write(yaffs_object *obj, const char *name, int force, int is_shrink, int shadows_id,
			      yaffs_xattr_change *change);
s64 yaffs_header_file_size(const yaffs_obj_hdr *oh);
void yaffs_header_set_file_size(yaffs_obj_hdr *oh, s64 size);
void yaffs_attribs_from_header(yaffs_object *obj, const yaffs_obj_hdr *oh);
// The symbolic link's text from its header (an allocation failure: FAIL).
int yaffs_alias_from_header(yaffs_object *obj, const yaffs_obj_hdr *oh);
void yaffs_attribs_to_header(yaffs_obj_hdr *oh, const yaffs_object *obj);
void yaffs_attribs_touch(yaffs_object *obj, int set_atime, int set_ctime);
void yaffs_attribs_init(yaffs_object *obj, u32 gid, u32 uid, u32 rdev);
int yaffs_set_attribs(yaffs_object *obj, const attr_change_request *attr);
// 0, or -EIO when the header could not be read: the object stays unloaded.
int yaffs_lazy_load_details(yaffs_object *obj);
int yaffs_xattr_get(yaffs_object *obj, const char *name, void *buffer, int size);
int yaffs_xattr_list(yaffs_object *obj, char *buffer, int size);
int yaffs_xattr_set(yaffs_object *obj, const char *name, const void *value, int size, int flags);
int yaffs_xattr_remove(yaffs_object *obj, const char *name);

int yaffs_nval_find(const u8 *area, int size, const char *name, int *record_length);
int yaffs_nval_used(const u8 *area, int size);
int yaffs_nval_has_values(const u8 *area, int size);
int yaffs_nval_delete(u8 *area, int size, const char *name);
int yaffs_nval_set(u8 *area, int size, const char *name, const void *value, int value_size, int flags);
int yaffs_nval_get(const u8 *area, int size, const char *name, void *buffer, int buffer_size);
int yaffs_nval_list(const u8 *area, int size, char *buffer, int buffer_size);

// ---- Chunks, blocks and garbage collection (yaffs_bitmap.cpp, yaffs_alloc.cpp, yaffs_gc.cpp)

int yaffs_block_tables_init(yaffs_dev *dev);
void yaffs_block_tables_deinit(yaffs_dev *dev);
yaffs_block_info *yaffs_get_block_info(yaffs_dev *dev, int block);
void yaffs_chunk_bit_set(yaffs_dev *dev, int block, int chunk);
void yaffs_chunk_bit_clear(yaffs_dev *dev, int block, int chunk);
int yaffs_chunk_bit_test(yaffs_dev *dev, int block, int chunk);
void yaffs_block_bits_clear(yaffs_dev *dev, int block);
int yaffs_block_has_chunks(yaffs_dev *dev, int block);
int yaffs_block_count_chunks(yaffs_dev *dev, int block);
bool yaffs_block_unreadable(const yaffs_dev *dev, int block);
void yaffs_block_set_unreadable(yaffs_dev *dev, int block);
void yaffs_block_readable_again(yaffs_dev *dev, int block);

int yaffs_chunk_write_new(yaffs_dev *dev, const u8 *data, yaffs_tags *tags, int use_reserve);
void yaffs_chunk_delete(yaffs_dev *dev, int chunk, int mark_flash, int call_site);
int yaffs_chunk_is_erased(yaffs_dev *dev, int chunk);
int yaffs_room_for_chunks(yaffs_dev *dev, int n);
void yaffs_alloc_block_abandon(yaffs_dev *dev);
void yaffs_block_note_chunk_error(yaffs_dev *dev, yaffs_block_info *bi);
void yaffs_block_became_dirty(yaffs_dev *dev, int block);
int yaffs_gc_check(yaffs_dev *dev, int background);
int yaffs_gc_background(yaffs_dev *dev, unsigned int urgency);
int yaffs_free_chunks_available(yaffs_dev *dev);
int yaffs_count_free_chunks(yaffs_dev *dev);

// ---- File data and the chunk cache (yaffs_file.cpp, yaffs_cache.cpp) ----------------------

int yaffs_file_read(yaffs_object *obj, u8 *buffer, s64 offset, int n);
int yaffs_file_write_data(yaffs_object *obj, const u8 *buffer, s64 offset, int n, int write_through);
int yaffs_file_write_worker(yaffs_object *obj, const u8 *buffer, s64 offset, int n, int write_through);
int yaffs_file_resize(yaffs_object *obj, s64 new_size);
int yaffs_file_shrink(yaffs_object *obj, s64 new_size);
int yaffs_file_flush_object(yaffs_object *obj, int update_time, int data_only, int discard);
int yaffs_file_put_chunk(yaffs_object *obj, u32 chunk_id, int nand_chunk, int scan_mode);
int yaffs_data_chunk_read(yaffs_object *obj, u32 chunk_id, u8 *buffer);
int yaffs_data_chunk_write(yaffs_object *obj, u32 chunk_id, const u8 *data, int n_bytes, int use_reserve);

int yaffs_cache_init(yaffs_dev *dev);
void yaffs_cache_deinit(yaffs_dev *dev);
yaffs_cache_entry *yaffs_cache_find(yaffs_object *obj, int chunk_id);
yaffs_cache_entry *yaffs_cache_grab(yaffs_dev *dev);
void yaffs_cache_touch(yaffs_dev *dev, yaffs_cache_entry *entry, int is_write);
int yaffs_cache_flush_file(yaffs_object *obj, int discard);
int yaffs_cache_flush_all(yaffs_dev *dev, int discard);
void yaffs_cache_drop_object(yaffs_object *obj);
void yaffs_cache_drop_chunk(yaffs_object *obj, int chunk_id);
int yaffs_cache_object_dirty(yaffs_object *obj);
int yaffs_cache_dirty_count(yaffs_dev *dev);

// ---- Object lifecycle (yaffs_lifecycle.cpp) ----------------------------------------------

yaffs_object *yaffs_object_create(yaffs_object_type type, yaffs_object *parent, const char *name, u32 mode,
				  u32 uid, u32 gid, yaffs_object *target, const char *alias, u32 rdev);
yaffs_object *yaffs_create_file(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid);
yaffs_object *yaffs_create_dir(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid);
yaffs_object *yaffs_create_special(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid, u32 rdev);
yaffs_object *yaffs_create_symlink(yaffs_object *parent, const char *name, u32 mode, u32 uid, u32 gid,
				   const char *alias);
yaffs_object *yaffs_create_link(yaffs_object *parent, const char *name, yaffs_object *target);
int yaffs_change_obj_name(yaffs_object *obj, yaffs_object *new_dir, const char *new_name, int force, int shadows_id);
int yaffs_rename_obj(yaffs_object *old_dir, const char *old_name, yaffs_object *new_dir, const char *new_name);
int yaffs_unlink_by_name(yaffs_object *dir, const char *name);
int yaffs_object_unlink(yaffs_object *obj);
int yaffs_object_delete(yaffs_object *obj);
int yaffs_object_delete_generic(yaffs_object *obj);
void yaffs_parent_touch(yaffs_object *dir);
void yaffs_dirty_dirs_update(yaffs_dev *dev);
int yaffs_special_dirs_create(yaffs_dev *dev);
void yaffs_object_change_type(yaffs_object *obj, yaffs_object_type type);
void yaffs_shadowed_object_note(yaffs_dev *dev, int id, int backward);
void yaffs_hardlinks_resolve(yaffs_dev *dev, list_link *list);
void yaffs_lost_found_empty(yaffs_object *dir);
int yaffs_dir_has_children(const yaffs_object *obj);

// ---- YAFFS2 sequence rules kept while the file system runs (yaffs_yaffs2.cpp) ----------------

void yaffs2_oldest_dirty_find(yaffs_dev *dev);
void yaffs2_oldest_dirty_clear(yaffs_dev *dev, const yaffs_block_info *bi);
void yaffs2_oldest_dirty_update(yaffs_dev *dev, int block, const yaffs_block_info *bi);
int yaffs2_block_ok_for_gc(yaffs_dev *dev, const yaffs_block_info *bi);
int yaffs2_refresh_block_find(yaffs_dev *dev);
int yaffs2_hole_write(yaffs_object *obj, s64 new_size);

// ---- Bringing a device up and down (yaffs_init.cpp) ----------------------------------------

// A device whose parameters and hooks are set: tables, pools, buffers,
// the special directories, the file system from a checkpoint or a scan.
int yaffs_guts_initialise(yaffs_dev *dev);
// Frees all of it; the driver's deinitialise result (OK without one).
int yaffs_deinitialise(yaffs_dev *dev);
// What a read-only mount left undone, once the device is writable.
void yaffs_deferred_writes_run(yaffs_dev *dev);

// ---- Mount scans (yaffs_scan.cpp, yaffs_scan2.cpp) --------------------------------------------

int yaffs1_scan(yaffs_dev *dev);
int yaffs2_scan_backwards(yaffs_dev *dev);
bool yaffs_scan_type_ok(u32 type);
// A file size a header gives: size when a file can have it (0 up to the
// largest file), else otherwise, traced as ignored.
s64 yaffs_scan_header_size(const yaffs_object *obj, s64 size, s64 otherwise);
// A kind a header contradicts: the object's data (and with drop_header its
// header chunk) is deleted and the record made a fresh one of that kind.
void yaffs_scan_object_reset(yaffs_object *obj, yaffs_object_type type, int drop_header);
// Puts a scanned object into its parent (created as a directory when
// missing), or into lost+found when no directory can be its parent.
int yaffs_scan_attach(yaffs_object *obj, u32 parent_id);
void yaffs_scan_block_done(yaffs_dev *dev, yaffs_block_info *bi, int block);
void yaffs_scan_survey_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq);
void yaffs_deferred_fixers_apply(yaffs_dev *dev);
void yaffs_deferred_fixers_free(yaffs_dev *dev);

// ---- Checkpoints (yaffs_checkpt.cpp) -------------------------------------------------------

int yaffs_checkpt_open(yaffs_dev *dev, int for_writing);
int yaffs_checkpt_write(yaffs_dev *dev, const void *data, int n);
int yaffs_checkpt_read(yaffs_dev *dev, void *data, int n);
int yaffs_checkpt_checksum(yaffs_dev *dev, u32 *sum);
int yaffs_checkpt_close(yaffs_dev *dev);
int yaffs_checkpt_erase_blocks(yaffs_dev *dev);
int yaffs_checkpt_required(const yaffs_dev *dev);
int yaffs_checkpt_blocks_needed(yaffs_dev *dev);
void yaffs_checkpt_invalidate(yaffs_dev *dev);
int yaffs_checkpt_save(yaffs_dev *dev);
int yaffs_checkpt_restore(yaffs_dev *dev);

// ---- Block summaries (yaffs_summary.cpp) ---------------------------------------------------

// One data chunk's packed tags without the sequence number.
struct yaffs_summary_tags {
	u32 obj_word;
	u32 chunk_word;
	u32 n_bytes_word;
};
static_assert(sizeof(yaffs_summary_tags) == 12);

// The chunks at the end of a block that the summary reserves.
int yaffs_summary_chunks(const yaffs_dev *dev);
int yaffs_summary_init(yaffs_dev *dev);
void yaffs_summary_deinit(yaffs_dev *dev);
void yaffs_summary_clear(yaffs_dev *dev);
int yaffs_summary_record_chunk(yaffs_dev *dev, const yaffs_tags *tags, int chunk);
int yaffs_summary_write_block(yaffs_dev *dev, int block);
int yaffs_summary_read_block(yaffs_dev *dev, int block);
int yaffs_summary_fetch_tags(yaffs_dev *dev, yaffs_tags *tags, int position);
void yaffs_summary_gc_release(yaffs_dev *dev, int block);

// ---- Verification (yaffs_verify.cpp) --------------------------------------------------------

extern int yaffs_free_chunk_verify_failures;
void yaffs_verify_block(yaffs_dev *dev, yaffs_block_info *bi, int block);
void yaffs_verify_collected_block(yaffs_dev *dev, yaffs_block_info *bi, int block);
void yaffs_verify_blocks(yaffs_dev *dev);
void yaffs_verify_header(yaffs_object *obj, const yaffs_obj_hdr *oh, const yaffs_tags *tags, int check_parent);
void yaffs_verify_object(yaffs_object *obj);
void yaffs_verify_objects(yaffs_dev *dev);
void yaffs_verify_file(yaffs_object *obj);
void yaffs_verify_dir(yaffs_object *dir);
void yaffs_verify_in_dir(yaffs_object *obj);
void yaffs_verify_free_chunks(yaffs_dev *dev);

// ---- Bits of the state every Part reads ------------------------------------------------

inline bool yaffs_is_file(const yaffs_object *obj) { return obj->variant_type == YAFFS_OBJECT_TYPE_FILE; }
inline bool yaffs_is_dir(const yaffs_object *obj) { return obj->variant_type == YAFFS_OBJECT_TYPE_DIRECTORY; }
// In the unlinked or deleted pseudo-directory.
inline bool yaffs_in_pseudo_dir(const yaffs_object *obj)
{
	return obj->parent && (obj->parent->obj_id == YAFFS_OBJECTID_UNLINKED ||
			       obj->parent->obj_id == YAFFS_OBJECTID_DELETED);
}
// The current time in seconds, as the object times keep it.
u32 yaffs_now();

}  // namespace quarn
