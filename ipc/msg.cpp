// Message queues: typed messages sent and received by type, with
// sleeping senders (no room) and receivers (no match), a message handed
// straight to a waiting receiver, and the control commands.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "err.h"
#include "ipc.h"
#include "sched.h"
#include "slab.h"
#include "task.h"

namespace quarn {

namespace {

constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;
constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;

// convert_mode picks one of these from the user's type and flags, and msg_type_matches applies it.
constexpr int SEARCH_ANY = 1;
constexpr int SEARCH_EQUAL = 2;
constexpr int SEARCH_NOTEQUAL = 3;
constexpr int SEARCH_LESSEQUAL = 4;
constexpr int SEARCH_NUMBER = 5;

// perm must stay the first member, because queue_of casts a perm record straight to the queue.
// cbytes and qnum cover what is on the messages list; a message handed straight to a receiver is
// counted in neither.
struct ipc_msg_queue {
	ipc_perm_record perm;
	s32 stime;
	s32 rtime;
	s32 ctime;
	u32 cbytes;
	u32 qnum;
	u32 qbytes;
	s32 lspid;
	s32 lrpid;
	list_link messages;
	list_link receivers;
	list_link senders;
};

// Lives on the stack of the sleeping receiver, so it has to be off q->receivers before msg_receive
// leaves the loop body. Whoever answers the receiver unlinks it and fills in result before the
// wake-up.
struct msg_receiver {
	list_link list;
	task_struct *task;
	int mode;
	s32 type;
	u32 maxsize;
	// -EAGAIN means no answer yet, so look again; another error ends the wait; a plain pointer is
	// a message the receiver now owns and has to free.
	ipc_msg *result;
};

struct msg_sender {
	list_link list;
	task_struct *task;
};

// The user's records (o32).
struct msqid64_user {
	ipc64_perm_user perm;
	s32 stime;
	u32 rsvd1;
	s32 rtime;
	u32 rsvd2;
	s32 ctime;
	u32 rsvd3;
	u32 cbytes;
	u32 qnum;
	u32 qbytes;
	s32 lspid;
	s32 lrpid;
	u32 rsvd4[2];
};
static_assert(sizeof(msqid64_user) == 88);

struct msqid_old_user {
	ipc_perm_old_user perm;
	u32 first;
	u32 last;
	s32 stime;
	s32 rtime;
	s32 ctime;
	u32 lcbytes;
	u32 lqbytes;
	u16 cbytes;
	u16 qnum;
	u16 qbytes;
	u16 pad;
	s32 lspid;
	s32 lrpid;
};
static_assert(sizeof(msqid_old_user) == 72);

struct msginfo_user {
	s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	u16 msgseg;
	u16 pad;
};
static_assert(sizeof(msginfo_user) == 32);

ipc_msg *err_msg(long err) { return static_cast<ipc_msg *>(ERR_PTR(err)); }

ipc_msg_queue *queue_of(ipc_perm_record *perm) { return reinterpret_cast<ipc_msg_queue *>(perm); }

void queue_free_rcu(rcu_head *head) { ipc_object_free(ipc_object_of_rcu(head)); }

s32 current_tgid() { return task_tgid_nr(get_current()); }

// The zero counts and times are not set here, so they rest on ipc_object_alloc returning cleared
// memory. Returns the id kept in perm, not the registry index.
int msg_queue_create(ipc_space *ns, ipc_get_params *params)
{
	auto *q = static_cast<ipc_msg_queue *>(ipc_object_alloc(sizeof(ipc_msg_queue)));
	if (!q)
		return -ENOMEM;
	q->perm.mode = static_cast<u16>(params->flg & 0777);
	q->perm.key = params->key;
	q->ctime = ipc_now();
	q->qbytes = static_cast<u32>(ns->msg_ctlmnb);
	INIT_LIST_HEAD(&q->messages);
	INIT_LIST_HEAD(&q->receivers);
	INIT_LIST_HEAD(&q->senders);
	int index = ipc_registry_add(&ns->msg_ids, &q->perm, ns->msg_ctlmni);
	if (index < 0) {
		ipc_object_free(q);
		return index;
	}
	return q->perm.id;
}

int msg_associate_check(ipc_perm_record *, int) { return 0; }

const ipc_type_ops msg_ops = {msg_queue_create, msg_associate_check, nullptr};

__attribute__((always_inline)) inline bool msg_type_matches(const ipc_msg *msg, s32 type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
	case SEARCH_NUMBER:
		return true;
	case SEARCH_EQUAL:
		return msg->type == type;
	case SEARCH_NOTEQUAL:
		return msg->type != type;
	case SEARCH_LESSEQUAL:
		return msg->type <= type;
	default:
		return false;
	}
}

// Woken senders look at the queue again and stay on the list until they
// leave; the removal of the queue takes them off it.
void wake_senders(ipc_msg_queue *q)
{
	msg_sender *s, *n;
	list_for_each_entry_safe(s, n, &q->senders, list)
		wake_up_process(s->task);
}

// For removal: a sender that wakes to find perm.deleted set returns without touching its list
// entry, so the entries must be unlinked here.
void wake_senders_off_list(ipc_msg_queue *q)
{
	msg_sender *s, *n;
	list_for_each_entry_safe(s, n, &q->senders, list) {
		list_del_init(&s->list);
		wake_up_process(s->task);
	}
}

// Answers every waiting receiver with err. -EIDRM ends its call; -EAGAIN sends it round the loop
// in msg_receive to check permissions and search again.
void wake_receivers(ipc_msg_queue *q, long err)
{
	msg_receiver *r, *n;
	list_for_each_entry_safe(r, n, &q->receivers, list) {
		// Re-initialised, not just deleted, because a receiver answered with -EAGAIN runs
		// list_del_init on the same entry again.
		list_del_init(&r->list);
		r->result = err_msg(err);
		wake_up_process(r->task);
	}
}

// A waiting receiver takes the message: true when one did.
bool hand_over(ipc_msg_queue *q, ipc_msg *msg, s32 now)
{
	msg_receiver *r, *n;
	list_for_each_entry_safe(r, n, &q->receivers, list) {
		if (!msg_type_matches(msg, r->type, r->mode))
			continue;
		list_del_init(&r->list);
		// A receiver with too small a buffer is woken with -E2BIG and the message goes on to the
		// next match. For a 100-byte message and waiters with maxsize 50 and 200, the first fails
		// and the second gets it.
		if (r->maxsize < msg->size) {
			r->result = err_msg(-E2BIG);
			wake_up_process(r->task);
			continue;
		}
		q->lrpid = task_tgid_nr(r->task);
		q->rtime = now;
		r->result = msg;
		wake_up_process(r->task);
		return true;
	}
	return false;
}

// Turns the user's type into a search mode: 0 takes any message, 5 takes type 5 (or, with
// MSG_EXCEPT, any type but 5), and -5 becomes the limit 5, meaning the lowest type up to 5.
void convert_mode(long *type, int flg, int *mode)
{
	if (*type == 0) {
		*mode = SEARCH_ANY;
	} else if (*type < 0) {
		*mode = SEARCH_LESSEQUAL;
		*type = static_cast<s32>(0u - static_cast<u32>(*type));
	} else {
		*mode = (flg & MSG_EXCEPT) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
	}
}

// Returns the first match in queue order, except that SEARCH_LESSEQUAL wants the lowest type, and
// the oldest message of it. With limit 4 and queued types 5, 3, 4, 2: 3 is kept and the limit
// drops to 2, 4 is skipped, then 2 is kept and returned. Null when nothing matches; the message is
// left on the queue.
ipc_msg *find_message(ipc_msg_queue *q, s32 type, int mode)
{
	ipc_msg *found = nullptr;
	ipc_msg *msg;
	list_for_each_entry(msg, &q->messages, list) {
		if (!msg_type_matches(msg, type, mode))
			continue;
		if (mode == SEARCH_LESSEQUAL && msg->type != 1) {
			found = msg;
			// One below the kept type, so a later message of the same type can't replace the older
			// one.
			type = msg->type - 1;
			continue;
		}
		return msg;
	}
	return found;
}

void queue_free_messages(ipc_space *ns, ipc_msg_queue *q)
{
	ipc_msg *msg, *n;
	list_for_each_entry_safe(msg, n, &q->messages, list) {
		list_del(&msg->list);
		atomic_dec(&ns->msg_hdrs);
		ipc_msg_free(msg);
	}
	atomic_sub(static_cast<int>(q->cbytes), &ns->msg_bytes);
}

}  // namespace

