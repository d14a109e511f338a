// The bpf system call: map creation and element commands on "bpf-map"
// files, program loading into "bpf-prog" files, the registries of map
// and program types, and map reference counting.
#include "atomic_rmw.h"
#include "bpf.h"

#include "anon_inodes.h"
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"
#include "vfs.h"

namespace quarn {

namespace {

constexpr gfp_t USER_GFP = 0x200D0;
constexpr unsigned int ATTR_BYTES = sizeof(bpf_call_attributes);

list_link map_types = LIST_HEAD_INIT(map_types);
list_link prog_types = LIST_HEAD_INIT(prog_types);

// memcpy works at whatever byte offset the field sits, so no alignment of the attribute bytes is
// assumed.
u32 attr_u32(const bpf_call_attributes *attr, unsigned int off)
{
	u32 v;
	memcpy(&v, attr->bytes + off, 4);
	return v;
}

// A 64-bit pointer field: its low 32 bits are the user address.
user_ptr<void> attr_ptr(const bpf_call_attributes *attr, unsigned int off)
{
	return user_ptr<void>(attr_u32(attr, off));
}

u64 attr_u64(const bpf_call_attributes *attr, unsigned int off)
{
	u64 v;
	memcpy(&v, attr->bytes + off, 8);
	return v;
}

// Each command passes the first offset it does not use. A nonzero byte from there on makes the
// command fail with -EINVAL, so a field it would ignore is reported to the caller.
bool tail_is_zero(const bpf_call_attributes *attr, unsigned int from)
{
	for (unsigned int i = from; i < ATTR_BYTES; i++)
		if (attr->bytes[i])
			return false;
	return true;
}

// Gives back the reference that map_create set up for the file. Programs using the map hold their
// own, so it can outlive its descriptor.
int bpf_map_file_release(inode_cache *, filp *file)
{
	bpf_map_drop_ref(static_cast<bpf_map *>(file->private_data));
	return 0;
}

int bpf_prog_file_release(inode_cache *, filp *file)
{
	bpf_prog_put(static_cast<bpf_prog *>(file->private_data));
	return 0;
}

// The addresses of these two tables also serve as type tags: bpf_map_from_file and bpf_prog_get
// compare file->ops with them before they cast private_data.
const file_ops bpf_map_file_ops = {.release = bpf_map_file_release};
const file_ops bpf_prog_file_ops = {.release = bpf_prog_file_release};

constexpr int BPF_FILE_FLAGS = O_RDWR | O_CLOEXEC;

void bpf_map_free_work_fn(work_struct *work)
{
	bpf_map *map = container_of(work, &bpf_map::free_work);
	map->ops->free(map);
}

// --- Map commands ------------------------------------------------------------------

long map_create(const bpf_call_attributes *attr)
{
	if (!tail_is_zero(attr, 16))
		return -EINVAL;
	u32 type = attr_u32(attr, 0);
	const bpf_map_operations *ops = nullptr;
	list_link *pos;
	// The loop does not stop at a match, so with duplicate registrations the last entry in list
	// order wins; find_prog_type takes the first one instead.
	list_for_each(pos, &map_types) {
		bpf_map_type_entry *e = container_of(pos, &bpf_map_type_entry::link);
		if (e->type == type)
			ops = e->ops;
	}
	if (!ops)
		return -EINVAL;
	bpf_map *map = ops->create(attr);
	if (IS_ERR(map))
		return PTR_ERR(map);
	// ops must be set before the descriptor exists: once it is installed, another thread can use
	// or close it, and both paths go through map->ops.
	map->ops = ops;
	map->type = type;
	// This first reference belongs to the file created next.
	__atomic_store_n(&map->refcount, 1, __ATOMIC_RELAXED);
	int fd = anon_inode_getfd("bpf-map", &bpf_map_file_ops, map, BPF_FILE_FLAGS);
	// No file took over the map, so it is freed directly and not through the reference count.
	if (fd < 0)
		ops->free(map);
	return fd;
}

long map_element_command(int cmd, const bpf_call_attributes *attr)
{
	// Indexed by cmd. Command 3 reads the descriptor at 0 and the key pointer at 8, so its tail
	// starts at 16; command 2 also reads a value pointer at 16 and flags at 24, so its tail starts
	// at 32. Entry 0 is a filler, as syscall_bpf sends 1 to 4 here.
	static const unsigned int zero_from[] = {0, 24, 32, 16, 24};
	if (!tail_is_zero(attr, zero_from[cmd]))
		return -EINVAL;
	filp *file = fget(attr_u32(attr, 0));
	// On error the file reference is already gone, so returning directly is right. On success the
	// file stays held until fput at the end, and that keeps the map alive meanwhile.
	bpf_map *map = bpf_map_from_file(file);
	if (IS_ERR(map))
		return PTR_ERR(map);
	long err;
	void *value = nullptr, *next = nullptr;
	void *key = kmalloc(map->key_size, USER_GFP);
	if (!key) {
		err = -ENOMEM;
		goto out;
	}
	if (copy_from_user(key, attr_ptr(attr, 8), map->key_size)) {
		err = -EFAULT;
		goto out;
	}
	switch (cmd) {
	case 1: {
		value = kmalloc(map->value_size, USER_GFP);
		if (!value) {
			err = -ENOMEM;
			break;
		}
		// The element is only valid inside the RCU read section, while copying to user space may
		// fault and sleep. The value is therefore copied to a kernel buffer first and sent out
		// after the unlock.
		rcu_read_lock();
		void *v = map->ops->lookup(map, key);
		if (v)
			memcpy(value, v, map->value_size);
		rcu_read_unlock();
		if (!v) {
			err = -ENOENT;
			break;
		}
		err = copy_to_user(attr_ptr(attr, 16), value, map->value_size) ? -EFAULT : 0;
		break;
	}
	case 2:
		value = kmalloc(map->value_size, USER_GFP);
		if (!value) {
			err = -ENOMEM;
			break;
		}
		if (copy_from_user(value, attr_ptr(attr, 16), map->value_size)) {
			err = -EFAULT;
			break;
		}
		err = map->ops->update(map, key, value, attr_u64(attr, 24));
		break;
	case 3:
		err = map->ops->remove(map, key);
		break;
	default:
		next = kmalloc(map->key_size, USER_GFP);
		if (!next) {
			err = -ENOMEM;
			break;
		}
		err = map->ops->next_key(map, key, next);
		if (!err && copy_to_user(attr_ptr(attr, 16), next, map->key_size))
			err = -EFAULT;
		break;
	}
// next and value start as null and kfree accepts null, so each exit after the key allocation can
// share this cleanup.
out:
	kfree(next);
	kfree(value);
	kfree(key);
	fput(file);
	return err;
}

// --- Program load ------------------------------------------------------------------------

const bpf_prog_type_operations *find_prog_type(u32 type)
{
	list_link *pos;
	// The first entry of the type wins; an unknown type gives null, which bpf_prog_load_cmd turns
	// into -EINVAL.
	list_for_each(pos, &prog_types) {
		bpf_prog_type_entry *e = container_of(pos, &bpf_prog_type_entry::link);
		if (e->type == type)
			return e->ops;
	}
	return nullptr;
}

// Clearing the pointer and the count makes a second call harmless, as does a program that never
// got a map list.
void drop_used_maps(bpf_prog *prog)
{
	bpf_prog_extra *extra = prog->extra;
	for (u32 i = 0; i < extra->used_map_count; i++)
		bpf_map_drop_ref(extra->used_maps[i]);
	kfree(extra->used_maps);
	extra->used_maps = nullptr;
	extra->used_map_count = 0;
}

}  // namespace

long bpf_prog_load_cmd(const bpf_call_attributes *attr)
{
	if (!tail_is_zero(attr, 44))
		return -EINVAL;
	u32 type = attr_u32(attr, 0);
	u32 count = attr_u32(attr, 4);
	// Bounds count before it is multiplied into the allocation size below.
	if (count >= BPF_MAX_INSNS)
		return -EINVAL;
	if (type == 2 && attr_u32(attr, 40) != 0x10000)
		return -EINVAL;
	unsigned int size = static_cast<unsigned int>(sizeof(bpf_prog) + sizeof(bpf_instruction) * count);
	bpf_prog *prog = bpf_prog_alloc(size, USER_GFP & ~GFP_KERNEL);
	if (!prog)
		return -ENOMEM;
	prog->length = count;
	if (copy_from_user(prog->insns, attr_ptr(attr, 8), sizeof(bpf_instruction) * count)) {
		__bpf_prog_free(prog);
		return -EFAULT;
	}
	prog->compiled = false;
	prog->classic_filter = nullptr;
	__atomic_store_n(&prog->extra->refcount, 1, __ATOMIC_RELAXED);
	const bpf_prog_type_operations *ops = find_prog_type(type);
	if (!ops) {
		__bpf_prog_free(prog);
		return -EINVAL;
	}
	prog->type = type;
	prog->extra->ops = ops;
	// prog is passed by address because rewriting context loads can reallocate the program. The
	// pointer may have changed even on failure, so the cleanup below must use the updated one.
	int err = bpf_verify_program(&prog, attr);
	if (err < 0) {
		drop_used_maps(prog);
		__bpf_prog_free(prog);
		return err;
	}
	// Calls still carry helper numbers here, which check_call needed. Each is replaced by the
	// helper's distance from bpf_helper_call_base: a helper 0x40 bytes above the base gets imm
	// 0x40.
	for (u32 i = 0; i < prog->length; i++) {
		bpf_instruction &insn = prog->insns[i];
		if (insn.code != (BPF_JMP | BPF_CALL))
			continue;
		const bpf_helper_prototype *proto = ops->get_func_proto(insn.imm);
		insn.imm = static_cast<s32>(reinterpret_cast<uintptr_t>(proto->func) -
					    reinterpret_cast<uintptr_t>(&bpf_helper_call_base));
	}
	bpf_prog_select_runtime(prog);
	int fd = anon_inode_getfd("bpf-prog", &bpf_prog_file_ops, prog, BPF_FILE_FLAGS);
	if (fd < 0) {
		drop_used_maps(prog);
		__bpf_prog_free(prog);
	}
	return fd;
}

// Takes over the caller's file reference on failure only. The map returned on success is borrowed
// from the file: a caller that keeps it past fput must raise its refcount first.
bpf_map *bpf_map_from_file(filp *file)
{
	if (!file)
		return ERR_PTR<bpf_map>(-EBADF);
	if (file->ops != &bpf_map_file_ops) {
		fput(file);
		return ERR_PTR<bpf_map>(-EINVAL);
	}
	return static_cast<bpf_map *>(file->private_data);
}

// The last drop queues the free on a workqueue, so ops->free does not run in the context of
// whoever dropped the reference.
void bpf_map_drop_ref(bpf_map *map)
{
	if (rmw_sub_fetch(&map->refcount, 1, __ATOMIC_SEQ_CST) != 0)
		return;
	INIT_WORK(&map->free_work, bpf_map_free_work_fn);
	schedule_work(&map->free_work);
}

bpf_prog *bpf_prog_get(int fd)
{
	filp *file = fd >= 0 ? fget(static_cast<unsigned int>(fd)) : nullptr;
	if (!file)
		return ERR_PTR<bpf_prog>(-EBADF);
	if (file->ops != &bpf_prog_file_ops) {
		fput(file);
		return ERR_PTR<bpf_prog>(-EINVAL);
	}
	bpf_prog *prog = static_cast<bpf_prog *>(file->private_data);
	// The program's own reference is taken while the file still pins it; after fput the file may
	// go away. The caller owes a bpf_prog_put.
	rmw_add_fetch(&prog->extra->refcount, 1, __ATOMIC_SEQ_CST);
	fput(file);
	return prog;
}

void bpf_map_type_register(bpf_map_type_entry *entry) { list_add(&entry->link, &map_types); }
void bpf_prog_type_list_add(bpf_prog_type_entry *entry) { list_add(&entry->link, &prog_types); }

long syscall_bpf(int cmd, user_ptr<void> uattr, unsigned int size)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!access_ok(uattr, 1))
		return -EFAULT;
	if (size > 4096)
		return -E2BIG;
	// A caller may pass a larger structure than this kernel knows, provided that the extra bytes
	// are zero. With size = ATTR_BYTES + 8, eight bytes are probed and size is then cut to
	// ATTR_BYTES.
	if (size > ATTR_BYTES) {
		for (unsigned int i = ATTR_BYTES; i < size; i++) {
			u8 b;
			if (copy_from_user(&b, user_ptr<const void>(uattr.addr + i), 1))
				return -EFAULT;
			if (b)
				return -E2BIG;
		}
		size = ATTR_BYTES;
	}
	// Zero-filled first, so fields beyond a shorter caller's size read as zero and pass
	// tail_is_zero.
	bpf_call_attributes attr = {};
	if (copy_from_user(attr.bytes, uattr, size))
		return -EFAULT;
	switch (cmd) {
	case 0:
		return map_create(&attr);
	case 1:
	case 2:
	case 3:
	case 4:
		return map_element_command(cmd, &attr);
	case 5:
		return bpf_prog_load_cmd(&attr);
	default:
		return -EINVAL;
	}
}

}  // namespace quarn
