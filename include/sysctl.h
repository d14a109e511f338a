// Files under /proc/sys: each is a table entry whose handler turns the
// kernel variable behind it into text on read and parses text into it on
// write. Tables are arrays ended by an entry with a null name; a
// directory entry has a child table and no handler.
#pragma once

#include "atomic.h"
#include "rbtree.h"
#include "rcupdate.h"
#include "types.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

struct sysctl_table_entry;

// The change counter of an entry that can be polled, and its pollers.
struct sysctl_poll_record {
	atomic_t event;
	waitqueue_head wait;
};

#define DEFINE_SYSCTL_POLL(name) \
	::quarn::sysctl_poll_record name = { {0}, WAITQUEUE_HEAD_INIT((name).wait) }

// (entry, write, user buffer, byte count in/out, file position in/out):
// 0 or a negative error; the count holds the bytes produced or consumed
// and the position has advanced by it.
using sysctl_handler = int (*)(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			       size_t *lenp, loff_t *ppos);

struct sysctl_table_entry {
	const char *procname;
	void *data;
	int maxlen;  // bytes of data
	u16 mode;
	sysctl_table_entry *child;
	sysctl_handler proc_handler;
	sysctl_poll_record *poll;
	void *extra1;  // lower bound
	void *extra2;  // upper bound
};

int proc_dostring(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		  loff_t *ppos);
int proc_dointvec(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		  loff_t *ppos);
// Values outside [*extra1, *extra2] (either may be null) are refused.
int proc_dointvec_minmax(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			 size_t *lenp, loff_t *ppos);
// As proc_dointvec_minmax; writing needs the administrator capability.
int proc_dointvec_minmax_admin(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			       size_t *lenp, loff_t *ppos);
// Ints holding ticks, shown as seconds, user clock ticks or milliseconds.
int proc_dointvec_jiffies(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			  size_t *lenp, loff_t *ppos);
int proc_dointvec_userhz_jiffies(sysctl_table_entry *table, int write, user_ptr<void> buffer,
				 size_t *lenp, loff_t *ppos);
int proc_dointvec_ms_jiffies(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			     size_t *lenp, loff_t *ppos);
// Unsigned longs, bounded by *extra1 and *extra2 (either may be null).
int proc_doulongvec_minmax(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			   size_t *lenp, loff_t *ppos);
// Unsigned longs holding ticks, shown as milliseconds.
int proc_doulongvec_ms_jiffies_minmax(sysctl_table_entry *table, int write,
				      user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
// A bitmap of maxlen bits (its address in data) as runs "1-3,7".
int proc_do_bit_ranges(sysctl_table_entry *table, int write, user_ptr<void> buffer,
		       size_t *lenp, loff_t *ppos);
// kernel/tainted and kernel/cad_pid.
int proc_dotaint(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		 loff_t *ppos);
int proc_docadpid(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		  loff_t *ppos);

// What a write at a non-zero position does: -1 starts over, 0 starts over
// with a warning, 1 applies the handler's own rule (kernel/sysctl_writes_strict).
constexpr int SYSCTL_WRITES_LEGACY = -1;
constexpr int SYSCTL_WRITES_WARN = 0;
constexpr int SYSCTL_WRITES_STRICT = 1;
extern int sysctl_writes_strict;

// The base tables: the directories kernel, vm, fs, debug and dev.
extern sysctl_table_entry sysctl_base_table[];
// Boot routine: registers the base tables with the proc layer; 0.
int sysctl_register_root_table();

// The proc layer's registration of a table tree; null on failure.
struct sysctl_table_header;
sysctl_table_header *register_sysctl_table(sysctl_table_entry *table);

// --- Registered tables (the proc layer's /proc/sys tree) ---
struct sysctl_table_set;
struct sysctl_table_root;
struct sysctl_dir;
struct completion;
struct nsproxy;

// One per entry of a registered table: its place in its directory.
struct sysctl_node {
	rbtree_node node;
	sysctl_table_header *header;
};

// A registered table (followed by one node per entry).
struct sysctl_table_header {
	sysctl_table_entry *ctl_table;
	int used;			// callers inside the table's operations
	int count;			// the header and every inode made from it
	int nreg;			// its registration plus the ones below it
	completion *unregistering;	// non-null: going away (or ERR_PTR(-EINVAL))
	sysctl_table_entry *ctl_table_arg;
	sysctl_table_root *root;
	sysctl_table_set *set;
	sysctl_dir *parent;
	sysctl_node *node;
	rcu_head rcu;
};

// A directory: its header (serving a one-entry table) and its entries.
struct sysctl_dir {
	sysctl_table_header header;
	rbtree_root root;
};

struct sysctl_table_set {
	int (*is_seen)(sysctl_table_set *set);
	sysctl_dir dir;
};

struct sysctl_table_root {
	sysctl_table_set default_set;
	sysctl_table_set *(*lookup)(sysctl_table_root *root, nsproxy *namespaces);
	int (*permissions)(sysctl_table_header *head, sysctl_table_entry *table);
};

struct sysctl_path_element {
	const char *procname;
};

// A table registered as this makes a permanently empty directory.
extern sysctl_table_entry sysctl_empty_dir_marker[];

// A flat table at a slash-separated path; tables nesting directories
// through child tables; the core registration in a set (the network set
// registers through it); null on failure.
sysctl_table_header *register_sysctl(const char *path, sysctl_table_entry *table);
sysctl_table_header *register_sysctl_paths(const sysctl_path_element *path, sysctl_table_entry *table);
sysctl_table_header *sysctl_register_table_in_set(sysctl_table_set *set, const char *path,
						  sysctl_table_entry *table);
// Null is ignored; waits for callers inside the table's operations.
void unregister_sysctl_table(sysctl_table_header *header);
void sysctl_set_init(sysctl_table_set *set, sysctl_table_root *root, int (*is_seen)(sysctl_table_set *));
void sysctl_register_root_noop(sysctl_table_root *root);
// The proc layer's notice to an entry's pollers: the counter goes up and
// they are woken.
void sysctl_notify_pollers(sysctl_poll_record *poll);

// The UTS entries kernel/ostype, osrelease, version, hostname and
// domainname show the current task's host-name record.
int uts_sysctl_string_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			      size_t *lenp, loff_t *ppos);
// After the host name (3) or domain name (4) changed by other means.
constexpr int UTS_PROC_HOSTNAME = 3;
constexpr int UTS_PROC_DOMAINNAME = 4;
void uts_sysctl_poll_notify(int index);

}  // namespace quarn
