// The o32 ipc call: one entry for every System V IPC operation, chosen by
// the call number in the low 16 bits (the record version in the high 16).
#include "errno.h"
#include "ipc.h"
#include "syscalls.h"

namespace quarn {

namespace {

constexpr unsigned int SEMOP = 1;
constexpr unsigned int SEMGET = 2;
constexpr unsigned int SEMCTL = 3;
constexpr unsigned int SEMTIMEDOP = 4;
constexpr unsigned int MSGSND = 11;
constexpr unsigned int MSGRCV = 12;
constexpr unsigned int MSGGET = 13;
constexpr unsigned int MSGCTL = 14;
constexpr unsigned int SHMAT = 21;
constexpr unsigned int SHMDT = 22;
constexpr unsigned int SHMGET = 23;
constexpr unsigned int SHMCTL = 24;

// The old receive call's record: the buffer and the wanted type.
struct ipc_kludge_user {
	u32 msgp;
	s32 msgtyp;
};

}  // namespace

// The meaning of second, third, ptr and fifth depends on the call; each case casts them to what
// its handler expects.
long syscall_ipc(unsigned int call, int first, unsigned long second, unsigned long third, user_ptr<void> ptr,
		 long fifth)
{
	// For example, 0x10015 splits into version 1 and call 21, which is SHMAT.
	unsigned int version = call >> 16;
	call &= 0xffff;
	switch (call) {
	case SEMOP:
		// The plain operation is the timed one with a null timeout.
		return sem_timed_op(first, ptr, static_cast<unsigned int>(second), user_ptr<const void>());
	case SEMGET:
		return sem_get(first, static_cast<int>(second), static_cast<int>(third));
	case SEMCTL: {
		if (ptr.is_null())
			return -EINVAL;
		u32 arg;
		// ptr does not carry the argument itself but points to a word that holds it, hence the
		// extra read.
		if (get_user(arg, ptr.cast<const u32>()))
			return -EFAULT;
		return sem_ctl(first, static_cast<int>(second), static_cast<int>(third), arg);
	}
	case SEMTIMEDOP:
		return sem_timed_op(first, ptr, static_cast<unsigned int>(second),
				    user_ptr<const void>(static_cast<uintptr_t>(fifth)));
	case MSGSND:
		return msg_send_entry(first, ptr, static_cast<long>(second), static_cast<int>(third));
	case MSGRCV:
		// In version 0 ptr leads to a record holding the buffer address and the type; in other
		// versions ptr is the buffer and fifth is the type.
		if (version == 0) {
			if (ptr.is_null())
				return -EINVAL;
			ipc_kludge_user k;
			if (copy_from_user(&k, ptr, sizeof(k)))
				return -EFAULT;
			return msg_receive_entry(first, user_ptr<void>(k.msgp), static_cast<long>(second), k.msgtyp,
						 static_cast<int>(third));
		}
		return msg_receive_entry(first, ptr, static_cast<long>(second), fifth, static_cast<int>(third));
	case MSGGET:
		return msg_get(first, static_cast<int>(second));
	case MSGCTL:
		return msg_ctl(first, static_cast<int>(second), ptr);
	case SHMAT: {
		if (version == 1)
			return -EINVAL;
		unsigned long raddr;
		long err = shm_attach(first, ptr, static_cast<int>(second), &raddr, SHMLBA);
		if (err)
			return err;
		// The address is delivered through the pointer in third; the return value carries only 0
		// or an error.
		if (put_user(static_cast<u32>(raddr), user_ptr<u32>(third)))
			return -EFAULT;
		return 0;
	}
	case SHMDT:
		return shm_detach(ptr);
	case SHMGET:
		return shm_get(first, second, static_cast<int>(third));
	case SHMCTL:
		// The record version for this call comes from the command in second, where shm_ctl splits
		// it off, not from the high bits of call.
		return shm_ctl(first, static_cast<int>(second), ptr);
	default:
		return -ENOSYS;
	}
}

}  // namespace quarn
