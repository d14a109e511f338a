// Program execution as the rest of the kernel sees it: the command name
// a task carries. The file-system side provides the bodies.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

struct task_struct;

constexpr unsigned int TASK_COMM_LEN = 16;

// Copies the task's NUL-terminated command name into buf[TASK_COMM_LEN].
char *get_task_comm(char *buf, task_struct *task);
// Sets the task's command name (cut to TASK_COMM_LEN - 1 bytes).
void task_set_command_name(task_struct *task, const char *name);

// A path-name record built from a kernel string, or an error pointer;
// pathname_put drops it.
struct pathname_record;
pathname_record *pathname_from_kernel_string(const char *text);
void pathname_put(pathname_record *name);
// Replaces the calling task's program; 0, after which a kernel thread
// returns into the new program, or a negative error. The record is
// consumed (an error pointer is returned as its error); argv and envp
// are the kernel's own null-terminated arrays (null: empty).
int exec_program_by_path(pathname_record *name, const char *const *argv,
			 const char *const *envp);
// The whole execution, relative to descriptor fd (AT_FDCWD: the working
// directory); argv and envp are arrays of 32-bit string addresses within
// the caller's address limit. flags: AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH.
int exec_program_at(int fd, pathname_record *name, user_ptr<const u32> argv, user_ptr<const u32> envp,
		    int flags);
int exec_program_at_fd(int fd, pathname_record *name, user_ptr<const u32> argv, user_ptr<const u32> envp,
		       int flags);

}  // namespace quarn