void msg_space_init(ipc_space *ns)
{
	ns->msg_ctlmax = 8192;
	ns->msg_ctlmnb = 16384;
	ns->msg_ctlmni = 32000;
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_registry_init(&ns->msg_ids);
}

long msg_get(int key, int flg)
{
	ipc_space *ns = current_ipc_space();
	ipc_get_params params = {key, flg, 0};
	return ipc_get_or_create(ns, &ns->msg_ids, &msg_ops, &params);
}

namespace {

// Copies the text in, waits for room, then gives the message to a waiting receiver or queues it.
// Until then msg is owned here, and the code at out frees it.
long msg_send(int id, s32 type, user_ptr<const void> text, long size, int flg)
{
	ipc_space *ns = current_ipc_space();
	if (size > ns->msg_ctlmax || size < 0 || id < 0)
		return -EINVAL;
	if (type < 1)
		return -EINVAL;

	// Done before rcu_read_lock because the allocation and the copy from user memory may sleep.
	ipc_msg *msg = ipc_msg_copy_in(text, static_cast<size_t>(size));
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->type = type;
	msg->size = static_cast<u32>(size);

	long err;
	u32 euid = get_current()->cred->euid;
	rcu_read_lock();
	ipc_perm_record *perm = ipc_find_checked(&ns->msg_ids, id);
	if (IS_ERR(perm)) {
		err = PTR_ERR(perm);
		goto out;
	}
	{
		ipc_msg_queue *q = queue_of(perm);
		for (;;) {
			if (ipc_check_perms(ns, &q->perm, 0222, euid)) {
				err = -EACCES;
				goto out;
			}
			if (q->perm.deleted) {
				err = -EIDRM;
				goto out;
			}
			// The second test bounds empty messages, which add nothing to cbytes. With qbytes
			// 16384 and cbytes 10000, a message of 6384 bytes fits and one of 6385 waits.
			if (q->cbytes + static_cast<u32>(size) <= q->qbytes && q->qnum + 1 <= q->qbytes)
				break;
			if (flg & IPC_NOWAIT) {
				err = -EAGAIN;
				goto out;
			}
			msg_sender s;
			s.task = get_current();
			list_add_tail(&s.list, &q->senders);
			// Set before the RCU section ends, so that a wake-up arriving ahead of schedule()
			// makes the task runnable instead of being lost.
			set_current_state(TASK_INTERRUPTIBLE);
			if (!ipc_object_get(q)) {
				list_del(&s.list);
				set_current_state(TASK_RUNNING);
				err = -EIDRM;
				goto out;
			}
			rcu_read_unlock();
			schedule();
			rcu_read_lock();
			// Dropped after rcu_read_lock, so that a final put can't free q before the deleted
			// test below: the freeing is left to an RCU callback.
			ipc_object_put(q, queue_free_rcu);
			if (q->perm.deleted) {
				err = -EIDRM;
				goto out;
			}
			list_del_init(&s.list);
			if (signal_pending(get_current())) {
				err = -ERESTARTNOHAND;
				goto out;
			}
		}

		s32 now = ipc_now();
		q->lspid = current_tgid();
		q->stime = now;
		if (!hand_over(q, msg, now)) {
			list_add_tail(&msg->list, &q->messages);
			q->cbytes += static_cast<u32>(size);
			q->qnum++;
			atomic_add(static_cast<int>(size), &ns->msg_bytes);
			atomic_inc(&ns->msg_hdrs);
		}
		// Ownership has passed on; this keeps the cleanup below from freeing the message.
		msg = nullptr;
		err = 0;
	}
out:
	rcu_read_unlock();
	if (msg)
		ipc_msg_free(msg);
	return err;
}

// Writes the 4-byte type, then at most size bytes of text, and returns the text length. A 100-byte
// message cut to a 40-byte buffer gives 40.
long msg_fill_user(user_ptr<void> buf, ipc_msg *msg, size_t size)
{
	if (put_user(msg->type, buf.cast<s32>()))
		return -EFAULT;
	size_t n = size < msg->size ? size : msg->size;
	if (ipc_msg_copy_out(buf + 4, msg, n))
		return -EFAULT;
	return static_cast<long>(n);
}

long msg_receive(int id, user_ptr<void> buf, long size, long type, int flg)
{
	ipc_space *ns = current_ipc_space();
	if (id < 0 || size < 0)
		return -EINVAL;
	if (flg & MSG_COPY) {
		if ((flg & MSG_EXCEPT) || !(flg & IPC_NOWAIT))
			return -EINVAL;
		return -ENOSYS;
	}
	int mode;
	convert_mode(&type, flg, &mode);
	s32 search = static_cast<s32>(type);

	ipc_msg *msg;
	u32 euid = get_current()->cred->euid;
	rcu_read_lock();
	ipc_perm_record *perm = ipc_find_checked(&ns->msg_ids, id);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return PTR_ERR(perm);
	}
	ipc_msg_queue *q = queue_of(perm);
	for (;;) {
		if (ipc_check_perms(ns, &q->perm, 0444, euid)) {
			msg = err_msg(-EACCES);
			break;
		}
		if (q->perm.deleted) {
			msg = err_msg(-EIDRM);
			break;
		}
		msg = find_message(q, search, mode);
		if (msg) {
			if (static_cast<long>(msg->size) > size && !(flg & MSG_NOERROR)) {
				msg = err_msg(-E2BIG);
				break;
			}
			list_del(&msg->list);
			q->qnum--;
			q->rtime = ipc_now();
			q->lrpid = current_tgid();
			q->cbytes -= msg->size;
			atomic_sub(static_cast<int>(msg->size), &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			// Every sleeping sender is woken, as their sizes differ and each tests the room for
			// itself.
			wake_senders(q);
			break;
		}
		if (flg & IPC_NOWAIT) {
			msg = err_msg(-ENOMSG);
			break;
		}
		msg_receiver r;
		r.task = get_current();
		r.type = search;
		r.mode = mode;
		r.maxsize = (flg & MSG_NOERROR) ? 0x7fffffff : static_cast<u32>(size);
		// Preset to the value that means no answer, which is how a wake-up by a signal is told
		// from one by hand_over.
		r.result = err_msg(-EAGAIN);
		list_add_tail(&r.list, &q->receivers);
		set_current_state(TASK_INTERRUPTIBLE);
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		msg = r.result;
		if (!IS_ERR(msg) || PTR_ERR(msg) != -EAGAIN)
			break;
		// Still waiting, so the queue was not removed (removal answers
		// every receiver): take the record off and look again.
		list_del_init(&r.list);
		if (signal_pending(get_current())) {
			msg = err_msg(-ERESTARTNOHAND);
			break;
		}
	}
	rcu_read_unlock();
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	// User memory is written after the RCU section ends, as the copy may sleep. The message has
	// left the queue by now, and is freed even when the copy fails.
	long ret = msg_fill_user(buf, msg, static_cast<size_t>(size));
	ipc_msg_free(msg);
	return ret;
}

void fill_status(ipc_msg_queue *q, msqid64_user *out)
{
	*out = {};
	ipc_perm_to_user64(&q->perm, &out->perm);
	out->stime = q->stime;
	out->rtime = q->rtime;
	out->ctime = q->ctime;
	out->cbytes = q->cbytes;
	out->qnum = q->qnum;
	out->qbytes = q->qbytes;
	out->lspid = q->lspid;
	out->lrpid = q->lrpid;
}

u16 clamp16(u32 v) { return v > 0xffff ? 0xffff : static_cast<u16>(v); }

long copy_status_out(user_ptr<void> buf, const msqid64_user *in, int version)
{
	if (version == IPC_VERSION_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	if (version != IPC_OLD)
		return -EINVAL;
	msqid_old_user out = {};
	ipc_perm64_to_old(&in->perm, &out.perm);
	out.stime = in->stime;
	out.rtime = in->rtime;
	out.ctime = in->ctime;
	out.lcbytes = in->cbytes;
	out.lqbytes = in->qbytes;
	out.cbytes = clamp16(in->cbytes);
	out.qnum = clamp16(in->qnum);
	out.qbytes = clamp16(in->qbytes);
	out.lspid = in->lspid;
	out.lrpid = in->lrpid;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

// The info commands return the registry's highest index, or 0 if that is negative. MSG_STAT takes
// id as an index and returns the queue's real id, while IPC_STAT takes an id and returns 0.
long msg_ctl_query(ipc_space *ns, int id, int cmd, int version, user_ptr<void> buf)
{
	if (cmd == IPC_INFO || cmd == MSG_INFO) {
		if (buf.is_null())
			return -EFAULT;
		msginfo_user info = {};
		info.msgmni = ns->msg_ctlmni;
		info.msgmax = ns->msg_ctlmax;
		info.msgmnb = ns->msg_ctlmnb;
		info.msgssz = 16;
		info.msgseg = 65535;
		down_read(&ns->msg_ids.rwsem_lock);
		if (cmd == MSG_INFO) {
			info.msgpool = ns->msg_ids.in_use;
			info.msgmap = atomic_read(&ns->msg_hdrs);
			info.msgtql = atomic_read(&ns->msg_bytes);
		} else {
			info.msgpool = 512000;
			info.msgmap = 16384;
			info.msgtql = 16384;
		}
		int max = ipc_registry_max_index(&ns->msg_ids);
		up_read(&ns->msg_ids.rwsem_lock);
		if (copy_to_user(buf, &info, sizeof(info)))
			return -EFAULT;
		return max < 0 ? 0 : max;
	}
	if (buf.is_null())
		return -EFAULT;
	ipc_perm_record *perm = cmd == MSG_STAT ? ipc_find_by_index(&ns->msg_ids, id) : ipc_find_checked(&ns->msg_ids, id);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	if (ipc_check_perms(ns, perm, 0444))
		return -EACCES;
	msqid64_user st;
	fill_status(queue_of(perm), &st);
	long ret = cmd == MSG_STAT ? perm->id : 0;
	long err = copy_status_out(buf, &st, version);
	return err ? err : ret;
}

long msg_ctl_modify(ipc_space *ns, int id, int cmd, int version, user_ptr<void> buf)
{
	msqid64_user set = {};
	if (cmd == IPC_SET) {
		if (version == IPC_VERSION_64) {
			if (copy_from_user(&set, buf, sizeof(set)))
				return -EFAULT;
		} else if (version == IPC_OLD) {
			msqid_old_user old;
			if (copy_from_user(&old, buf, sizeof(old)))
				return -EFAULT;
			set.perm.uid = old.perm.uid;
			set.perm.gid = old.perm.gid;
			set.perm.mode = old.perm.mode;
			// Old callers may give the limit in 16 bits: an lqbytes of 0 falls back to qbytes.
			set.qbytes = old.lqbytes ? old.lqbytes : old.qbytes;
		} else {
			return -EINVAL;
		}
	}

	down_write(&ns->msg_ids.rwsem_lock);
	long err = 0;
	ipc_perm_record *perm = ipc_ctl_owner_check(ns, &ns->msg_ids, id, cmd);
	if (IS_ERR(perm)) {
		err = PTR_ERR(perm);
	} else if (cmd == IPC_RMID) {
		ipc_msg_queue *q = queue_of(perm);
		// Sleepers are answered and unlinked before the queue leaves the registry and its messages
		// are freed. The put comes last because the lines above it still use q; a sleeping sender
		// holds a reference of its own.
		wake_receivers(q, -EIDRM);
		wake_senders_off_list(q);
		ipc_registry_remove(&ns->msg_ids, &q->perm);
		queue_free_messages(ns, q);
		ipc_object_put(q, queue_free_rcu);
	} else if (cmd == IPC_SET) {
		ipc_msg_queue *q = queue_of(perm);
		if (set.qbytes > static_cast<u32>(ns->msg_ctlmnb) && !capable(CAP_SYS_RESOURCE)) {
			err = -EPERM;
		} else if ((err = ipc_set_perm(&set.perm, &q->perm)) == 0) {
			q->qbytes = set.qbytes;
			q->ctime = ipc_now();
			// New permissions may shut out a waiting receiver, and a larger limit may make room
			// for a sender, so both kinds look again.
			wake_receivers(q, -EAGAIN);
			wake_senders(q);
		}
	} else {
		err = -EINVAL;
	}
	up_write(&ns->msg_ids.rwsem_lock);
	return err;
}

}  // namespace

// The user's buffer is a 4-byte type followed by the text, hence the offset of 4.
long msg_send_entry(int id, user_ptr<const void> buf, long size, int flg)
{
	s32 type;
	if (get_user(type, buf.cast<const s32>()))
		return -EFAULT;
	return msg_send(id, type, buf + 4, size, flg);
}

long msg_receive_entry(int id, user_ptr<void> buf, long size, long type, int flg)
{
	return msg_receive(id, buf, size, type, flg);
}

long msg_ctl(int id, int cmd, user_ptr<void> buf)
{
	if (id < 0 || cmd < 0)
		return -EINVAL;
	ipc_space *ns = current_ipc_space();
	int version = ipc_split_version(&cmd);
	switch (cmd) {
	case IPC_RMID:
	case IPC_SET:
		return msg_ctl_modify(ns, id, cmd, version, buf);
	case IPC_STAT:
	case IPC_INFO:
	case MSG_STAT:
	case MSG_INFO:
		return msg_ctl_query(ns, id, cmd, version, buf);
	default:
		return -EINVAL;
	}
}

}  // namespace quarn
