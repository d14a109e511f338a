// Program execution as the rest of the kernel sees it: the command name
// a task carries. The file-system side provides the bodies.
#pragma once

namespace quarn {

struct task_struct;

constexpr unsigned int TASK_COMM_LEN = 16;

// Copies the task's NUL-terminated command name into buf[TASK_COMM_LEN].
char *get_task_comm(char *buf, task_struct *task);

}  // namespace quarn
