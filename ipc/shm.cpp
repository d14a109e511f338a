// Shared-memory segments: tmpfs files mapped by id. Each attachment is a
// file of its own on the segment's path whose mappings count the
// segment's attachments; a segment goes when removal was asked for (or is
// forced for orphans) and nothing is attached.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "err.h"
#include "file.h"
#include "ipc.h"
#include "mm.h"
#include "mm_types.h"
#include "page.h"
#include "shmem_fs.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The SHM_ flags belong to two separate calls: SHM_RDONLY, SHM_RND, SHM_REMAP and SHM_EXEC are
// tested by shm_attach, SHM_HUGETLB and SHM_NORESERVE by shm_segment_create. That is why
// SHM_RDONLY and SHM_NORESERVE can share the value 0x1000.
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REMAP = 0x4000;
constexpr int SHM_EXEC = 0x8000;
constexpr int SHM_HUGETLB = 0x800;
constexpr int SHM_NORESERVE = 0x1000;

constexpr int SHM_LOCK = 11;
constexpr int SHM_UNLOCK = 12;
constexpr int SHM_STAT = 13;
constexpr int SHM_INFO = 14;

// The segment as the registry holds it. perm must stay the first member, because seg_of turns a
// pointer to it straight into a pointer to the segment.
struct ipc_shm_segment {
	ipc_perm_record perm;
	// Reference owned by the segment, dropped in shm_segment_destroy, which sets the field to null
	// first.
	filp *file;
	// Counts mappings, not processes, plus a temporary hold that shm_attach takes while it sets up
	// a mapping.
	u32 nattch;
	// Size in bytes as it was asked for, not rounded up to pages.
	u32 segsz;
	s32 atime;
	s32 dtime;
	s32 ctime;
	s32 cprid;
	s32 lprid;
	// The user recorded when SHM_MODE_LOCKED was set, handed back to shmem_file_set_mlock on
	// unlock or destruction; null while unlocked.
	uid_cache *mlock_user;
	// Null once the creating task has exited, which is how shm_destroy_orphans recognises an
	// orphan.
	task_struct *creator;
	list_link creator_link;
};

// Private data of one attachment file. It names the segment by id and not by pointer, so the open
// and close hooks look it up afresh and cope with a segment that has gone.
struct shm_attach_data {
	int id;
	ipc_space *ns;
	filp *file;
	// The operations the segment file's own mmap installed, kept so that faults can be passed on;
	// null until shm_file_mmap runs.
	const vma_operations *vm_ops;
};

struct shmid64_user {
	ipc64_perm_user perm;
	u32 segsz;
	s32 atime;
	s32 dtime;
	s32 ctime;
	s32 cpid;
	s32 lpid;
	u32 nattch;
	u32 rsvd[2];
};
// The record is copied to and from user memory as raw bytes, so its size and field order are part
// of the call interface.
static_assert(sizeof(shmid64_user) == 72);

struct shmid_old_user {
	ipc_perm_old_user perm;
	s32 segsz;
	s32 atime;
	s32 dtime;
	s32 ctime;
	s32 cpid;
	s32 lpid;
	u16 nattch;
	u16 rsvd;
	u32 pointers[2];
};
static_assert(sizeof(shmid_old_user) == 64);

struct shminfo64_user {
	u32 shmmax, shmmin, shmmni, shmseg, shmall;
	u32 rsvd[4];
};
static_assert(sizeof(shminfo64_user) == 36);

struct shminfo_old_user {
	s32 shmmax, shmmin, shmmni, shmseg, shmall;
};

struct shm_usage_user {
	s32 used_ids;
	u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_usage_user) == 24);

ipc_shm_segment *seg_of(ipc_perm_record *perm) { return reinterpret_cast<ipc_shm_segment *>(perm); }

void seg_free_rcu(rcu_head *head) { ipc_object_free(ipc_object_of_rcu(head)); }

// Rounds up to whole pages: with 4 KiB pages, 4096 gives 1 and 4097 gives 2.
unsigned long pages_of(unsigned long size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }

s32 current_tgid() { return task_tgid_nr(get_current()); }

