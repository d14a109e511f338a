// The UTS entries under /proc/sys/kernel: the host-name record's fields,
// the node and domain names writable, with change notices for pollers.
#include "init.h"
#include "string.h"
#include "sysctl.h"
#include "utsname.h"

namespace quarn {

namespace {

// A writable entry hands this record to its pollers; the read-only entries have none.
DEFINE_SYSCTL_POLL(hostname_poll);
DEFINE_SYSCTL_POLL(domainname_poll);

#define UTS_ENTRY(procname, field, mode, poll)                                           \
	{ procname, init_uts_ns.name.field, sizeof(init_uts_ns.name.field), mode, nullptr,  \
	  uts_sysctl_string_handler, poll, nullptr, nullptr }

// The order matters: uts_sysctl_poll_notify indexes this array, and the host-name and domain-name
// setters pass 3 and 4. Moving those two entries would notify the wrong record. The all-null entry
// ends the table.
sysctl_table_entry uts_kern_table[] = {
	UTS_ENTRY("ostype", sysname, 0444, nullptr),
	UTS_ENTRY("osrelease", release, 0444, nullptr),
	UTS_ENTRY("version", version, 0444, nullptr),
	UTS_ENTRY("hostname", nodename, 0644, &hostname_poll),
	UTS_ENTRY("domainname", domainname, 0644, &domainname_poll),
	{ nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr },
};

sysctl_table_entry uts_root_table[] = {
	{ "kernel", nullptr, 0, 0555, uts_kern_table, nullptr, nullptr, nullptr, nullptr },
	{ nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr },
};

int utsname_sysctl_init()
{
	register_sysctl_table(uts_root_table);
	return 0;
}
device_initcall(utsname_sysctl_init);

}  // namespace

int uts_sysctl_string_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			      size_t *lenp, loff_t *ppos)
{
	// Every task shares the one record: the entry's field is the current
	// task's.
	sysctl_table_entry uts_table = *table;

	// The lock spans the whole copy, so a reader cannot see a name that a writer has half
	// replaced.
	if (write)
		down_write(&uts_sem);
	else
		down_read(&uts_sem);
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write)
		up_write(&uts_sem);
	else
		up_read(&uts_sem);

	// Pollers are told after uts_sem is released, whatever proc_dostring returned.
	if (write && table->poll)
		sysctl_notify_pollers(table->poll);
	return r;
}

#ifdef QUARN_HOST_TEST
sysctl_table_entry *uts_registered_for_tests()
{
	return uts_root_table;
}
#endif

void uts_sysctl_poll_notify(int index)
{
	// Index 3 gives hostname_poll and 4 gives domainname_poll; entries 0 to 2 have a null poll, so
	// nothing is sent for them.
	sysctl_poll_record *poll = uts_kern_table[index].poll;
	if (poll)
		sysctl_notify_pollers(poll);
}

}  // namespace quarn
