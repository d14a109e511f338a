// Control messages: parsing what a sender passes (open files on Unix
// sockets, credentials it may claim), building what a receiver gets, and
// handing passed files to the receiving process.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "net/scm.h"
#include "pid.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

namespace {

// Appends the descriptors of one message to the list: how many, or an
// error (the files taken so far stay on the list for the caller).
int scm_fp_copy(const u8 *data, u32 cmsg_len, scm_file_list **fplp)
{
	// The caller has already checked that cmsg_len covers the header, so the subtraction cannot
	// wrap. Bytes that don't fill a whole int are ignored: a 10-byte payload gives two
	// descriptors.
	int num = static_cast<int>((cmsg_len - sizeof(cmsghdr)) / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	scm_file_list *fpl = *fplp;
	// One list serves the whole send. A second SCM_RIGHTS message appends to it, so the limit
	// below holds for the sum over all messages, not just for each one.
	if (!fpl) {
		fpl = static_cast<scm_file_list *>(kmalloc(sizeof(scm_file_list), GFP_KERNEL));
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->count = 0;
		fpl->max = SCM_MAX_FD;
	}
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int fd;
		// Copied bytewise, because the payload need not be aligned for an int.
		memcpy(&fd, data + i * sizeof(int), sizeof(fd));
		filp *file = fd < 0 ? nullptr : fget_raw(static_cast<unsigned int>(fd));
		if (!file)
			return -EBADF;
		// The count grows with each stored file, so after a later failure __scm_destroy puts
		// exactly the references taken.
		fpl->fp[fpl->count++] = file;
	}
	return num;
}

// What a sender may claim: its own ids (or any with the capability).
int scm_check_creds(const ucred *creds)
{
	const cred_jar *cred = current_cred();
	// An all-ones id is refused before any capability is looked at, so privilege does not let it
	// through.
	if (creds->uid == static_cast<u32>(-1) || creds->gid == static_cast<u32>(-1))
		return -EINVAL;
	task_struct *task = get_current();
	// The pid claim is judged in the user namespace that owns the task's pid namespace, the uid
	// and gid claims below in that of the credentials. A capability is asked for only when the
	// claim differs from the sender's own ids.
	bool pid_ok = creds->pid == static_cast<u32>(task_tgid_vnr(task)) ||
		      ns_capable(task_active_pid_ns(task)->user_ns, CAP_SYS_ADMIN);
	bool uid_ok = creds->uid == cred->uid || creds->uid == cred->euid || creds->uid == cred->suid ||
		      ns_capable(cred->user_ns, CAP_SETUID);
	bool gid_ok = creds->gid == cred->gid || creds->gid == cred->egid || creds->gid == cred->sgid ||
		      ns_capable(cred->user_ns, CAP_SETGID);
	return pid_ok && uid_ok && gid_ok ? 0 : -EPERM;
}

void scm_destroy_all(scm_data *scm)
{
	put_pid(scm->pid);
	scm->pid = nullptr;
	__scm_destroy(scm);
}

}  // namespace

int __scm_send(socket *so, kernel_msghdr *msg, scm_data *p)
{
	if (msg->control_len < sizeof(cmsghdr))
		return 0;
	const u8 *base = static_cast<const u8 *>(msg->control);
	size_t total = msg->control_len;
	int err = 0;
	for (size_t off = 0; off + sizeof(cmsghdr) <= total;) {
		cmsghdr h;
		memcpy(&h, base + off, sizeof(h));
		// The lower bound makes each pass move forward; the upper one keeps the payload inside the
		// buffer. total - off cannot wrap, since the loop condition left room for a header.
		if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > total - off) {
			err = -EINVAL;
			goto error;
		}
		if (h.cmsg_level == SOL_SOCKET) {
			const u8 *data = base + off + sizeof(cmsghdr);
			switch (h.cmsg_type) {
			case SCM_RIGHTS:
				if (!so->call_ops || so->call_ops->family != AF_UNIX) {
					err = -EINVAL;
					goto error;
				}
				err = scm_fp_copy(data, h.cmsg_len, &p->files);
				if (err < 0)
					goto error;
				break;
			case SCM_CREDENTIALS: {
				if (h.cmsg_len != CMSG_LEN(sizeof(ucred))) {
					err = -EINVAL;
					goto error;
				}
				ucred creds;
				memcpy(&creds, data, sizeof(creds));
				err = scm_check_creds(&creds);
				if (err)
					goto error;
				p->creds.pid = creds.pid;
				// The held pid reference is kept when it already names the claimed process.
				// Otherwise the new one is looked up before the old is put, so a failed lookup
				// leaves p->pid valid for the error path.
				if (!p->pid || static_cast<u32>(pid_vnr(p->pid)) != creds.pid) {
					pid *found = find_get_pid(static_cast<int>(creds.pid));
					if (!found) {
						err = -ESRCH;
						goto error;
					}
					put_pid(p->pid);
					p->pid = found;
				}
				p->creds.uid = creds.uid;
				p->creds.gid = creds.gid;
				break;
			}
			default:
				err = -EINVAL;
				goto error;
			}
		}
		// Alignment may carry off past total after the last message; the loop condition then ends
		// the walk.
		off += CMSG_ALIGN(h.cmsg_len);
	}
	if (p->files && !p->files->count) {
		kfree(p->files);
		p->files = nullptr;
	}
	return 0;

