// What the files of the proc file system share: the entry record of the
// registry, the proc inode, the per-process table rows and the calls
// between the registry, the inode layer, the root directory, the
// per-process directories and /proc/sys.
#pragma once

#include "atomic.h"
#include "compiler.h"
#include "libfs.h"
#include "list.h"
#include "proc_fs.h"
#include "ptrace.h"
#include "rbtree.h"
#include "seq_file.h"
#include "vfs.h"

namespace quarn {

struct completion;
struct pid;
struct pid_namespace;
struct task_struct;
struct sysctl_table_header;
struct sysctl_table_entry;
struct proc_ns_operations;
struct file_attributes;
struct mm_struct;
struct sighand_cache;
struct kernel_sigset;
struct kernel_cap;

// A published name of the registry (allocated with its name in one block).
struct proc_entry {
	unsigned int low_ino;	// 1 for the root; dynamic numbers from 0xF0000000
	umode_t mode;
	unsigned int nlink;	// 2 + subdirectories for a directory, 0 once removed
	u32 uid;
	u32 gid;
	loff_t size;
	const inode_ops *proc_iops;
	const file_ops *proc_fops;
	proc_entry *parent;
	rbtree_root subdir;	// children by (name length, bytes)
	rbtree_node subdir_node;
	void *data;		// a link's target text is owned here
	atomic_t count;		// the registry's, one per inode, one per listing step
	atomic_t in_use;	// callers inside the file operations; biased once removed
	completion *pde_unload_completion;
	list_link pde_openers;	// of proc_entry_opener, for fops with a release
	u8 namelen;
	const char *name;	// after the record, in the same block
};

// A file opened through an entry whose operations have a release.
struct proc_entry_opener {
	filp *file;
	list_link lh;
	int closing;
	completion *c;
};

constexpr int PDE_IN_USE_BIAS = static_cast<int>(0x80000000u);

extern proc_entry proc_root_entry;

inline bool proc_entry_is_dir(const proc_entry *de) { return S_ISDIR(de->mode); }
inline proc_entry *pde_get(proc_entry *de)
{
	atomic_inc(&de->count);
	return de;
}

// The show routine of a per-process text entry and the resolver of a
// per-process link.
using proc_pid_show_fn = int (*)(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
using proc_pid_link_fn = int (*)(dentry *entry, vfs_path *path);

// The inode of every proc file.
struct proc_inode_cache {
	pid *pid;
	int fd;
	union {
		proc_pid_show_fn proc_show;
		proc_pid_link_fn proc_get_link;
		void *any;
	} op;
	proc_entry *pde;
	sysctl_table_header *sysctl;
	sysctl_table_entry *sysctl_entry;
	const proc_ns_operations *ns_ops;
	inode_cache vfs_inode;
};

inline proc_inode_cache *PROC_I(const inode_cache *inode)
{
	return container_of(const_cast<inode_cache *>(inode), &proc_inode_cache::vfs_inode);
}
inline proc_entry *PDE(const inode_cache *inode) { return PROC_I(inode)->pde; }

// Directory listing helpers: each emitted entry leaves the position on
// the next one; a refusing emitter stops the listing.
inline bool dir_emit(dir_walk_context *ctx, const char *name, int len, u64 ino, unsigned int type)
{
	return ctx->emit(ctx, name, len, ctx->pos, ino, type) == 0;
}
bool dir_emit_dots(filp *file, dir_walk_context *ctx);
inline unsigned int dt_type_of(umode_t mode) { return (mode >> 12) & 15; }

// --- Registry (generic.cpp) ---
// A process or descriptor number: "0" or no leading zero, digits only,
// below 429496728 before each further digit; ~0u for anything else.
unsigned int proc_name_to_number(const char *name, unsigned int len);
int proc_inum_allocate(unsigned int *inum);
void proc_inum_release(unsigned int inum);
proc_entry *proc_entry_find_child(proc_entry *dir, const char *name, unsigned int len);
int proc_entry_resolve_parent(const char *name, proc_entry **ret, const char **residual);
void proc_entry_put(proc_entry *de);
bool proc_entry_use(proc_entry *de);
void proc_entry_unuse(proc_entry *de);
void proc_entry_drain(proc_entry *de);
void proc_entry_close_opener(proc_entry *de, proc_entry_opener *opener);
dentry *proc_entry_lookup_in(proc_entry *de, inode_cache *dir, dentry *entry);
int proc_entry_iterate_from(proc_entry *de, filp *file, dir_walk_context *ctx);
int proc_entry_setattr(dentry *entry, void *attr);
int proc_entry_getattr(vfs_mount *mnt, dentry *entry, void *stat);
// The checked change copied into the inode, which is marked dirty.
int proc_setattr_apply(inode_cache *inode, attr_change_request *attr);
extern const inode_ops proc_dir_entry_inode_ops;
extern const file_ops proc_dir_entry_file_ops;
extern const inode_ops proc_file_entry_inode_ops;
extern const dentry_ops proc_simple_dentry_ops;

// --- Inodes and forwarding (inode.cpp) ---
void proc_inode_cache_init();
inode_cache *proc_entry_make_inode(super_block *sb, proc_entry *de);
extern const super_block_ops proc_super_ops;
extern const inode_ops proc_link_entry_inode_ops;
extern const file_ops proc_forwarding_file_ops;
inode_timespec proc_time_now();

// --- Root and mount (root.cpp) ---
extern fs_type_entry proc_fs_type_entry;
extern const inode_ops proc_root_dir_inode_ops;
extern const file_ops proc_root_dir_file_ops;
int proc_fill_super(super_block *sb);
int proc_sb_remount(super_block *sb, int *flags, char *data);
int proc_sb_show_options(seq_file *m, dentry *root);
pid_namespace *proc_sb_namespace(const super_block *sb);

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
// The root listing: registry entries below this position, then "self",
// "thread-self" and the processes.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

// --- Per-process directories (base.cpp) ---
dentry *proc_pid_lookup_in_root(inode_cache *dir, dentry *entry, unsigned int flags);
int proc_pid_readdir_in_root(filp *file, dir_walk_context *ctx);

// The show routine of a text entry or the resolver of a link.
union proc_pid_op {
	proc_pid_show_fn show;
	proc_pid_link_fn link;
	constexpr proc_pid_op() : show(nullptr) {}
	constexpr proc_pid_op(decltype(nullptr)) : show(nullptr) {}
	constexpr proc_pid_op(proc_pid_show_fn fn) : show(fn) {}
	constexpr proc_pid_op(proc_pid_link_fn fn) : link(fn) {}
};

// One row of a per-process table.
struct proc_pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const inode_ops *iop;
	const file_ops *fop;
	proc_pid_op op;
};

inline pid *proc_pid(const inode_cache *inode) { return PROC_I(inode)->pid; }
// The task of a per-process inode with a reference, or null once it is gone.
task_struct *get_proc_task(const inode_cache *inode);
bool proc_inode_is_dead(const inode_cache *inode);
pid_namespace *proc_inode_namespace(const inode_cache *inode);

using proc_instantiate_fn = int (*)(inode_cache *dir, dentry *entry, task_struct *task, const void *ptr);
// Emits name through a cached child dentry of the listed directory,
// instantiating it when there is none; the emit's answer (true: go on).
bool proc_fill_dir_cache(filp *file, dir_walk_context *ctx, const char *name, int len,
			 proc_instantiate_fn instantiate, task_struct *task, const void *ptr);
inode_cache *proc_pid_new_inode(super_block *sb, task_struct *task);
int proc_pid_dentry_revalidate(dentry *entry, unsigned int flags);
int proc_pid_dentry_delete_when_unused(const dentry *entry);
int proc_pid_setattr(dentry *entry, void *attr);
int proc_pid_getattr(vfs_mount *mnt, dentry *entry, void *stat);
// The task's memory may be dumped by its owner (dump mode 1).
bool task_dumpable(task_struct *task);
// hidepid: whether the caller sees the task at that level.
bool proc_pid_visible(pid_namespace *ns, task_struct *task, int hide_pid_min);
// The caller may read-trace the task (the tracing code's rule, modes of
// ptrace.h).
bool proc_ptrace_may_access(task_struct *task, unsigned int mode);
extern const dentry_ops proc_pid_dentry_ops;
extern const inode_ops proc_pid_link_inode_ops;
extern const inode_ops proc_pid_default_inode_ops;

// --- Status files (array.cpp) ---
int proc_pid_stat_show_process(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_stat_show_thread(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_status_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_statm_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
void proc_task_mem_lines(seq_file *m, mm_struct *mm);
unsigned long proc_task_vsize(mm_struct *mm);
unsigned long proc_task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
			      unsigned long *resident);
void proc_print_cap_hex(seq_file *m, const char *label, const kernel_cap *cap);
void proc_collect_sigign_sigcgt(task_struct *task, kernel_sigset *ign, kernel_sigset *catched);
// One state name: "R (running)" ... "Z (zombie)".
const char *proc_task_state_name(const task_struct *task);

// --- Maps (task_mmu.cpp) ---
extern const file_ops proc_pid_maps_file_ops;
extern const file_ops proc_tid_maps_file_ops;

// --- fd and fdinfo (fd.cpp) ---
extern const inode_ops proc_fd_dir_inode_ops;
extern const file_ops proc_fd_dir_file_ops;
extern const inode_ops proc_fdinfo_dir_inode_ops;
extern const file_ops proc_fdinfo_dir_file_ops;

// --- Namespace links (namespaces.cpp) ---
extern const inode_ops proc_ns_dir_inode_ops;
extern const file_ops proc_ns_dir_file_ops;

// --- Access files (pid_files.cpp) ---
extern const file_ops proc_pid_text_file_ops;
extern const file_ops proc_environ_file_ops;
extern const file_ops proc_mem_file_ops;
extern const file_ops proc_comm_file_ops;
extern const file_ops proc_oom_adj_file_ops;
extern const file_ops proc_oom_score_adj_file_ops;
int proc_pid_auxv_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_personality_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_limits_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_syscall_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_cmdline_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
int proc_pid_oom_score_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *task);
// The memory descriptor of the inode's task if the caller has ptrace
// access of that mode, its descriptor count raised; null without one, or
// an error.
mm_struct *proc_pid_mem_open(inode_cache *inode, unsigned int mode);

// --- /proc/net (proc_net.cpp) ---
// The "net" link and the namespace's "net" directory.
int proc_net_init();
extern const inode_ops proc_net_dir_inode_ops;
extern const file_ops proc_net_dir_file_ops;

// --- Self links (self.cpp) ---
int proc_self_inums_allocate();
int proc_self_link_setup(super_block *sb);
int proc_thread_self_link_setup(super_block *sb);
unsigned int proc_self_inum();
unsigned int proc_thread_self_inum();

// --- /proc/sys (proc_sysctl.cpp) ---
void sysctl_header_put(sysctl_table_header *head);
extern const inode_ops sysctl_dir_inode_ops;
extern const file_ops sysctl_dir_file_ops;
int proc_sys_init();

}  // namespace quarn
