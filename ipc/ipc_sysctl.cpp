// The IPC limits under /proc/sys/kernel, and the start-up of the three
// IPC types.
#include "init.h"
#include "ipc.h"
#include "cred.h"
#include "printk.h"
#include "sysctl.h"

namespace quarn {

// Exposes the limits held in an ipc_space as sysctl entries and sets up the initial space at boot.
// The tables name fields of init_ipc_ns, but most handlers treat those addresses as offsets and
// redirect each access to the same field in the current task's space. The generic proc_do* helpers
// then parse, format and store the value. The early initcall prepares the space and its shared
// memory part, and the device initcalls add semaphores, message queues and the tables.
ipc_space init_ipc_ns = {};

namespace {

int zero = 0;
int one = 1;
int int_max = 0x7fffffff;
int auto_msgmni_value = 0;
bool auto_msgmni_noticed = false;

// The entry's data is a field of the one IPC space: the current task's.
sysctl_table_entry relocated(const sysctl_table_entry *table)
{
	// A stack copy is redirected because the table is shared by every task. With init_ipc_ns at
	// 0x1000, a field at 0x1010 and the current space at 0x5000, the offset is 0x10 and the copy
	// points to 0x5010. The entry's data must therefore lie inside init_ipc_ns.
	sysctl_table_entry copy = *table;
	uintptr_t offset = reinterpret_cast<uintptr_t>(table->data) - reinterpret_cast<uintptr_t>(&init_ipc_ns);
	copy.data = reinterpret_cast<char *>(current_ipc_space()) + offset;
	return copy;
}

int ipc_int_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table_entry copy = relocated(table);
	return proc_dointvec(&copy, write, buffer, lenp, ppos);
}

int ipc_int_minmax_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			   loff_t *ppos)
{
	sysctl_table_entry copy = relocated(table);
	return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

int ipc_ulong_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table_entry copy = relocated(table);
	return proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
}

int ipc_rmid_forced_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			    loff_t *ppos)
{
	sysctl_table_entry copy = relocated(table);
	int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	ipc_space *ns = current_ipc_space();
	// Tests the stored value, not the write flag, so a read while the setting is 1 also runs the
	// orphan pass.
	if (ns->shm_rmid_forced)
		shm_destroy_orphans(ns);
	return err;
}

int ipc_auto_msgmni_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			    loff_t *ppos)
{
	// Nothing tunes msgmni by itself: a write is taken and changes nothing.
	int value = auto_msgmni_value;
	// The table entry has null data, so relocated() can't be used here; the helper works on a
	// local int instead. Writing 1 succeeds, yet the next read still shows 0.
	sysctl_table_entry copy = *table;
	copy.data = &value;
	int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
	// A value outside 0..1 fails here and does not use up the one-time notice.
	if (err < 0 || !write)
		return err;
	if (!auto_msgmni_noticed) {
		auto_msgmni_noticed = true;
		printk(KERN_INFO "writing to auto_msgmni has no effect\n");
	}
	return err;
}

// The entry with a null name ends the table, so new entries go before it.
sysctl_table_entry ipc_kern_table[] = {
	{ "shmmax", &init_ipc_ns.shm_ctlmax, sizeof(init_ipc_ns.shm_ctlmax), 0644, nullptr, ipc_ulong_handler,
	  nullptr, nullptr, nullptr },
	{ "shmall", &init_ipc_ns.shm_ctlall, sizeof(init_ipc_ns.shm_ctlall), 0644, nullptr, ipc_ulong_handler,
	  nullptr, nullptr, nullptr },
	{ "shmmni", &init_ipc_ns.shm_ctlmni, sizeof(init_ipc_ns.shm_ctlmni), 0644, nullptr, ipc_int_handler,
	  nullptr, nullptr, nullptr },
	{ "shm_rmid_forced", &init_ipc_ns.shm_rmid_forced, sizeof(init_ipc_ns.shm_rmid_forced), 0644, nullptr,
	  ipc_rmid_forced_handler, nullptr, &zero, &one },
	{ "msgmax", &init_ipc_ns.msg_ctlmax, sizeof(init_ipc_ns.msg_ctlmax), 0644, nullptr, ipc_int_minmax_handler,
	  nullptr, &zero, &int_max },
	{ "msgmni", &init_ipc_ns.msg_ctlmni, sizeof(init_ipc_ns.msg_ctlmni), 0644, nullptr, ipc_int_minmax_handler,
	  nullptr, &zero, &int_max },
	{ "auto_msgmni", nullptr, sizeof(int), 0644, nullptr, ipc_auto_msgmni_handler, nullptr, &zero, &one },
	{ "msgmnb", &init_ipc_ns.msg_ctlmnb, sizeof(init_ipc_ns.msg_ctlmnb), 0644, nullptr, ipc_int_minmax_handler,
	  nullptr, &zero, &int_max },
	{ "sem", &init_ipc_ns.sem_ctls, sizeof(init_ipc_ns.sem_ctls), 0644, nullptr, ipc_int_handler, nullptr,
	  nullptr, nullptr },
	{ nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr },
};

sysctl_table_entry ipc_root_table[] = {
	{ "kernel", nullptr, 0, 0555, ipc_kern_table, nullptr, nullptr, nullptr, nullptr },
	{ nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr },
};

int shm_space_boot_init()
{
	// The initial space starts with one reference of its own.
	atomic_set(&init_ipc_ns.count, 1);
	init_ipc_ns.user_ns = &init_user_ns;
	shm_space_init(&init_ipc_ns);
	return 0;
}
early_initcall(shm_space_boot_init);

int ipc_boot_init()
{
	sem_space_init(&init_ipc_ns);
	msg_space_init(&init_ipc_ns);
	// Shared memory was set up first; no /proc/sysvipc files exist.
	return 0;
}
device_initcall(ipc_boot_init);

int ipc_sysctl_boot_init()
{
	register_sysctl_table(ipc_root_table);
	return 0;
}
device_initcall(ipc_sysctl_boot_init);

}  // namespace

}  // namespace quarn
