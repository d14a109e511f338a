// Between the uevent sender and the kernel-object event sockets of
// netlink: the mutex that orders sequence numbers with the sending (it
// also guards the socket list), and the netlink sender, set once the
// sockets exist (none: events go to the helper alone).
#pragma once

namespace quarn {

struct kobject;
struct mutex;
struct uevent_env_buffer;

extern mutex uevent_socket_mutex;
// 0 or the error of the last socket handled.
extern int (*uevent_netlink_send)(kobject *kobj, const char *action, const char *devpath,
				  const uevent_env_buffer *env);

}  // namespace quarn
