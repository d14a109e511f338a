// Control messages: what a sender passes along with its data (open files,
// credentials), parsed from the message's control area, and what a
// receiver gets back in its own control area.
#pragma once

#include "net/socket.h"
#include "types.h"

namespace quarn {

struct pid;
struct filp;

// The user's control message header (12 bytes); the data follows it.
struct cmsghdr {
	u32 cmsg_len;  // header plus data, unaligned
	s32 cmsg_level;
	s32 cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);

constexpr size_t CMSG_ALIGN(size_t len) { return (len + 3) & ~size_t{3}; }
constexpr size_t CMSG_LEN(size_t len) { return sizeof(cmsghdr) + len; }
constexpr size_t CMSG_SPACE(size_t len) { return sizeof(cmsghdr) + CMSG_ALIGN(len); }

// Socket-level control message types.
constexpr int SCM_RIGHTS = 1;
constexpr int SCM_CREDENTIALS = 2;
constexpr int SCM_TIMESTAMP = 29;
constexpr int SCM_TIMESTAMPNS = 35;
constexpr int SCM_TIMESTAMPING = 37;
constexpr int SO_RXQ_OVFL = 40;
constexpr int SCM_WIFI_STATUS = 41;

// The most files one message may pass.
constexpr int SCM_MAX_FD = 253;

struct ucred {
	u32 pid;
	u32 uid;
	u32 gid;
};

struct scm_file_list {
	s16 count;
	s16 max;
	filp *fp[SCM_MAX_FD];
};

// What one sent message carries besides its data.
struct scm_data {
	pid *pid;  // the claimed sender, counted, or none
	scm_file_list *files;
	ucred creds;
};

int __scm_send(socket *so, kernel_msghdr *msg, scm_data *scm);
void __scm_destroy(scm_data *scm);
int put_cmsg(kernel_msghdr *msg, int level, int type, int len, const void *data);
void scm_detach_fds(kernel_msghdr *msg, scm_data *scm);
scm_file_list *scm_fp_dup(const scm_file_list *fpl);

}  // namespace quarn