// Builds the segment and its file first and enters it in the registry last, so each earlier
// failure only has to free what was made so far.
int shm_segment_create(ipc_space *ns, ipc_get_params *params)
{
	unsigned long size = params->extra;
	int flg = params->flg;
	if (size < 1 || size > ns->shm_ctlmax)
		return -EINVAL;
	unsigned long numpages = pages_of(size);
	// Catches a round-up that wrapped. With a 32-bit unsigned long and 4 KiB pages, 0xFFFFF001
	// rounds to 0 pages, which is less than the size asked for.
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	// shm_tot and shm_ctlall count pages, while shm_ctlmax above is in bytes. The first test
	// catches a sum that wraps and would otherwise pass the second.
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;

	auto *seg = static_cast<ipc_shm_segment *>(ipc_object_alloc(sizeof(ipc_shm_segment)));
	if (!seg)
		return -ENOMEM;
	seg->perm.key = params->key;
	seg->perm.mode = static_cast<u16>(flg & 0777);
	seg->mlock_user = nullptr;

	char name[16];
	// Four letters, eight hex digits and the terminator take 13 of the 16 bytes; key 0x1234 gives
	// SYSV00001234.
	snprintf(name, sizeof(name), "SYSV%08x", static_cast<u32>(params->key));
	if (flg & SHM_HUGETLB) {
		ipc_object_free(seg);
		return -EINVAL;
	}
	unsigned long acctflag = 0;
	// Under OVERCOMMIT_NEVER the request to skip reservation is ignored, and the file is accounted
	// as usual.
	if ((flg & SHM_NORESERVE) && overcommit_memory != OVERCOMMIT_NEVER)
		acctflag = VMA_NORESERVE;
	filp *file = shmem_file_setup(name, static_cast<loff_t>(size), acctflag);
	if (IS_ERR(file)) {
		ipc_object_free(seg);
		return static_cast<int>(PTR_ERR(file));
	}

	seg->cprid = current_tgid();
	seg->lprid = 0;
	seg->atime = seg->dtime = 0;
	seg->ctime = ipc_now();
	seg->segsz = static_cast<u32>(size);
	seg->nattch = 0;
	seg->file = file;
	seg->creator = get_current();

	// The file, size and counters are set before this call, because a lookup may find the segment
	// once it is registered.
	int index = ipc_registry_add(&ns->shm_ids, &seg->perm, ns->shm_ctlmni);
	if (index < 0) {
		fput(file);
		ipc_object_free(seg);
		return index;
	}
	list_add(&seg->creator_link, &get_current()->sysvshm_list);
	// The id exists only after registration, so the inode number is filled in here.
	file->inode->ino = static_cast<unsigned long>(seg->perm.id);
	// shm_segment_destroy subtracts pages_of(segsz), the same number of pages, so the total
	// balances.
	ns->shm_tot += numpages;
	return seg->perm.id;
}

int shm_associate_check(ipc_perm_record *, int) { return 0; }

// A request may be smaller than the existing segment but not larger: against 8192 bytes, 4096
// passes and 12288 gets -EINVAL. A size of 0 fits any segment.
int shm_extra_check(ipc_perm_record *perm, ipc_get_params *params)
{
	return params->extra > seg_of(perm)->segsz ? -EINVAL : 0;
}

const ipc_type_ops shm_ops = {shm_segment_create, shm_associate_check, shm_extra_check};

// Callers hold the ids lock for writing and have made sure that nothing is attached. The segment
// must not be used after the call.
void shm_segment_destroy(ipc_space *ns, ipc_shm_segment *seg)
{
	filp *file = seg->file;
	seg->file = nullptr;
	ns->shm_tot -= pages_of(seg->segsz);
	list_del_init(&seg->creator_link);
	ipc_registry_remove(&ns->shm_ids, &seg->perm);
	// The lock accounting needs both the file and the segment's fields, so it is undone before
	// their references are dropped.
	if (seg->perm.mode & SHM_MODE_LOCKED)
		shmem_file_set_mlock(file, 0, seg->mlock_user);
	fput(file);
	ipc_object_put(seg, seg_free_rcu);
}

// With shm_rmid_forced set, a count of zero is enough, even if the creator still lives; otherwise
// removal must have been asked for through IPC_RMID.
bool shm_destroy_allowed(ipc_space *ns, ipc_shm_segment *seg)
{
	return seg->nattch == 0 && (ns->shm_rmid_forced || (seg->perm.mode & SHM_MODE_DEST));
}

// ---- Attachment files and mappings ----------------------------------------------------------------

