// Sequence files: records produced one by one into a kernel buffer that
// doubles when a record does not fit, copied out to the reader, with
// positioning by re-walking the records.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "list.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Larger buffers fall back to vmalloc when no contiguous memory is at hand, so the result must be
// freed with kvfree.
void *seq_buf_alloc(size_t size)
{
	void *buf = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
	if (!buf && size > 4096)
		buf = vmalloc(size);
	return buf;
}

// A count equal to the size is the overflow mark: the reader discards the buffer and produces the
// record again in one twice as large.
void seq_set_overflow(seq_file_state *m) { m->count = m->size; }

// Repositions to a file offset by producing the records from the start.
int seq_traverse(seq_file_state *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;
	m->version = 0;
	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!m->buf) {
		m->buf = static_cast<char *>(seq_buf_alloc(m->size = 4096));
		if (!m->buf)
			return -ENOMEM;
	}
	loff_t index = m->index;
	void *p = m->op->start(m, &index);
	while (p) {
		error = static_cast<int>(PTR_ERR(p));
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		// A positive result from show means skip this record, so its text is dropped and it takes
		// up no file offset.
		if (error) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m))
			goto eoverflow;
		// The offset falls inside this record, whose tail is kept for the next read. With records
		// of 10 bytes and offset 25, pos is 20, so from becomes 5 and count 5.
		if (pos + static_cast<loff_t>(m->count) > offset) {
			m->from = static_cast<size_t>(offset - pos);
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += m->count;
		m->count = 0;
		// The offset is exactly at the record's end, so reading goes on with the next one and
		// nothing is buffered.
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	m->op->stop(m, p);
	m->index = index;
	return error;

// The iteration is stopped before the buffer is replaced. -EAGAIN asks the caller to start over
// from the first record with the doubled buffer.
eoverflow:
	m->op->stop(m, p);
	kvfree(m->buf);
	m->count = 0;
	m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
	return !m->buf ? -ENOMEM : -EAGAIN;
}

}  // namespace

// A state already in private_data is reused but cleared entirely, so fields of the caller's own
// must be set after this call. seq_release frees it with kfree.
int seq_open(filp *file, const seq_iter_ops *op)
{
	seq_file_state *p = static_cast<seq_file_state *>(file->private_data);
	if (!p) {
		p = static_cast<seq_file_state *>(kmalloc(sizeof(*p), GFP_KERNEL));
		if (!p)
			return -ENOMEM;
		file->private_data = p;
	}
	memset(p, 0, sizeof(*p));
	__mutex_init(&p->lock, "&p->lock", nullptr);
	p->op = op;
	file->version = 0;
	file->mode &= ~FMODE_PWRITE;
	return 0;
}

int seq_release(inode_cache *, filp *file)
{
	seq_file_state *m = static_cast<seq_file_state *>(file->private_data);
	kvfree(m->buf);
	kfree(m);
	return 0;
}

