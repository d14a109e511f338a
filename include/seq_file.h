// Sequence files: an iterator of start, next, stop and show over 64-bit
// positions turned into a readable, seekable text file.
#pragma once

#include "mutex.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct seq_file;
using seq_file_state = seq_file;
struct filp;
struct inode_cache;
struct list_link;
struct hash_list_head;
struct hash_list_node;
struct vfs_path;
struct dentry;

// The value 1 as a record: before the first element (a header line).
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))
constexpr int SEQ_SKIP = 1;

struct seq_iter_ops {
	void *(*start)(seq_file_state *m, loff_t *pos);
	void (*stop)(seq_file_state *m, void *v);
	void *(*next)(seq_file_state *m, void *v, loff_t *pos);
	int (*show)(seq_file_state *m, void *v);
};

// The record behind an open sequence file (seq_file_state).
struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count;
	size_t pad_until;
	loff_t index;
	loff_t read_pos;
	u64 version;
	mutex lock;
	const seq_iter_ops *op;
	int poll_event;
	void *private_data;
};

int seq_open(filp *file, const seq_iter_ops *op);
int seq_release(inode_cache *inode, filp *file);
void *__seq_open_private(filp *file, const seq_iter_ops *op, int size);
int seq_open_private(filp *file, const seq_iter_ops *op, int size);
int seq_release_private(inode_cache *inode, filp *file);
int single_open(filp *file, int (*show)(seq_file_state *, void *), void *data);
int single_open_size(filp *file, int (*show)(seq_file_state *, void *), void *data, size_t size);
int single_release(inode_cache *inode, filp *file);
ssize_t seq_read(filp *file, user_ptr<char> buf, size_t size, loff_t *ppos);
loff_t seq_lseek(filp *file, loff_t offset, int whence);

int seq_printf(seq_file *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_vprintf(seq_file *file, const char *fmt, __builtin_va_list args);
int seq_puts(seq_file *file, const char *text);
int seq_putc(seq_file *file, char c);
int seq_write(seq_file *file, const void *data, size_t len);
int seq_put_decimal_ull(seq_file *m, char delimiter, unsigned long long num);
int seq_put_decimal_ll(seq_file *m, char delimiter, long long num);
void seq_pad(seq_file *m, char c);
int seq_escape(seq_file *m, const char *s, const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);
int seq_path(seq_file *m, const vfs_path *path, const char *esc);
int seq_path_under_root(seq_file *m, const vfs_path *path, const vfs_path *root, const char *esc);
int seq_dentry_path(seq_file *m, dentry *entry, const char *esc);
inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }

list_link *seq_list_start(list_link *head, loff_t pos);
list_link *seq_list_start_head(list_link *head, loff_t pos);
list_link *seq_list_next(void *v, list_link *head, loff_t *ppos);
hash_list_node *seq_hlist_start(hash_list_head *head, loff_t pos);
void *seq_hlist_start_head(hash_list_head *head, loff_t pos);
hash_list_node *seq_hlist_next(void *v, hash_list_head *head, loff_t *ppos);

}  // namespace quarn