shm_attach_data *attach_data(vm_area_struct *vma) { return static_cast<shm_attach_data *>(vma->file->private_data); }

// Counts one more mapping. shm_file_mmap calls it directly for a new mapping, and it is also the
// open hook in shm_vm_ops. It has no way to report an error, so a vanished segment is passed over.
void shm_vma_open(vm_area_struct *vma)
{
	shm_attach_data *sfd = attach_data(vma);
	ipc_perm_record *perm = ipc_find_checked(&sfd->ns->shm_ids, sfd->id);
	if (IS_ERR(perm))
		return;
	ipc_shm_segment *seg = seg_of(perm);
	seg->atime = ipc_now();
	seg->lprid = current_tgid();
	seg->nattch++;
}

// Undoes one shm_vma_open. It takes the ids lock for writing because the last close may destroy
// the segment, for example one marked by IPC_RMID while it was attached.
void shm_vma_close(vm_area_struct *vma)
{
	shm_attach_data *sfd = attach_data(vma);
	ipc_space *ns = sfd->ns;
	down_write(&ns->shm_ids.rwsem_lock);
	ipc_perm_record *perm = ipc_find_checked(&ns->shm_ids, sfd->id);
	if (!IS_ERR(perm)) {
		ipc_shm_segment *seg = seg_of(perm);
		seg->lprid = current_tgid();
		seg->dtime = ipc_now();
		seg->nattch--;
		if (shm_destroy_allowed(ns, seg))
			shm_segment_destroy(ns, seg);
	}
	up_write(&ns->shm_ids.rwsem_lock);
}

unsigned int shm_vma_fault(vm_area_struct *vma, vm_fault_request *req)
{
	return attach_data(vma)->vm_ops->fault(vma, req);
}

const vma_operations shm_vm_ops = {
	.open = shm_vma_open,
	.close = shm_vma_close,
	.fault = shm_vma_fault,
};

// Lets the segment's file set up the mapping, then puts shm_vm_ops in front of the operations it
// installed. The order matters: vma->ops must be saved before it is replaced, or shm_vma_fault
// would have nothing to forward to.
int shm_file_mmap(filp *file, vm_area_struct *vma)
{
	auto *sfd = static_cast<shm_attach_data *>(file->private_data);
	int err = sfd->file->ops->mmap(sfd->file, vma);
	// Nothing has been counted yet, so a failure leaves no nattch to take back.
	if (err)
		return err;
	sfd->vm_ops = vma->ops;
	vma->ops = &shm_vm_ops;
	shm_vma_open(vma);
	return 0;
}

// Runs when the last reference to the attachment file goes, and drops the reference to the
// segment's file that shm_attach took.
int shm_file_release(inode_cache *, filp *file)
{
	auto *sfd = static_cast<shm_attach_data *>(file->private_data);
	fput(sfd->file);
	kfree(sfd);
	return 0;
}

int shm_file_fsync(filp *file, loff_t start, loff_t end, int datasync)
{
	auto *sfd = static_cast<shm_attach_data *>(file->private_data);
	if (!sfd->file->ops->fsync)
		return -EINVAL;
	return sfd->file->ops->fsync(sfd->file, start, end, datasync);
}

long shm_file_fallocate(filp *file, int mode, loff_t offset, loff_t len)
{
	auto *sfd = static_cast<shm_attach_data *>(file->private_data);
	if (!sfd->file->ops->fallocate)
		return -EOPNOTSUPP;
	return sfd->file->ops->fallocate(sfd->file, mode, offset, len);
}

const file_ops shm_file_operations = {
	.llseek = noop_llseek,
	.mmap = shm_file_mmap,
	.release = shm_file_release,
	.fsync = shm_file_fsync,
	.fallocate = shm_file_fallocate,
};

// ---- Control ---------------------------------------------------------------------------------------