ssize_t seq_read(filp *file, user_ptr<char> buf, size_t size, loff_t *ppos)
{
	seq_file_state *m = static_cast<seq_file_state *>(file->private_data);
	size_t copied = 0;
	loff_t pos;
	size_t n;
	void *p;
	int err = 0;

	mutex_lock(&m->lock);
	m->version = file->version;
	// The position differs from where the last read ended, as after a positioned read, so the
	// records are walked again to find it.
	if (*ppos != m->read_pos) {
		while ((err = seq_traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->version = 0;
			m->index = 0;
			m->count = 0;
			goto done;
		}
		m->read_pos = *ppos;
	}
	if (!m->buf) {
		m->buf = static_cast<char *>(seq_buf_alloc(m->size = 4096));
		if (!m->buf)
			goto Enomem;
	}
	// First hands out the rest of a record that did not fit into an earlier read. The index moves
	// on when that rest is used up.
	if (m->count) {
		n = m->count < size ? m->count : size;
		err = copy_to_user(buf, m->buf + m->from, n) ? -EFAULT : 0;
		if (err)
			goto done;
		m->count -= n;
		m->from += n;
		size -= n;
		buf = buf + static_cast<ptrdiff_t>(n);
		copied += n;
		if (!m->count) {
			m->from = 0;
			m->index++;
		}
		if (!size)
			goto done;
	}
	m->from = 0;
	pos = m->index;
	p = m->op->start(m, &pos);
	for (;;) {
		// At the end of the records p is null and err becomes 0, which makes the read return 0.
		err = static_cast<int>(PTR_ERR(p));
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (err > 0)
			m->count = 0;
		// A record without text would look like the end of the file, so the loop goes on to one
		// that has some.
		if (!m->count) {
			p = m->op->next(m, p, &pos);
			m->index = pos;
			continue;
		}
		if (m->count < m->size)
			goto fill;
		// The record did not fit. The iteration is stopped, the buffer doubled, and the same index
		// started again, so nothing is lost.
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->buf = static_cast<char *>(seq_buf_alloc(m->size <<= 1));
		if (!m->buf)
			goto Enomem;
		m->version = 0;
		pos = m->index;
		p = m->op->start(m, &pos);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;
fill:
	// One whole record is buffered; more are added while the user's buffer has room for them.
	while (m->count < size) {
		size_t offs = m->count;
		loff_t next = pos;
		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p)) {
			err = static_cast<int>(PTR_ERR(p));
			break;
		}
		err = m->op->show(m, p);
		if (seq_has_overflowed(m) || err) {
			// Drops the partial or skipped record. Unless it was a skip, the loop ends with pos
			// still at the last complete record, and the next read produces this one again.
			m->count = offs;
			if (err <= 0)
				break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	n = m->count < size ? m->count : size;
	err = copy_to_user(buf, m->buf, n) ? -EFAULT : 0;
	if (err)
		goto done;
	copied += n;
	m->count -= n;
	// For a read of 100 bytes and records of 60, two are buffered and 20 bytes remain from offset
	// 100. The index stays on the second record until they are read; with nothing left over it
	// moves past it.
	if (m->count)
		m->from = n;
	else
		pos++;
	m->index = pos;
done:
	// An error is returned just when no byte was copied; otherwise the caller gets a short read.
	if (!copied) {
		copied = static_cast<size_t>(err);
	} else {
		*ppos += static_cast<loff_t>(copied);
		// Advances together with *ppos, so a sequential read needs no repositioning.
		m->read_pos += static_cast<loff_t>(copied);
	}
	file->version = m->version;
	mutex_unlock(&m->lock);
	return static_cast<ssize_t>(copied);
Enomem:
	err = -ENOMEM;
	goto done;
}

loff_t seq_lseek(filp *file, loff_t offset, int whence)
{
	seq_file_state *m = static_cast<seq_file_state *>(file->private_data);
	loff_t retval = -EINVAL;
	mutex_lock(&m->lock);
	m->version = file->version;
	switch (whence) {
	case SEEK_CUR:
		// From here on the offset is absolute. Other values of whence, SEEK_END among them, match
		// no case and give -EINVAL.
		offset += file->pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = seq_traverse(m, offset)) == -EAGAIN)
				;
			// A failed walk leaves no usable position, so everything goes back to the start.
			if (retval) {
				file->pos = 0;
				m->read_pos = 0;
				m->version = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->pos = offset;
			}
		} else {
			file->pos = offset;
		}
	}
	file->version = m->version;
	mutex_unlock(&m->lock);
	return retval;
}

