// The extended-attribute store of an object header: records packed from
// the start of an area, each a 4-byte length (unaligned, of the whole
// record), the name with its terminating zero, and the value. The walk
// ends at a length that is not positive, not smaller than the area, or
// whose record would reach the area's end; an untouched area (0xFF bytes)
// reads as -1, an empty store. The area comes from flash: every access
// stays inside it whatever the lengths say.
#include "errno.h"
#include "string.h"
#include "yaffs_guts.h"

namespace quarn {

namespace {

// The length word at pos, or 0 (the end) when none fits before the end.
inline int length_at(const u8 *area, int size, int pos)
{
	if (pos >= size - 4)
		return 0;
	int len;
	memcpy(&len, area + pos, sizeof(len));
	return len;
}

inline bool record_fits(int pos, int len, int size) { return len > 0 && len < size && pos + len < size; }

// Whether the record at pos names exactly name: its name and terminating
// zero lie within the record.
bool record_named(const u8 *area, int pos, int len, const char *name)
{
	size_t n = strlen(name);
	return static_cast<int>(n) + 1 <= len - 4 && !memcmp(area + pos + 4, name, n + 1);
}

}  // namespace

int yaffs_nval_find(const u8 *area, int size, const char *name, int *record_length)
{
	int pos = 0;
	for (int len = length_at(area, size, 0); record_fits(pos, len, size); len = length_at(area, size, pos)) {
		if (record_named(area, pos, len, name)) {
			*record_length = len;
			return pos;
		}
		pos += len;
	}
	*record_length = 0;
	return -ENODATA;
}

int yaffs_nval_used(const u8 *area, int size)
{
	int pos = 0;
	for (int len = length_at(area, size, 0); record_fits(pos, len, size); len = length_at(area, size, pos))
		pos += len;
	return pos;
}

int yaffs_nval_has_values(const u8 *area, int size) { return yaffs_nval_used(area, size) > 0; }

int yaffs_nval_delete(u8 *area, int size, const char *name)
{
	int len;
	int pos = yaffs_nval_find(area, size, name, &len);
	if (pos < 0 || pos >= size)
		return -ENODATA;
	memmove(area + pos, area + pos + len, static_cast<size_t>(size - (pos + len)));
	memset(area + (size - len), 0, static_cast<size_t>(len));
	return 0;
}

int yaffs_nval_set(u8 *area, int size, const char *name, const void *value, int value_size, int flags)
{
	int name_len = static_cast<int>(strnlen(name, static_cast<size_t>(size > 0 ? size : 0)));
	int existing_len;
	int pos = yaffs_nval_find(area, size, name, &existing_len);
	if ((flags & YAFFS_XATTR_CREATE) && pos >= 0)
		return -EEXIST;
	if ((flags & YAFFS_XATTR_REPLACE) && pos < 0)
		return -ENODATA;
	if (value_size < 0)
		return -EINVAL;
	int start = yaffs_nval_used(area, size);
	int space = size - start + existing_len;
	int record = 4 + name_len + 1 + value_size;
	// The record must end before the end of the area.
	if (record >= space)
		return -ENOSPC;
	if (pos >= 0) {
		yaffs_nval_delete(area, size, name);
		start -= existing_len;
	}
	memcpy(area + start, &record, sizeof(record));
	memcpy(area + start + 4, name, static_cast<size_t>(name_len));
	area[start + 4 + name_len] = 0;
	memcpy(area + start + 4 + name_len + 1, value, static_cast<size_t>(value_size));
	return 0;
}

int yaffs_nval_get(const u8 *area, int size, const char *name, void *buffer, int buffer_size)
{
	int len;
	int pos = yaffs_nval_find(area, size, name, &len);
	if (pos < 0)
		return -ENODATA;
	if (pos >= size)
		return -ERANGE;
	// Past the length word, the name and its zero: the value.
	pos += 4;
	len -= 4;
	while (len > 0 && pos < size && area[pos]) {
		pos++;
		len--;
	}
	if (len > 0 && pos < size) {
		pos++;
		len--;
	}
	if (len < 0)
		len = 0;
	if (!buffer_size)
		return len;
	if (len <= buffer_size) {
		memcpy(buffer, area + pos, static_cast<size_t>(len));
		return len;
	}
	return -ERANGE;
}

int yaffs_nval_list(const u8 *area, int size, char *buffer, int buffer_size)
{
	int pos = 0, copied = 0;
	for (int len = length_at(area, size, 0); len > 4 && len <= size && pos + len < size;
	     len = length_at(area, size, pos)) {
		int name_len = static_cast<int>(strnlen(reinterpret_cast<const char *>(area + pos + 4),
							static_cast<size_t>(len - 4)));
		if (copied + name_len + 1 >= buffer_size)
			break;
		memcpy(buffer + copied, area + pos + 4, static_cast<size_t>(name_len));
		buffer[copied + name_len] = 0;
		copied += name_len + 1;
		pos += len;
	}
	return copied;
}

}  // namespace quarn