long copy_shmid_out(user_ptr<void> buf, const shmid64_user *in, int version)
{
	// The kernel's working record already has the new layout, so it goes out unchanged.
	if (version == IPC_VERSION_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	if (version != IPC_OLD)
		return -EINVAL;
	// Zeroed first so that the reserved and pointer fields, which are not set below, do not carry
	// stack contents to user memory.
	shmid_old_user out = {};
	ipc_perm64_to_old(&in->perm, &out.perm);
	out.segsz = static_cast<s32>(in->segsz);
	out.atime = in->atime;
	out.dtime = in->dtime;
	out.ctime = in->ctime;
	out.cpid = in->cpid;
	out.lpid = in->lpid;
	// The old record has only 16 bits for the count.
	out.nattch = static_cast<u16>(in->nattch);
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long shm_ctl_info(ipc_space *ns, int cmd, int version, user_ptr<void> buf)
{
	down_read(&ns->shm_ids.rwsem_lock);
	int max = ipc_registry_max_index(&ns->shm_ids);
	long err = 0;
	if (cmd == IPC_INFO) {
		if (version == IPC_VERSION_64) {
			shminfo64_user info = {};
			info.shmmax = static_cast<u32>(ns->shm_ctlmax);
			info.shmmin = 1;
			info.shmmni = info.shmseg = static_cast<u32>(ns->shm_ctlmni);
			info.shmall = static_cast<u32>(ns->shm_ctlall);
			err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
		} else if (version == IPC_OLD) {
			shminfo_old_user info = {};
			// The old field is signed, so larger limits are capped: the default 0xFEFFFFFF is
			// reported as 0x7fffffff.
			info.shmmax = ns->shm_ctlmax > 0x7fffffff ? 0x7fffffff : static_cast<s32>(ns->shm_ctlmax);
			info.shmmin = 1;
			info.shmmni = info.shmseg = ns->shm_ctlmni;
			info.shmall = static_cast<s32>(ns->shm_ctlall);
			err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
		} else {
			err = -EINVAL;
		}
	} else {
		// Fields not filled below, such as the swap figures, are reported as zero.
		shm_usage_user usage = {};
		usage.used_ids = ns->shm_ids.in_use;
		usage.shm_tot = static_cast<u32>(ns->shm_tot);
		int seen = 0;
		// Ids in use may have gaps between them. Counting the entries seen ends the walk as soon
		// as in_use of them have been found, and at once when there are none.
		for (int index = 0; index < IPCMNI && seen < ns->shm_ids.in_use; index++) {
			auto *perm = static_cast<ipc_perm_record *>(idr_find(&ns->shm_ids.ids, index));
			if (!perm)
				continue;
			seen++;
			filp *file = seg_of(perm)->file;
			if (file && file->mapping)
				usage.shm_rss += static_cast<u32>(file->mapping->nrpages);
		}
		err = copy_to_user(buf, &usage, sizeof(usage)) ? -EFAULT : 0;
	}
	up_read(&ns->shm_ids.rwsem_lock);
	if (err)
		return err;
	// Success returns the highest index in use, which bounds a walk with SHM_STAT; an empty
	// registry gives 0.
	return max < 0 ? 0 : max;
}

// SHM_STAT takes a registry index and returns the id found there, whereas IPC_STAT takes an id and
// returns 0. Both need read permission on the segment.
long shm_ctl_stat(ipc_space *ns, int id, int cmd, int version, user_ptr<void> buf)
{
	ipc_perm_record *perm = cmd == SHM_STAT ? ipc_find_by_index(&ns->shm_ids, id) : ipc_find_checked(&ns->shm_ids, id);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	if (ipc_check_perms(ns, perm, 0444))
		return -EACCES;
	ipc_shm_segment *seg = seg_of(perm);
	shmid64_user st = {};
	ipc_perm_to_user64(&seg->perm, &st.perm);
	st.segsz = seg->segsz;
	st.atime = seg->atime;
	st.dtime = seg->dtime;
	st.ctime = seg->ctime;
	st.cpid = seg->cprid;
	st.lpid = seg->lprid;
	st.nattch = seg->nattch;
	long err = copy_shmid_out(buf, &st, version);
	if (err)
		return err;
	return cmd == SHM_STAT ? perm->id : 0;
}

long shm_ctl_lock(ipc_space *ns, int id, int cmd)
{
	ipc_perm_record *perm = ipc_find_checked(&ns->shm_ids, id);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	if (perm->deleted)
		return -EIDRM;
	ipc_shm_segment *seg = seg_of(perm);
	// Without CAP_IPC_LOCK the caller must be the segment's owner or creator. Locking also needs a
	// nonzero memlock limit; unlocking does not, so a lowered limit cannot keep a segment locked.
	if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
		u32 euid = current_euid();
		if (euid != perm->uid && euid != perm->cuid)
			return -EPERM;
		if (cmd == SHM_LOCK && !get_current()->signal->rlim[RLIMIT_MEMLOCK].rlim_cur)
			return -EPERM;
	}
	if (cmd == SHM_LOCK) {
		uid_cache *user = current_cred()->user;
		int err = shmem_file_set_mlock(seg->file, 1, user);
		if (err)
			return err;
		// Locking an already locked segment leaves the first recorded user in place.
		if (!(perm->mode & SHM_MODE_LOCKED)) {
			perm->mode |= SHM_MODE_LOCKED;
			seg->mlock_user = user;
		}
		return 0;
	}
	// Unlocking a segment that is not locked does nothing and returns 0.
	if (perm->mode & SHM_MODE_LOCKED) {
		shmem_file_set_mlock(seg->file, 0, seg->mlock_user);
		perm->mode &= static_cast<u16>(~SHM_MODE_LOCKED);
		seg->mlock_user = nullptr;
		shmem_mapping_make_evictable(seg->file->mapping);
	}
	return 0;
}

// Handles IPC_SET and IPC_RMID. The user record is read before the ids lock is taken, so a bad
// pointer or version returns with nothing to undo; IPC_RMID reads no record.
long shm_ctl_modify(ipc_space *ns, int id, int cmd, int version, user_ptr<void> buf)
{
	shmid64_user rec = {};
	if (cmd == IPC_SET) {
		if (version == IPC_VERSION_64) {
			if (copy_from_user(&rec, buf, sizeof(rec)))
				return -EFAULT;
		} else if (version == IPC_OLD) {
			shmid_old_user old;
			if (copy_from_user(&old, buf, sizeof(old)))
				return -EFAULT;
			// Only owner, group and mode are taken over from the old record; the rest of rec stays
			// zero.
			rec.perm.uid = old.perm.uid;
			rec.perm.gid = old.perm.gid;
			rec.perm.mode = old.perm.mode;
		} else {
			return -EINVAL;
		}
	}
	down_write(&ns->shm_ids.rwsem_lock);
	long err = 0;
	ipc_perm_record *perm = ipc_ctl_owner_check(ns, &ns->shm_ids, id, cmd);
	if (IS_ERR(perm)) {
		err = PTR_ERR(perm);
	} else if (cmd == IPC_RMID) {
		ipc_shm_segment *seg = seg_of(perm);
		if (seg->nattch) {
			// Still attached: the key is given up so that it no longer names this segment, while
			// the id goes on working. SHM_MODE_DEST makes the last close destroy it.
			perm->key = IPC_PRIVATE;
			perm->mode |= SHM_MODE_DEST;
		} else {
			shm_segment_destroy(ns, seg);
		}
	} else if ((err = ipc_set_perm(&rec.perm, perm)) == 0) {
		seg_of(perm)->ctime = ipc_now();
	}
	up_write(&ns->shm_ids.rwsem_lock);
	return err;
}

}  // namespace

