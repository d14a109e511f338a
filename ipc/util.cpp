// The framework the three IPC types share: registries of objects by
// index, the get algorithm by key, the permission rule, the owner check
// of the changing commands, the user's permission records and the
// reference-counted object memory.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "err.h"
#include "ipc.h"
#include "nsproxy.h"
#include "pgtable.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "timekeeping.h"
#include "vmalloc.h"

namespace quarn {

// ---- Registries --------------------------------------------------------------------------------

void ipc_registry_init(ipc_id_registry *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	// A value of -1 means that no particular id is requested; ipc_registry_add then takes the
	// lowest free index and the registry's own sequence number.
	ids->next_id = -1;
	init_rwsem(&ids->rwsem_lock);
	idr_init(&ids->ids);
}

// Enters perm with the caller as both owner and creator, and returns its index or a negative
// error. A failure leaves in_use, seq and next_id as they were.
int ipc_registry_add(ipc_id_registry *ids, ipc_perm_record *perm, int limit)
{
	if (limit > IPCMNI)
		limit = IPCMNI;
	if (ids->in_use >= limit)
		return -ENOSPC;

	const cred_jar *cred = current_cred();
	perm->deleted = false;
	perm->uid = perm->cuid = cred->euid;
	perm->gid = perm->cgid = cred->egid;

	// A requested id only sets where the search starts: if its index is taken, idr_alloc gives the
	// next free one above it.
	int start = ids->next_id < 0 ? 0 : ipc_id_index(ids->next_id);
	// The preload may sleep to gather memory; the allocation that follows must not, hence
	// GFP_NOWAIT there.
	idr_preload(GFP_KERNEL);
	int index = idr_alloc(&ids->ids, perm, start, IPCMNI, GFP_NOWAIT);
	idr_preload_end();
	if (index < 0)
		return index;

	ids->in_use++;
	if (ids->next_id < 0) {
		perm->seq = ids->seq;
		// The counter wraps at 16 bits: 65535 is followed by 0.
		ids->seq = static_cast<u16>(ids->seq + 1);
	} else {
		perm->seq = static_cast<unsigned long>(ipc_id_seq(ids->next_id));
		// A request serves one object; the next add numbers its object from the registry's counter
		// again.
		ids->next_id = -1;
	}
	// The sequence number is part of the id, so an index that is used again yields a different id
	// from the one before.
	perm->id = ipc_id_make(index, perm->seq);
	return index;
}

void ipc_registry_remove(ipc_id_registry *ids, ipc_perm_record *perm)
{
	idr_remove(&ids->ids, ipc_id_index(perm->id));
	ids->in_use--;
	// Whoever found the object before its removal learns from this flag that it is gone, as
	// ipc_find_live does.
	perm->deleted = true;
}

// Returns -1 for an empty registry. The scan ends once in_use objects have been seen: with objects
// at 0 and 3 it stops after index 3 and returns 3.
int ipc_registry_max_index(ipc_id_registry *ids)
{
	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == IPCMNI)
		return IPCMNI - 1;
	int seen = 0, max = -1;
	for (int index = 0; index < IPCMNI && seen < ids->in_use; index++) {
		if (idr_find(&ids->ids, index)) {
			seen++;
			max = index;
		}
	}
	return max;
}

ipc_perm_record *ipc_find_live(ipc_id_registry *ids, int id)
{
	ipc_perm_record *perm = ipc_find_by_index(ids, id);
	if (!IS_ERR(perm) && perm->deleted)
		return static_cast<ipc_perm_record *>(ERR_PTR(-EINVAL));
	return perm;
}

namespace {

// Tries each index in turn. ipc_get_or_create does not come here for IPC_PRIVATE, so objects made
// with that key are not found by a later get.
ipc_perm_record *find_key(ipc_id_registry *ids, int key)
{
	int seen = 0;
	for (int index = 0; index < IPCMNI && seen < ids->in_use; index++) {
		auto *perm = static_cast<ipc_perm_record *>(idr_find(&ids->ids, index));
		if (!perm)
			continue;
		seen++;
		if (perm->key == key)
			return perm;
	}
	return nullptr;
}

}  // namespace

int ipc_get_or_create(ipc_space *ns, ipc_id_registry *ids, const ipc_type_ops *ops, ipc_get_params *params)
{
	// Search and creation share one hold of the lock; otherwise two callers with the same new key
	// could both find nothing and create two objects. create_new and the checks run with it held.
	down_write(&ids->rwsem_lock);
	int ret;
	if (params->key == IPC_PRIVATE) {
		ret = ops->create_new(ns, params);
	} else {
		ipc_perm_record *perm = find_key(ids, params->key);
		if (!perm) {
			ret = (params->flg & IPC_CREAT) ? ops->create_new(ns, params) : -ENOENT;
		} else if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL)) {
			ret = -EEXIST;
		} else {
			ret = 0;
			// The first check that fails decides the error: the type's own checks, then the
			// permissions, then check_associate. The id is returned only when all have passed.
			if (ops->extra_checks)
				ret = ops->extra_checks(perm, params);
			if (!ret && ipc_check_perms(ns, perm, params->flg))
				ret = -EACCES;
			if (!ret && ops->check_associate)
				ret = ops->check_associate(perm, params->flg);
			if (!ret)
				ret = perm->id;
		}
	}
	up_write(&ids->rwsem_lock);
	return ret;
}

// ---- Permissions -------------------------------------------------------------------------------

