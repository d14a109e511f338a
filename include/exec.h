// Program execution as the rest of the kernel sees it: the command name
// a task carries. The file-system side provides the bodies.
#pragma once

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
// returns into the new program, or a negative error.
int exec_program_by_path(pathname_record *name, const char *const *argv,
			 const char *const *envp);

}  // namespace quarn
