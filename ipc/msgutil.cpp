// Message texts in kernel memory: a header with the first 4072 bytes,
// then segments of up to 4092 bytes, each one allocation of at most a
// page.
#include "errno.h"
#include "err.h"
#include "ipc.h"
#include "slab.h"

namespace quarn {

namespace {

// The text starts straight after the header, in the same allocation.
char *first_text(const ipc_msg *msg) { return reinterpret_cast<char *>(const_cast<ipc_msg *>(msg) + 1); }
char *segment_text(const ipc_msg_segment *seg)
{
	return reinterpret_cast<char *>(const_cast<ipc_msg_segment *>(seg) + 1);
}

}  // namespace

// Also frees a half-built message, since ipc_msg_copy_in keeps the chain ending in null at every
// step.
void ipc_msg_free(ipc_msg *msg)
{
	ipc_msg_segment *seg = msg->next;
	kfree(msg);
	while (seg) {
		ipc_msg_segment *next = seg->next;
		kfree(seg);
		seg = next;
	}
}

// Builds the whole chain first, then fills it, so one call to ipc_msg_free cleans up after either
// kind of failure. A text of 8192 bytes takes 4072 in the first block, 4092 in a segment and 28 in
// a second segment. Returns an error pointer, not null, and leaves type and size for the caller to
// set.
ipc_msg *ipc_msg_copy_in(user_ptr<const void> text, size_t size)
{
	size_t first = size < IPC_MSG_FIRST_TEXT ? size : IPC_MSG_FIRST_TEXT;
	auto *msg = static_cast<ipc_msg *>(kmalloc(sizeof(ipc_msg) + first, GFP_KERNEL));
	if (!msg)
		return static_cast<ipc_msg *>(ERR_PTR(-ENOMEM));
	msg->next = nullptr;
	msg->security = nullptr;

	size_t left = size - first;
	ipc_msg_segment **link = &msg->next;
	while (left) {
		size_t n = left < IPC_MSG_SEGMENT_TEXT ? left : IPC_MSG_SEGMENT_TEXT;
		auto *seg = static_cast<ipc_msg_segment *>(kmalloc(sizeof(ipc_msg_segment) + n, GFP_KERNEL));
		if (!seg) {
			ipc_msg_free(msg);
			return static_cast<ipc_msg *>(ERR_PTR(-ENOMEM));
		}
		seg->next = nullptr;
		*link = seg;
		link = &seg->next;
		left -= n;
	}

	auto src = text.addr;
	if (copy_from_user(first_text(msg), user_ptr<const void>(src), first)) {
		ipc_msg_free(msg);
		return static_cast<ipc_msg *>(ERR_PTR(-EFAULT));
	}
	src += first;
	left = size - first;
	for (ipc_msg_segment *seg = msg->next; seg; seg = seg->next) {
		size_t n = left < IPC_MSG_SEGMENT_TEXT ? left : IPC_MSG_SEGMENT_TEXT;
		if (copy_from_user(segment_text(seg), user_ptr<const void>(src), n)) {
			ipc_msg_free(msg);
			return static_cast<ipc_msg *>(ERR_PTR(-EFAULT));
		}
		src += n;
		left -= n;
	}
	return msg;
}

// len must not exceed the message's size, since the first copy doesn't check it; msg_fill_user
// passes the smaller of the two. Returns 0 or -1, and earlier pieces stay written when a later one
// fails.
int ipc_msg_copy_out(user_ptr<void> buf, const ipc_msg *msg, size_t len)
{
	auto dst = buf.addr;
	size_t n = len < IPC_MSG_FIRST_TEXT ? len : IPC_MSG_FIRST_TEXT;
	if (copy_to_user(user_ptr<void>(dst), first_text(msg), n))
		return -1;
	dst += n;
	len -= n;
	for (const ipc_msg_segment *seg = msg->next; seg && len; seg = seg->next) {
		n = len < IPC_MSG_SEGMENT_TEXT ? len : IPC_MSG_SEGMENT_TEXT;
		if (copy_to_user(user_ptr<void>(dst), segment_text(seg), n))
			return -1;
		dst += n;
		len -= n;
	}
	return 0;
}

}  // namespace quarn
