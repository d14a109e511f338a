// Files under /proc/sys: each is a table entry whose handler turns the
// kernel variable behind it into text on read and parses text into it on
// write. Tables are arrays ended by an entry with a null name; a
// directory entry has a child table and no handler.
#pragma once

#include "atomic.h"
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
