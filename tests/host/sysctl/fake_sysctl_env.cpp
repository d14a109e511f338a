/*
 * Replaces the kernel services behind the sysctl handlers with small recorders and settable
 * answers. Tests choose the capability, taint mask and known process id through fake_sysctl, and
 * the quarn functions read those same variables when a handler calls them. Taint bits, poll
 * notices and registered tables are collected in vectors in call order. Settings persist until
 * changed, so reset has to run before each test.
 */
#include "fake_sysctl_env.h"

#include "pid.h"
#include "setup.h"

namespace quarn {
struct sysctl_poll_record;
struct sysctl_table_entry;
}

namespace {

std::vector<quarn::sysctl_poll_record *> notified;
std::vector<quarn::sysctl_table_entry *> registered;
bool holds = true;
std::vector<unsigned int> added;
unsigned long mask;
int known_pid = 1;

}  // namespace

namespace fake_sysctl {

void set_capable(bool h) { holds = h; }
std::vector<unsigned int> &taints_added() { return added; }
void set_taint_mask(unsigned long m) { mask = m; }
void set_known_pid(int nr) { known_pid = nr; }
// Leaves the registered tables and cad_pid as they are, so both carry over from one test to the
// next.
void reset()
{
	notified.clear();
	holds = true;
	added.clear();
	mask = 0;
	known_pid = 1;
}

}  // namespace fake_sysctl

namespace quarn {

pid *cad_pid;

bool capable(int) { return holds; }
void add_taint(unsigned int flag, int) { added.push_back(flag); }
unsigned long taint_mask_get() { return mask; }

// A pid record stands for its number.
pid *find_get_pid(int nr)
{
	if (nr != known_pid)
		return nullptr;
	// The caller owns the record until put_pid deletes it.
	pid *p = new pid{};
	p->numbers[0].nr = nr;
	return p;
}
void put_pid(pid *p) { delete p; }
int pid_vnr(pid *p) { return p ? p->numbers[0].nr : 0; }

// 250 ticks a second, 100 user clock ticks.
long jiffies_to_clock_t(unsigned long j) { return static_cast<long>(j * 2 / 5); }
// 100 clock ticks give 250, and odd input is rounded down: 1 gives 2.
unsigned long clock_t_to_jiffies(unsigned long x) { return x * 5 / 2; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 4); }

}  // namespace quarn

namespace quarn {

// Non-zero lets every message through.
int __printk_ratelimit(const char *) { return 1; }

}  // namespace quarn

// ---- The host-name record and the proc layer's poll notice -----------------------

#include "sysctl.h"
#include "utsname.h"

namespace fake_sysctl {

std::vector<quarn::sysctl_poll_record *> &polls_notified() { return notified; }
std::vector<quarn::sysctl_table_entry *> &tables_registered() { return registered; }

}  // namespace fake_sysctl

namespace quarn {

uts_namespace init_uts_ns = {1, {UTS_SYSNAME, UTS_NODENAME, UTS_RELEASE, UTS_VERSION, UTS_MACHINE,
				 UTS_DOMAINNAME}, nullptr};
rwsem uts_sem = __RWSEM_INITIALIZER(uts_sem);

void sysctl_notify_pollers(sysctl_poll_record *poll) { notified.push_back(poll); }
sysctl_table_header *register_sysctl_table(sysctl_table_entry *table)
{
	// Keeps only the pointer, so the table must outlive the tests that look at it.
	registered.push_back(table);
	return nullptr;
}

}  // namespace quarn
