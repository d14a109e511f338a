// Asking user space to load a module by name.
#pragma once

namespace quarn {

// With wait set, returns once the started loader program has finished:
// 0, the loader's result, or a negative error.
int __request_module(bool wait, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define request_module(...) ::quarn::__request_module(true, __VA_ARGS__)

// Init thread: creates the "khelper" workqueue.
void usermodehelper_create_workqueue();
// 0 enables user-mode helpers; higher levels hold them off.
void usermodehelper_set_disable_level(int level);

}  // namespace quarn