// Sets the starting limits: shm_ctlmax in bytes for one segment, shm_ctlall in pages for the whole
// space, and shm_ctlmni as the number of segments.
void shm_space_init(ipc_space *ns)
{
	ns->shm_ctlmax = 0xFEFFFFFF;
	ns->shm_ctlall = 0xFEFFFFFF;
	ns->shm_ctlmni = 4096;
	ns->shm_rmid_forced = 0;
	ns->shm_tot = 0;
	ipc_registry_init(&ns->shm_ids);
}

long shm_get(int key, unsigned long size, int flg)
{
	ipc_space *ns = current_ipc_space();
	ipc_get_params params = {key, flg, size};
	return ipc_get_or_create(ns, &ns->shm_ids, &shm_ops, &params);
}

// Maps a segment through a new file of its own, built on the segment's path. Returns 0 with the
// address in *raddr, or a negative error, in which case *raddr must not be used.
long shm_attach(int id, user_ptr<void> uaddr, int flg, unsigned long *raddr, unsigned long shmlba)
{
	if (id < 0)
		return -EINVAL;
	unsigned long addr = uaddr.addr;
	unsigned long flags;
	if (addr) {
		// shmlba must be a power of two for this mask. With shmlba 0x40000 and SHM_RND, 0x12345678
		// is rounded down to 0x12340000; without SHM_RND it is refused.
		if (addr & (shmlba - 1)) {
			if (!(flg & SHM_RND))
				return -EINVAL;
			addr &= ~(shmlba - 1);
		}
		flags = MAP_SHARED | MAP_FIXED;
	} else {
		if (flg & SHM_REMAP)
			return -EINVAL;
		flags = MAP_SHARED;
	}
	unsigned long prot;
	int acc;
	u32 f_mode;
	if (flg & SHM_RDONLY) {
		prot = PROT_READ;
		acc = 0444;
		f_mode = FMODE_READ;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc = 0666;
		f_mode = FMODE_READ | FMODE_WRITE;
	}
	if (flg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc |= 0111;
	}

	ipc_space *ns = current_ipc_space();
	ipc_perm_record *perm = ipc_find_checked(&ns->shm_ids, id);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	if (ipc_check_perms(ns, perm, acc))
		return -EACCES;
	if (perm->deleted)
		return -EIDRM;
	ipc_shm_segment *seg = seg_of(perm);
	vfs_path path = seg->file->path;
	path_get(&path);
	// A temporary hold that keeps the segment from being destroyed during the setup. On a fresh
	// segment the count goes to 1 here, to 2 when shm_vma_open counts the mapping, and back to 1
	// at out_nattch.
	seg->nattch++;
	unsigned long size = static_cast<unsigned long>(seg->file->inode->size);

	long err;
	filp *file;
	unsigned long populate = 0;
	auto *sfd = static_cast<shm_attach_data *>(kzalloc(sizeof(shm_attach_data), GFP_KERNEL));
	if (!sfd) {
		path_put(&path);
		err = -ENOMEM;
		goto out_nattch;
	}
	// On success the new file takes over the path reference, so path_put is called only on the
	// failure paths.
	file = alloc_file(&path, f_mode, &shm_file_operations);
	if (IS_ERR(file)) {
		kfree(sfd);
		path_put(&path);
		err = PTR_ERR(file);
		goto out_nattch;
	}
	// From here on sfd belongs to the file and is freed by shm_file_release, no longer by hand.
	file->private_data = sfd;
	file->mapping = seg->file->mapping;
	sfd->id = perm->id;
	sfd->ns = ns;
	// A reference of its own, so the memory outlives the segment record if that goes first.
	sfd->file = get_file(seg->file);
	sfd->vm_ops = nullptr;

	{
		mm_struct *mm = get_current()->mm;
		down_write(&mm->mmap_lock);
		err = -EINVAL;
		bool ok = true;
		// MAP_FIXED would replace whatever is mapped there, so without SHM_REMAP the range must be
		// free. For address 0x40000 and size 0x3000, a neighbour starting at 0x42000 is an overlap
		// and one at 0x43000 is not.
		if (addr && !(flg & SHM_REMAP)) {
			if (addr + size < addr) {
				ok = false;
			} else {
				vm_area_struct *vma = find_vma(mm, addr);
				if (vma && vma->start < addr + size)
					ok = false;
			}
		}
		if (ok) {
			unsigned long r = mmap_validate_and_map(file, addr, size, prot, flags, 0, &populate);
			*raddr = r;
			err = IS_ERR_VALUE(r) ? static_cast<long>(r) : 0;
		}
		up_write(&mm->mmap_lock);
		if (!err && populate)
			mm_prefault_range(*raddr, populate, 1);
	}
	// Drops the reference from alloc_file. A successful mapping keeps the file alive; after a
	// failure this releases it and sfd.
	fput(file);

out_nattch:
	// Success and failure both end here to give back the temporary hold. If removal was asked for
	// meanwhile and nothing got mapped, the segment is destroyed now.
	down_write(&ns->shm_ids.rwsem_lock);
	perm = ipc_find_checked(&ns->shm_ids, id);
	if (!IS_ERR(perm)) {
		seg = seg_of(perm);
		seg->nattch--;
		if (shm_destroy_allowed(ns, seg))
			shm_segment_destroy(ns, seg);
	}
	up_write(&ns->shm_ids.rwsem_lock);
	return err;
}

