// Per-process directories: one directory per process in the /proc root,
// generated on demand.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "pid.h"
#include "task.h"

namespace quarn {

namespace {

// The root listing's process positions: a thread-group id plus this.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;

}  // namespace

dentry *proc_pid_lookup_in_root(inode_cache *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }

int proc_pid_readdir_in_root(filp *file, dir_walk_context *ctx)
{
	pid_namespace *ns = proc_sb_namespace(file_inode(file)->sb);
	if (ctx->pos >= PID_MAX_LIMIT + TGID_OFFSET)
		return 0;
	if (ctx->pos == FIRST_PROCESS_ENTRY) {
		if (!dir_emit(ctx, "self", 4, ns->proc_self->inode->ino, S_IFLNK >> 12))
			return 0;
		ctx->pos++;
	}
	if (ctx->pos == FIRST_PROCESS_ENTRY + 1) {
		if (!dir_emit(ctx, "thread-self", 11, ns->proc_thread_self->inode->ino, S_IFLNK >> 12))
			return 0;
		ctx->pos++;
	}
	ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
	return 0;
}

void proc_drop_task_dentries(task_struct *) {}

}  // namespace quarn
