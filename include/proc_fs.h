// The proc file system as its users see it: entries that subsystems
// publish under /proc with a mode, file operations and private data, the
// sequence-file openers of /proc/net files, and the calls of the start-up
// and process code.
#pragma once

#include "fs.h"
#include "types.h"

namespace quarn {

struct proc_entry;
struct file_ops;
struct inode_cache;
struct filp;
struct seq_file;
struct seq_iter_ops;
struct pid_namespace;
struct task_struct;

// Creation: each returns the new entry or null on any failure (a missing
// intermediate directory, a bad or duplicate name, a numeric name under
// the root, no memory). Null parent means the root; the name may hold
// "/" to reach into existing directories.
proc_entry *proc_create_data(const char *name, umode_t mode, proc_entry *parent,
			     const file_ops *fops, void *data);
inline proc_entry *proc_create(const char *name, umode_t mode, proc_entry *parent,
			       const file_ops *fops)
{
	return proc_create_data(name, mode, parent, fops, nullptr);
}
proc_entry *proc_mkdir_data(const char *name, umode_t mode, proc_entry *parent, void *data);
proc_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_entry *parent);
proc_entry *proc_mkdir(const char *name, proc_entry *parent);
proc_entry *proc_symlink(const char *name, proc_entry *parent, const char *dest);
// An empty directory where another file system is mounted.
proc_entry *proc_mount_point_create(const char *name);

// Removal waits for callers inside the entry's operations and releases
// the files still open on it. A name that does not resolve is ignored
// (remove_proc_subtree then answers -ENOENT).
void remove_proc_entry(const char *name, proc_entry *parent);
int remove_proc_subtree(const char *name, proc_entry *parent);
void proc_remove(proc_entry *entry);

// The creator's data of the entry behind a proc inode, and of its parent.
void *PDE_DATA(const inode_cache *inode);
void *proc_get_parent_data(const inode_cache *inode);
void proc_set_size(proc_entry *entry, loff_t size);
void proc_set_user(proc_entry *entry, u32 uid, u32 gid);

// Files of a network namespace's "net" directory: the namespace is the
// data of the entry's parent (-ENXIO without one).
int seq_open_net(inode_cache *inode, filp *file, const seq_iter_ops *ops, int size);
int single_open_net(inode_cache *inode, filp *file, int (*show)(seq_file *, void *));
int seq_release_net(inode_cache *inode, filp *file);
int single_release_net(inode_cache *inode, filp *file);

// Terminal drivers' /proc directories do not exist on this system.
struct tty_driver;
void proc_tty_driver_added_hook(tty_driver *driver);
void proc_tty_driver_removed_hook(tty_driver *driver);

// Inode numbers from the proc allocator (namespaces take theirs here too):
// 0 or -ENOMEM; the number goes back with proc_inum_release.
int proc_inum_allocate(unsigned int *inum);
void proc_inum_release(unsigned int inum);

// Registers proc and creates its top directories (the start routine).
void proc_init_fs_and_top_dirs();
// The internal proc instance of a pid namespace, mounted when its first
// process gets its id; 0 or the mount's error.
int proc_mount_for_pid_namespace(pid_namespace *ns);
// Unmounts it once the namespace has no process left.
void proc_release_pid_namespace(pid_namespace *ns);
// Invalidates the cached /proc directories of a task being released.
void proc_drop_task_dentries(task_struct *task);
// The label, then the 128-signal set as 32 hex digits and a newline
// (status lines; also the signalfd's fdinfo).
struct kernel_sigset;
void proc_print_sigset_hex(seq_file *m, const char *label, const kernel_sigset *set);

}  // namespace quarn
