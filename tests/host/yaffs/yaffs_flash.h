// Flash states for the mount tests: chunks written with tags of the test's
// choosing (states the file system itself never leaves), headers built
// field by field, a snapshot of the chip, and a printable tree of what a
// mount found.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "slab.h"
#include "yaffs_fixture.h"

namespace yaffs_test {

// The device's tag handler set up without a mount, for writing chunks.
inline void prepare_for_writing(yaffs_dev *dev) { ASSERT_EQ(yaffs_ll_init(dev), YAFFS_OK); }

// Writes chunk (internal number) with exactly these tags.
inline void put_chunk(yaffs_dev *dev, int chunk, const std::vector<u8> &data, yaffs_tags t)
{
	t.chunk_used = 1;
	ASSERT_EQ(dev->tagger.write_chunk(dev, chunk - dev->chunk_offset, data.empty() ? nullptr : data.data(), &t),
		  YAFFS_OK);
}

inline std::vector<u8> header(const yaffs_dev *dev, u32 type, u32 parent, const char *name, s64 size = 0,
			      s32 shadows = 0, u32 shrink = 0, s32 equiv = -1, const char *alias = nullptr)
{
	std::vector<u8> page(dev->chunk_data_bytes, 0xFF);
	auto *oh = reinterpret_cast<yaffs_obj_hdr *>(page.data());
	oh->type = type;
	oh->parent_id = parent;
	std::memset(oh->name, 0, sizeof(oh->name));
	std::strncpy(oh->name, name, YAFFS_MAX_HEADER_NAME);
	oh->mode = (type == YAFFS_OBJECT_TYPE_DIRECTORY ? S_IFDIR : type == YAFFS_OBJECT_TYPE_SYMLINK ? S_IFLNK : S_IFREG) |
		   0644;
	oh->uid = oh->gid = 0;
	oh->atime = oh->mtime = oh->ctime = 1000;
	yaffs_header_set_file_size(oh, size);
	oh->equiv_id = equiv;
	std::memset(oh->alias, 0, sizeof(oh->alias));
	if (alias)
		std::strncpy(oh->alias, alias, YAFFS_MAX_ALIAS_LENGTH);
	oh->shadows_id = shadows;
	oh->inband_shadowed_id = static_cast<u32>(shadows);
	oh->is_shrink = shrink;
	oh->inband_is_shrink = shrink;
	return page;
}

// YAFFS1 tags of a header or data chunk.
inline yaffs_tags tags1(u32 obj, u32 chunk_id, u32 serial = 0, u32 n_bytes = 0)
{
	yaffs_tags t = {};
	t.obj_id = obj;
	t.chunk_id = chunk_id;
	t.serial = serial;
	t.n_bytes = n_bytes;
	return t;
}

// YAFFS2 tags of a data chunk, and of a header without the extra fields
// (the scan then reads the header page).
inline yaffs_tags tags2(u32 seq, u32 obj, u32 chunk_id, u32 n_bytes = 0)
{
	yaffs_tags t = {};
	t.seq_number = seq;
	t.obj_id = obj;
	t.chunk_id = chunk_id;
	t.n_bytes = n_bytes;
	return t;
}

inline yaffs_tags header_tags2(u32 seq, u32 obj, u32 type, u32 parent, s64 size = 0, u32 shrink = 0)
{
	yaffs_tags t = tags2(seq, obj, 0);
	t.has_extra = 1;
	t.extra_obj_type = type;
	t.extra_parent_id = parent;
	t.extra_file_size = size;
	t.extra_is_shrink = shrink;
	return t;
}

inline int first_chunk(const yaffs_dev *dev, int block) { return block * dev->chunks_per_block; }

// The chip's cells, data and spare bytes.
inline std::vector<u8> snapshot(ram_mtd *chip)
{
	std::vector<u8> v(chip->data, chip->data + chip->config.size);
	v.insert(v.end(), chip->oob, chip->oob + static_cast<size_t>(chip->pages) * chip->config.oobsize);
	return v;
}

inline u32 data_sum(yaffs_object *obj)
{
	s64 size = yaffs_object_length(obj);
	std::vector<u8> v(static_cast<size_t>(size));
	if (size && yaffs_file_read(obj, v.data(), 0, static_cast<int>(size)) != size)
		return 0xDEAD;
	u32 h = 2166136261u;
	for (u8 b : v)
		h = (h ^ b) * 16777619u;
	return h;
}

inline void describe(yaffs_object *dir, const std::string &prefix, std::vector<std::string> *lines)
{
	list_link *pos;
	list_for_each(pos, &dir->variant.dir.children) {
		yaffs_object *obj = yaffs_sibling_object(pos);
		char name[YAFFS_MAX_NAME_LENGTH + 1];
		yaffs_object_get_name(obj, name, sizeof(name));
		std::string line = prefix + "/" + name + " ";
		yaffs_object *equiv = yaffs_object_equivalent(obj);
		switch (obj->variant_type) {
		case YAFFS_OBJECT_TYPE_FILE:
			line += "file " + std::to_string(yaffs_object_length(obj)) + " " + std::to_string(data_sum(obj));
			break;
		case YAFFS_OBJECT_TYPE_DIRECTORY:
			line += "dir";
			break;
		case YAFFS_OBJECT_TYPE_SYMLINK: {
			char *alias = yaffs_symlink_alias_copy(obj);
			line += std::string("link ") + alias;
			kfree(alias);
			break;
		}
		case YAFFS_OBJECT_TYPE_HARDLINK:
			line += "hardlink " + std::to_string(equiv ? equiv->obj_id : 0);
			break;
		default:
			line += "special";
			break;
		}
		line += " mode " + std::to_string(obj->mode) + " id " + std::to_string(obj->obj_id);
		lines->push_back(line);
		if (yaffs_is_dir(obj))
			describe(obj, prefix + "/" + name, lines);
	}
}

// Every object reachable from the root, one sorted line each.
inline std::string tree(yaffs_dev *dev)
{
	std::vector<std::string> lines;
	describe(dev->root_dir, "", &lines);
	std::sort(lines.begin(), lines.end());
	std::string s;
	for (auto &l : lines)
		s += l + "\n";
	return s;
}

inline std::string name_of(yaffs_object *obj)
{
	char name[YAFFS_MAX_NAME_LENGTH + 1];
	yaffs_object_get_name(obj, name, sizeof(name));
	return name;
}

inline int blocks_in_state(yaffs_dev *dev, u32 state)
{
	int n = 0;
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++)
		n += yaffs_get_block_info(dev, b)->block_state == state;
	return n;
}

// A small tree of every kind, with data over several chunks.
inline void populate(yaffs_dev *dev, int files = 3)
{
	yaffs_object *root = dev->root_dir;
	yaffs_object *dir = yaffs_create_dir(root, "etc", S_IFDIR | 0755, 0, 0);
	ASSERT_NE(dir, nullptr);
	for (int i = 0; i < files; i++) {
		std::string name = "file" + std::to_string(i);
		yaffs_object *f = yaffs_create_file(i % 2 ? dir : root, name.c_str(), S_IFREG | 0600, 0, 0);
		ASSERT_NE(f, nullptr);
		auto data = pattern(static_cast<size_t>(3000 * (i + 1)), static_cast<u8>(i));
		ASSERT_EQ(yaffs_file_write_data(f, data.data(), 0, static_cast<int>(data.size()), 0),
			  static_cast<int>(data.size()));
		ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 0), YAFFS_OK);
	}
	ASSERT_NE(yaffs_create_symlink(dir, "link", S_IFLNK | 0777, 0, 0, "/etc/file1"), nullptr);
	ASSERT_NE(yaffs_create_link(root, "hard", yaffs_find_by_name(root, "file0")), nullptr);
	yaffs_dirty_dirs_update(dev);
}

}  // namespace yaffs_test
