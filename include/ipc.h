// System V IPC: the records every message queue, semaphore set and
// shared-memory segment shares (permission record, per-type registry, the
// get operations), the one IPC space of the system, message storage and
// the hooks that fork, exit and the sysctl files call.
#pragma once

#include "atomic.h"
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "list.h"
#include "rcupdate.h"
#include "semaphore.h"
#include "timekeeping.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct task_struct;
struct user_namespace;

// ---- Identifiers -----------------------------------------------------------------------------

// Objects per type; an id is index + sequence * IPCMNI.
constexpr int IPCMNI = 32768;

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;

constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;

// The command word's bit for the 64-bit-time record layouts.
constexpr int IPC_VERSION_64 = 0x100;
constexpr int IPC_OLD = 0;

// Mode bits of shared-memory segments kept beside the permission bits.
constexpr u16 SHM_MODE_DEST = 0x200;
constexpr u16 SHM_MODE_LOCKED = 0x400;

constexpr int ipc_id_make(int index, unsigned long seq) { return index + static_cast<int>(seq) * IPCMNI; }
constexpr int ipc_id_index(int id) { return id % IPCMNI; }
constexpr int ipc_id_seq(int id) { return id / IPCMNI; }

// The rwx bits a get's or an access's flag word asks for.
constexpr int ipc_perm_requested(int flag) { return ((flag >> 6) | (flag >> 3) | flag) & 7; }

// Whether the mode grants the requested bits to a caller that is the
// owner or creator (owner), else in the object's groups (group), else
// neither; the capability is checked apart.
constexpr bool ipc_mode_grants(u16 mode, int flag, bool owner, bool group)
{
	int granted = mode;
	if (owner)
		granted >>= 6;
	else if (group)
		granted >>= 3;
	return (ipc_perm_requested(flag) & ~granted & 7) == 0;
}

// 256 (IPC_VERSION_64) or 0 (IPC_OLD); clears the bit from the command.
inline int ipc_split_version(int *cmd)
{
	if (*cmd & IPC_VERSION_64) {
		*cmd &= ~IPC_VERSION_64;
		return IPC_VERSION_64;
	}
	return IPC_OLD;
}

// ---- Records ---------------------------------------------------------------------------------

struct ipc_perm_record {
	bool deleted;
	int id;
	int key;
	u32 uid, gid;
	u32 cuid, cgid;
	u16 mode;
	unsigned long seq;
	void *security;
};

struct ipc_id_registry {
	int in_use;
	u16 seq;
	rwsem rwsem_lock;
	idr_map ids;
	int next_id;
};

// The one IPC space; its limits are the kernel/ sysctl files.
struct ipc_space {
	atomic_t count;
	ipc_id_registry sem_ids;
	ipc_id_registry msg_ids;
	ipc_id_registry shm_ids;
	int sem_ctls[4];  // SEMMSL, SEMMNS, SEMOPM, SEMMNI
	int used_sems;
	int msg_ctlmax;
	int msg_ctlmnb;
	int msg_ctlmni;
	atomic_t msg_bytes;
	atomic_t msg_hdrs;
	unsigned long shm_ctlmax;
	unsigned long shm_ctlall;
	unsigned long shm_tot;
	int shm_ctlmni;
	int shm_rmid_forced;
	user_namespace *user_ns;
};

extern ipc_space init_ipc_ns;

// The IPC space of the calling task (there is one).
inline ipc_space *current_ipc_space() { return &init_ipc_ns; }

// Get parameters: key, flags, and the semaphore count or segment size.
struct ipc_get_params {
	int key;
	int flg;
	unsigned long extra;
};

struct ipc_type_ops {
	int (*create_new)(ipc_space *ns, ipc_get_params *params);
	int (*check_associate)(ipc_perm_record *perm, int flg);
	int (*extra_checks)(ipc_perm_record *perm, ipc_get_params *params);
};

// The user's permission records (o32 layouts).
struct ipc64_perm_user {
	s32 key;
	u32 uid, gid, cuid, cgid;
	u32 mode;
	u16 seq;
	u16 pad;
	u32 reserved[2];
};
static_assert(sizeof(ipc64_perm_user) == 36);

struct ipc_perm_old_user {
	s32 key;
	u32 uid, gid, cuid, cgid;
	u32 mode;
	u16 seq;
	u16 pad;
};
static_assert(sizeof(ipc_perm_old_user) == 28);