// Unmaps the attachment that began at the given address, even if it has since been split or partly
// unmapped. Unmapping leads to shm_vma_close, which takes the ids lock, so that lock must not be
// held here.
long shm_detach(user_ptr<void> uaddr)
{
	unsigned long addr = uaddr.addr;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	mm_struct *mm = get_current()->mm;
	down_write(&mm->mmap_lock);
	long retval = -EINVAL;
	unsigned long size = 0;
	filp *file = nullptr;
	vm_area_struct *vma = find_vma(mm, addr);
	while (vma) {
		vm_area_struct *next = vma->next;
		// The distance from addr must equal the offset into the file. If the first 4 KiB page of
		// an attachment at 0x40000 is gone, the rest starts at 0x41000 with page offset 1 and
		// still matches.
		if (vma->ops == &shm_vm_ops && vma->start - addr == vma->page_offset << PAGE_SHIFT) {
			file = vma->file;
			// Read before the unmapping, which may drop the last reference to the file.
			size = static_cast<unsigned long>(file->inode->size);
			mm_unmap_range(mm, vma->start, vma->end - vma->start);
			retval = 0;
			vma = next;
			break;
		}
		vma = next;
	}
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	// Looks for further pieces within the segment's size. Comparing the file keeps other
	// attachments, even of the same segment, from being unmapped.
	while (vma && vma->end - addr <= size) {
		vm_area_struct *next = vma->next;
		if (vma->ops == &shm_vm_ops && vma->start - addr == vma->page_offset << PAGE_SHIFT && vma->file == file)
			mm_unmap_range(mm, vma->start, vma->end - vma->start);
		vma = next;
	}
	up_write(&mm->mmap_lock);
	return retval;
}