error:
	scm_destroy_all(p);
	return err;
}

void __scm_destroy(scm_data *scm)
{
	scm_file_list *fpl = scm->files;
	if (!fpl)
		return;
	// Detached before the files are put, so a second call finds no list and does nothing.
	scm->files = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	kfree(fpl);
}

// Too little room is not an error: the message is cut or left out, MSG_CTRUNC is set and 0
// returned. Only a faulting copy gives -EFAULT.
int put_cmsg(kernel_msghdr *msg, int level, int type, int len, const void *data)
{
	user_ptr<u8> cm = msg_control_user(msg).cast<u8>();
	if (!msg->control || msg->control_len < sizeof(cmsghdr)) {
		msg->flags |= MSG_CTRUNC;
		return 0;
	}
	size_t cmlen = CMSG_LEN(static_cast<size_t>(len));
	if (msg->control_len < cmlen) {
		msg->flags |= MSG_CTRUNC;
		cmlen = msg->control_len;
	}
	cmsghdr h = {static_cast<u32>(cmlen), level, type};
	if (copy_to_user(cm, &h, sizeof(h)))
		return -EFAULT;
	if (copy_to_user(cm + sizeof(h), data, cmlen - sizeof(h)))
		return -EFAULT;
	// The next message starts after the padding, but a last one may have no room for it, so the
	// step is clipped and control_len cannot wrap.
	cmlen = CMSG_SPACE(static_cast<size_t>(len));
	if (msg->control_len < cmlen)
		cmlen = msg->control_len;
	msg->control = static_cast<char *>(msg->control) + cmlen;
	msg->control_len -= cmlen;
	return 0;
}

void scm_detach_fds(kernel_msghdr *msg, scm_data *scm)
{
	user_ptr<u8> cm = msg_control_user(msg).cast<u8>();
	int fdnum = scm->files->count;
	int fdmax = 0;
	if (msg->control && msg->control_len > sizeof(cmsghdr))
		fdmax = static_cast<int>((msg->control_len - sizeof(cmsghdr)) / sizeof(int));
	if (fdmax > fdnum)
		fdmax = fdnum;
	int flags = (msg->flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	user_ptr<int> slot = (cm + sizeof(cmsghdr)).cast<int>();
	int i;
	for (i = 0; i < fdmax; i++) {
		int fd = get_unused_fd_flags(flags);
		if (fd < 0)
			break;
		// The number is written out before the file is installed: until then the descriptor is
		// only reserved and can still be given back.
		if (put_user(fd, slot + i)) {
			put_unused_fd(static_cast<unsigned int>(fd));
			break;
		}
		fd_install(static_cast<unsigned int>(fd), get_file(scm->files->fp[i]));
	}
	// The header is written last, as only now is the number of installed files known.
	if (i > 0) {
		size_t cmlen = CMSG_LEN(static_cast<size_t>(i) * sizeof(int));
		cmsghdr h = {static_cast<u32>(cmlen), SOL_SOCKET, SCM_RIGHTS};
		if (!copy_to_user(cm, &h, sizeof(h))) {
			cmlen = CMSG_SPACE(static_cast<size_t>(i) * sizeof(int));
			if (msg->control_len < cmlen)
				cmlen = msg->control_len;
			msg->control = static_cast<char *>(msg->control) + cmlen;
			msg->control_len -= cmlen;
		}
	}
	// With five files passed and room for three, i ends at 3 and the receiver learns that some
	// were dropped.
	if (i < fdnum || (fdnum && fdmax <= 0))
		msg->flags |= MSG_CTRUNC;
	// The list's own references go; installed files keep theirs.
	__scm_destroy(scm);
}

// Null means either no list or no memory, so a caller holding a list must take it as a failure.
scm_file_list *scm_fp_dup(const scm_file_list *fpl)
{
	if (!fpl)
		return nullptr;
	size_t size = offsetof(scm_file_list, fp) + static_cast<size_t>(fpl->count) * sizeof(filp *);
	auto *copy = static_cast<scm_file_list *>(kmemdup(fpl, size, GFP_KERNEL));
	if (!copy)
		return nullptr;
	for (int i = 0; i < fpl->count; i++)
		get_file(copy->fp[i]);
	// The copy was allocated with slots for count files only, so its limit shrinks to match and
	// scm_fp_copy's check refuses to append beyond them.
	copy->max = copy->count;
	return copy;
}

}  // namespace quarn