void *__seq_open_private(filp *f, const seq_iter_ops *ops, int psize)
{
	void *priv = kzalloc(static_cast<size_t>(psize), GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	// Stored after seq_open, which clears the whole state.
	static_cast<seq_file_state *>(f->private_data)->private_data = priv;
	return priv;
}

int seq_open_private(filp *f, const seq_iter_ops *ops, int psize)
{
	return __seq_open_private(f, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode_cache *inode, filp *file)
{
	seq_file_state *seq = static_cast<seq_file_state *>(file->private_data);
	// Must come before seq_release, which frees the state holding this pointer.
	kfree(seq->private_data);
	seq->private_data = nullptr;
	return seq_release(inode, file);
}

namespace {

// A sequence of exactly one record: position 0 yields a token that is not null, any other the end.
void *single_start(seq_file_state *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *single_next(seq_file_state *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void single_stop(seq_file_state *, void *) {}

}  // namespace

int single_open(filp *file, int (*show)(seq_file_state *, void *), void *data)
{
	// Each open gets its own operations table, because show differs between callers. Files opened
	// this way must be closed with single_release, which frees it.
	seq_iter_ops *op = static_cast<seq_iter_ops *>(kmalloc(sizeof(*op), GFP_KERNEL));
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (!res)
		static_cast<seq_file_state *>(file->private_data)->private_data = data;
	else
		kfree(op);
	return res;
}

int single_open_size(filp *file, int (*show)(seq_file_state *, void *), void *data, size_t size)
{
	// Allocated before the open, so that a failure here leaves nothing to undo. After success the
	// state owns the buffer, and seq_release frees it.
	char *buf = static_cast<char *>(seq_buf_alloc(size));
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	seq_file_state *m = static_cast<seq_file_state *>(file->private_data);
	m->buf = buf;
	m->size = size;
	return 0;
}

int single_release(inode_cache *inode, filp *file)
{
	// Fetched first, since seq_release frees the state it is read from.
	const seq_iter_ops *op = static_cast<seq_file_state *>(file->private_data)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

// --- Append helpers ---------------------------------------------------

int seq_vprintf(seq_file *m, const char *f, __builtin_va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		// vsnprintf returns the full length wanted, even when it cut the text. The test is strict
		// because of the terminating zero: with 6 bytes free, 5 characters fit and 6 count as
		// overflow.
		if (m->count + static_cast<size_t>(len) < m->size) {
			m->count += static_cast<size_t>(len);
			return 0;
		}
	}
	seq_set_overflow(m);
	return -1;
}

int seq_printf(seq_file *m, const char *f, ...)
{
	__builtin_va_list args;
	__builtin_va_start(args, f);
	int ret = seq_vprintf(m, f, args);
	__builtin_va_end(args);
	return ret;
}

int seq_putc(seq_file *m, char c)
{
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	// No mark is needed, as count already equals the size.
	return -1;
}

int seq_write(seq_file *m, const void *data, size_t len)
{
	// Strict, because filling the buffer exactly would be the same as the overflow mark.
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	seq_set_overflow(m);
	return -1;
}

int seq_puts(seq_file *m, const char *s) { return seq_write(m, s, strlen(s)); }

int seq_put_decimal_ull(seq_file *m, char delimiter, unsigned long long num)
{
	// Leaves room for the delimiter and one digit with count still below the size.
	if (m->count + 2 >= m->size)
		goto overflow;
	if (delimiter)
		m->buf[m->count++] = delimiter;
	if (num < 10) {
		m->buf[m->count++] = static_cast<char>(num + '0');
		return 0;
	}
	{
		int len = format_u64_decimal_to_buffer(m->buf + m->count, m->size - m->count, num, 0);
		if (!len)
			goto overflow;
		m->count += static_cast<size_t>(len);
	}
	return 0;
overflow:
	seq_set_overflow(m);
	return -1;
}

int seq_put_decimal_ll(seq_file *m, char delimiter, long long num)
{
	if (num < 0) {
		// As in seq_put_decimal_ull, with one more byte for the minus sign, which is passed on as
		// the delimiter. A space and -42 come out as the space here, then the sign and 42 there.
		if (m->count + 3 >= m->size) {
			seq_set_overflow(m);
			return -1;
		}
		if (delimiter)
			m->buf[m->count++] = delimiter;
		num = -num;
		delimiter = '-';
	}
	return seq_put_decimal_ull(m, delimiter, static_cast<unsigned long long>(num));
}

void seq_pad(seq_file *m, char c)
{
	// Printing an empty string with a field width produces that many spaces, up to the offset in
	// pad_until.
	if (m->pad_until > m->count)
		seq_printf(m, "%*s", static_cast<int>(m->pad_until - m->count), "");
	if (c)
		seq_putc(m, c);
}

int seq_escape(seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p = m->buf + m->count;
	char c;
	for (; (c = *s) != 0; s++) {
		if (!strchr(esc, c)) {
			// The buffer is full, so the count set after the loop equals the size and marks the
			// overflow.
			if (p >= end)
				break;
			*p++ = c;
			continue;
		}
		// An escaped character takes four bytes, a backslash and three octal digits: a space
		// becomes \040.
		if (p + 3 < end) {
			*p++ = '\\';
			*p++ = static_cast<char>('0' + ((c & 0300) >> 6));
			*p++ = static_cast<char>('0' + ((c & 070) >> 3));
			*p++ = static_cast<char>('0' + (c & 07));
			continue;
		}
		seq_set_overflow(m);
		return -1;
	}
	m->count = static_cast<size_t>(p - m->buf);
	return 0;
}

// Works in place: the text at p lies further back in the same buffer and is moved forward to s.
// Returns the end of the result, which is not zero-terminated, or null when it does not fit.
char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			// The four bytes of the escape would overwrite text not read yet.
			break;
		} else {
			*s++ = '\\';
			*s++ = static_cast<char>('0' + ((c & 0300) >> 6));
			*s++ = static_cast<char>('0' + ((c & 070) >> 3));
			*s++ = static_cast<char>('0' + (c & 07));
		}
	}
	return nullptr;
}

namespace {

int seq_place_text(seq_file *, char *buf, char *p, const char *esc)
{
	if (!IS_ERR(p)) {
		char *end = mangle_path(buf, p, esc);
		if (end)
			return static_cast<int>(end - buf);
	}
	return -1;
}

}  // namespace

int seq_path(seq_file *m, const vfs_path *path, const char *esc)
{
	char *buf = m->buf + m->count;
	size_t size = m->size - m->count;
	int res = -1;
	if (size) {
		// The free rest of the buffer serves as scratch space for the path, which is then moved to
		// its front and escaped.
		char *p = d_path(path, buf, static_cast<int>(size));
		res = seq_place_text(m, buf, p, esc);
	}
	if (res < 0) {
		// Any failure is treated as lack of room, so the reader tries again with a larger buffer.
		seq_set_overflow(m);
		return -1;
	}
	m->count += static_cast<size_t>(res);
	return res;
}

int seq_path_under_root(seq_file *m, const vfs_path *path, const vfs_path *root, const char *esc)
{
	char *buf = m->buf + m->count;
	size_t size = m->size - m->count;
	int res = -ENAMETOOLONG;
	if (size) {
		char *p = path_text_from_root(path, root, buf, static_cast<int>(size));
		// No text for this path under the given root: the positive result makes the reader leave
		// the record out.
		if (!p)
			return SEQ_SKIP;
		res = static_cast<int>(PTR_ERR(p));
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = static_cast<int>(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	if (res > 0) {
		m->count += static_cast<size_t>(res);
		return 0;
	}
	// Returns 0 although the path did not fit, since a negative result would end the read; the
	// overflow mark leads to the retry.
	if (res == -ENAMETOOLONG) {
		seq_set_overflow(m);
		return 0;
	}
	return res;
}

int seq_dentry_path(seq_file *m, dentry *d, const char *esc)
{
	char *buf = m->buf + m->count;
	size_t size = m->size - m->count;
	int res = -1;
	if (size) {
		char *p = dentry_path_raw(d, buf, static_cast<int>(size));
		res = seq_place_text(m, buf, p, esc);
	}
	if (res < 0) {
		seq_set_overflow(m);
		return -1;
	}
	m->count += static_cast<size_t>(res);
	return res;
}

// --- List helpers -----------------------------------------------------

list_link *seq_list_start(list_link *head, loff_t pos)
{
	list_link *lh;
	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

// Position 0 is the list head itself, which lets show print a heading; the elements follow from
// position 1.
list_link *seq_list_start_head(list_link *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

list_link *seq_list_next(void *v, list_link *head, loff_t *ppos)
{
	list_link *lh = static_cast<list_link *>(v)->next;
	// Advances even at the end, so a later start at this position finds nothing.
	++*ppos;
	return lh == head ? nullptr : lh;
}

hash_list_node *seq_hlist_start(hash_list_head *head, loff_t pos)
{
	hash_list_node *node;
	hlist_for_each(node, head)
		if (pos-- == 0)
			return node;
	return nullptr;
}

void *seq_hlist_start_head(hash_list_head *head, loff_t pos)
{
	// The head of this list type is not a node, so a token stands for the heading.
	if (!pos)
		return SEQ_START_TOKEN;
	return seq_hlist_start(head, pos - 1);
}

hash_list_node *seq_hlist_next(void *v, hash_list_head *head, loff_t *ppos)
{
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return head->first;
	return static_cast<hash_list_node *>(v)->next;
}

}  // namespace quarn