int ipc_check_perms_slow(ipc_space *ns, ipc_perm_record *perm, int flag, u32 euid)
{
	bool owner = euid == perm->cuid || euid == perm->uid;
	// An owner or creator is judged as owner alone, even if a group would grant more.
	bool group = !owner && (in_group_p(perm->cgid) || in_group_p(perm->gid));
	// The capability is asked for only when the mode bits refuse.
	if (!ipc_mode_grants(perm->mode, flag, owner, group) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	return 0;
}

int ipc_check_perms(ipc_space *ns, ipc_perm_record *perm, int flag)
{
	// Only the task itself replaces its credentials.
	return ipc_check_perms(ns, perm, flag, get_current()->cred->euid);
}

ipc_perm_record *ipc_ctl_owner_check(ipc_space *ns, ipc_id_registry *ids, int id, int)
{
	ipc_perm_record *perm = ipc_find_checked(ids, id);
	if (IS_ERR(perm))
		return perm;
	u32 euid = current_euid();
	// Group membership gives no right to change an object; only owner, creator or the capability
	// do.
	if (euid == perm->cuid || euid == perm->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return perm;
	return static_cast<ipc_perm_record *>(ERR_PTR(-EPERM));
}

int ipc_set_perm(const ipc64_perm_user *in, ipc_perm_record *perm)
{
	if (in->uid == INVALID_UID || in->gid == INVALID_UID)
		return -EINVAL;
	perm->uid = in->uid;
	perm->gid = in->gid;
	// Only the nine permission bits come from the user: a mode of 01600 changed with 0644 becomes
	// 01644.
	perm->mode = static_cast<u16>((perm->mode & ~0777) | (in->mode & 0777));
	return 0;
}

void ipc_perm_to_user64(const ipc_perm_record *perm, ipc64_perm_user *out)
{
	*out = {};
	out->key = perm->key;
	out->uid = from_kuid_munged(perm->uid);
	out->gid = perm->gid == INVALID_UID ? static_cast<u32>(overflowgid) : perm->gid;
	out->cuid = from_kuid_munged(perm->cuid);
	out->cgid = perm->cgid == INVALID_UID ? static_cast<u32>(overflowgid) : perm->cgid;
	out->mode = perm->mode;
	out->seq = static_cast<u16>(perm->seq);
}

void ipc_perm64_to_old(const ipc64_perm_user *in, ipc_perm_old_user *out)
{
	*out = {};
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = in->seq;
}

// ---- Object memory -----------------------------------------------------------------------------

namespace {

// Lies directly in front of each object. The rcu member must stay first, because ipc_object_of_rcu
// casts its address to the header's.
struct ipc_object_header {
	rcu_head rcu;
	atomic_t refcount;
};
static_assert(sizeof(ipc_object_header) == 12);

ipc_object_header *header_of(void *object)
{
	return reinterpret_cast<ipc_object_header *>(static_cast<char *>(object) - sizeof(ipc_object_header));
}

bool in_vmalloc_range(const void *p)
{
	auto a = reinterpret_cast<unsigned long>(p);
	return a >= VMALLOC_START && a < VMALLOC_END;
}

}  // namespace

void *ipc_buffer_alloc(size_t size)
{
	if (size > 4096)
		return vmalloc(size);
	return kmalloc(size, GFP_KERNEL);
}

namespace {

// Objects are made with their registry locked: an allocation that killed
// a process to get memory could wait for ever on a victim that waits for
// the same lock, so it fails instead.
void *object_memory(size_t size)
{
	constexpr gfp_t gfp = GFP_KERNEL | GFP_NO_RETRY | GFP_NO_WARN;
	// The size here includes the 12-byte header: an object of 4084 bytes still comes from kmalloc,
	// one of 4085 from __vmalloc.
	if (size > 4096)
		return __vmalloc(size, gfp | GFP_ZONE_HIGH, kernel_page_prot());
	return kmalloc(size, gfp);
}

}  // namespace

void ipc_buffer_free(void *buf)
{
	// The address tells which allocator made the buffer, so callers need not remember its size.
	if (in_vmalloc_range(buf))
		vfree(buf);
	else
		kfree(buf);
}

void *ipc_object_alloc(size_t size)
{
	auto *h = static_cast<ipc_object_header *>(object_memory(size + sizeof(ipc_object_header)));
	if (!h)
		return nullptr;
	__builtin_memset(h, 0, size + sizeof(ipc_object_header));
	// The first reference belongs to the caller, who gives it back with ipc_object_put.
	atomic_set(&h->refcount, 1);
	return h + 1;
}

// Returns false, taking no reference, once the count has reached zero; the caller must then leave
// the object alone.
bool ipc_object_get(void *object)
{
	ipc_object_header *h = header_of(object);
	if (atomic_read(&h->refcount) == 0)
		return false;
	atomic_inc(&h->refcount);
	return true;
}

// The last put hands the header's rcu_head to free_fn after a grace period. The callback gets the
// object back with ipc_object_of_rcu and can release it with ipc_object_free.
void ipc_object_put(void *object, void (*free_fn)(rcu_head *head))
{
	ipc_object_header *h = header_of(object);
	if (atomic_dec_and_test(&h->refcount))
		call_rcu(&h->rcu, free_fn);
}

void *ipc_object_of_rcu(rcu_head *head) { return reinterpret_cast<ipc_object_header *>(head) + 1; }

void ipc_object_free(void *object) { ipc_buffer_free(header_of(object)); }

}  // namespace quarn