long shm_ctl(int id, int cmd, user_ptr<void> buf)
{
	if (cmd < 0 || id < 0)
		return -EINVAL;
	ipc_space *ns = current_ipc_space();
	// Takes the version out of cmd, so the switch sees the bare command.
	int version = ipc_split_version(&cmd);
	switch (cmd) {
	case IPC_INFO:
	case SHM_INFO:
		return shm_ctl_info(ns, cmd, version, buf);
	case IPC_STAT:
	case SHM_STAT:
		return shm_ctl_stat(ns, id, cmd, version, buf);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shm_ctl_lock(ns, id, cmd);
	case IPC_RMID:
	case IPC_SET:
		return shm_ctl_modify(ns, id, cmd, version, buf);
	default:
		return -EINVAL;
	}
}

// Cuts the exiting task's segments loose from it. The list walks use the safe form because entries
// are unlinked on the way.
void shm_detach_segments_on_exit(task_struct *task)
{
	if (list_empty(&task->sysvshm_list))
		return;
	ipc_space *ns = current_ipc_space();
	ipc_shm_segment *seg, *n;
	// Without forced removal the segments live on and merely lose their creator.
	if (!ns->shm_rmid_forced) {
		down_read(&ns->shm_ids.rwsem_lock);
		list_for_each_entry_safe(seg, n, &task->sysvshm_list, creator_link) {
			seg->creator = nullptr;
			list_del_init(&seg->creator_link);
		}
		up_read(&ns->shm_ids.rwsem_lock);
		return;
	}
	down_write(&ns->shm_ids.rwsem_lock);
	list_for_each_entry_safe(seg, n, &task->sysvshm_list, creator_link) {
		seg->creator = nullptr;
		// Leaves the link pointing to itself, so the second list_del_init in shm_segment_destroy
		// does no harm.
		list_del_init(&seg->creator_link);
		if (shm_destroy_allowed(ns, seg))
			shm_segment_destroy(ns, seg);
	}
	up_write(&ns->shm_ids.rwsem_lock);
}

// Destroys unattached segments whose creator has exited, provided shm_destroy_allowed agrees.
// Orphans still attached are left to their last close.
void shm_destroy_orphans(ipc_space *ns)
{
	down_write(&ns->shm_ids.rwsem_lock);
	if (ns->shm_ids.in_use) {
		int index = 0;
		void *p;
		while ((p = idr_get_next(&ns->shm_ids.ids, &index)) != nullptr) {
			ipc_shm_segment *seg = seg_of(static_cast<ipc_perm_record *>(p));
			if (!seg->creator && shm_destroy_allowed(ns, seg))
				shm_segment_destroy(ns, seg);
			// idr_get_next sets index to the entry it found; stepping past it avoids finding the
			// same one again.
			index++;
		}
	}
	up_write(&ns->shm_ids.rwsem_lock);
}

}  // namespace quarn