void ipc_registry_init(ipc_id_registry *ids);
int ipc_registry_add(ipc_id_registry *ids, ipc_perm_record *perm, int limit);
void ipc_registry_remove(ipc_id_registry *ids, ipc_perm_record *perm);
int ipc_registry_max_index(ipc_id_registry *ids);
// -EINVAL in pointer form when no object has the index.
inline ipc_perm_record *ipc_find_by_index(ipc_id_registry *ids, int id)
{
	void *p = idr_find(&ids->ids, ipc_id_index(id));
	return static_cast<ipc_perm_record *>(p ? p : ERR_PTR(-EINVAL));
}
// As ipc_find_by_index; -EIDRM when the id's sequence is not the object's.
inline ipc_perm_record *ipc_find_checked(ipc_id_registry *ids, int id)
{
	ipc_perm_record *perm = ipc_find_by_index(ids, id);
	if (IS_ERR(perm))
		return perm;
	if (static_cast<unsigned long>(ipc_id_seq(id)) != perm->seq)
		return static_cast<ipc_perm_record *>(ERR_PTR(-EIDRM));
	return perm;
}
ipc_perm_record *ipc_find_live(ipc_id_registry *ids, int id);
int ipc_get_or_create(ipc_space *ns, ipc_id_registry *ids, const ipc_type_ops *ops, ipc_get_params *params);
// The rule for a caller that is neither the owner granted the bits nor
// holds nothing else to check: groups and the override capability.
int ipc_check_perms_slow(ipc_space *ns, ipc_perm_record *perm, int flag, u32 euid);
// 0 when the caller may access the object as flag asks, else -1.
inline int ipc_check_perms(ipc_space *ns, ipc_perm_record *perm, int flag, u32 euid)
{
	if ((euid == perm->cuid || euid == perm->uid) && ipc_mode_grants(perm->mode, flag, true, false))
		return 0;
	return ipc_check_perms_slow(ns, perm, flag, euid);
}
int ipc_check_perms(ipc_space *ns, ipc_perm_record *perm, int flag);
ipc_perm_record *ipc_ctl_owner_check(ipc_space *ns, ipc_id_registry *ids, int id, int cmd);
int ipc_set_perm(const ipc64_perm_user *in, ipc_perm_record *perm);
void ipc_perm_to_user64(const ipc_perm_record *perm, ipc64_perm_user *out);
void ipc_perm64_to_old(const ipc64_perm_user *in, ipc_perm_old_user *out);

// Reference-counted object memory behind a 12-byte header (RCU record,
// count); freed after a grace period by the last put.
void *ipc_object_alloc(size_t size);
bool ipc_object_get(void *object);
void ipc_object_put(void *object, void (*free_fn)(rcu_head *head));
// The object of a header handed to a free routine.
void *ipc_object_of_rcu(rcu_head *head);
void ipc_object_free(void *object);
// At most a page from the general allocator, else from vmalloc.
void *ipc_buffer_alloc(size_t size);
void ipc_buffer_free(void *buf);

// Seconds of the wall clock, as the records keep them.
inline s32 ipc_now() { return static_cast<s32>(get_seconds()); }

// ---- Message storage -------------------------------------------------------------------------

struct ipc_msg_segment {
	ipc_msg_segment *next;
	// up to IPC_MSG_SEGMENT_TEXT bytes follow
};

struct ipc_msg {
	list_link list;
	s32 type;
	u32 size;
	ipc_msg_segment *next;
	void *security;
	// up to IPC_MSG_FIRST_TEXT bytes follow
};
static_assert(sizeof(ipc_msg) == 24);

constexpr u32 IPC_MSG_FIRST_TEXT = 4096 - sizeof(ipc_msg);
constexpr u32 IPC_MSG_SEGMENT_TEXT = 4096 - sizeof(ipc_msg_segment);

ipc_msg *ipc_msg_copy_in(user_ptr<const void> text, size_t size);
int ipc_msg_copy_out(user_ptr<void> buf, const ipc_msg *msg, size_t len);
void ipc_msg_free(ipc_msg *msg);

// ---- The three types -------------------------------------------------------------------------

void msg_space_init(ipc_space *ns);
long msg_get(int key, int flg);
long msg_send_entry(int id, user_ptr<const void> buf, long size, int flg);
long msg_receive_entry(int id, user_ptr<void> buf, long size, long type, int flg);
long msg_ctl(int id, int cmd, user_ptr<void> buf);

void sem_space_init(ipc_space *ns);
long sem_get(int key, int nsems, int flg);
long sem_timed_op(int id, user_ptr<const void> ops, unsigned int nsops, user_ptr<const void> timeout);
long sem_ctl(int id, int num, int cmd, unsigned long arg);
int sem_undo_share_on_fork(unsigned long clone_flags, task_struct *task);
void sem_undo_apply_on_exit(task_struct *task);

void shm_space_init(ipc_space *ns);
long shm_get(int key, unsigned long size, int flg);
long shm_attach(int id, user_ptr<void> addr, int flg, unsigned long *raddr, unsigned long shmlba);
long shm_detach(user_ptr<void> addr);
long shm_ctl(int id, int cmd, user_ptr<void> buf);
void shm_detach_segments_on_exit(task_struct *task);
void shm_destroy_orphans(ipc_space *ns);

// Attachment granularity.
constexpr unsigned long SHMLBA = 0x40000;

}  // namespace quarn
