// The allocator's tunables under /proc/sys/vm: the integer handlers parse
// and bound the value, then these apply it.
#include "errno.h"
#include "internal.h"
#include "mmzone.h"
#include "mutex.h"
#include "sysctl.h"

namespace quarn {

namespace {

// Serialises changes of the per-CPU cache limits.
DEFINE_MUTEX(pcp_limits_mutex);

}  // namespace

int min_free_kbytes_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *length, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (rc)
		return rc;
	if (write)
		min_free_kbytes_update(min_free_kbytes);
	return 0;
}

// A refused write keeps the old ratio and reports the parser's error; only
// a good write recomputes the reserves.
int lowmem_reserve_ratio_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *length,
				loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (rc)
		return rc;
	if (write)
		lowmem_reserve_ratio_update();
	return 0;
}

int pagelist_fraction_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *length,
			     loff_t *ppos)
{
	mutex_lock(&pcp_limits_mutex);
	int old = percpu_pagelist_fraction;
	int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (write && rc == 0 && percpu_pagelist_fraction != old) {
		int value = percpu_pagelist_fraction;
		percpu_pagelist_fraction = old;
		rc = pagelist_fraction_update(value);
	}
	mutex_unlock(&pcp_limits_mutex);
	return rc;
}

}  // namespace quarn
