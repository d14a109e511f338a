// Finds an entry of the sysctl tree by its path below /proc/sys
// ("kernel/pid_max"), for self-test kernels that read and write the
// tables through their handlers.
#pragma once

#include "string.h"
#include "sysctl.h"

namespace selftest {

inline quarn::sysctl_table_entry *sysctl_find_entry(quarn::sysctl_table_entry *table, const char *path)
{
	const char *slash = quarn::strchr(path, '/');
	size_t n = slash ? static_cast<size_t>(slash - path) : quarn::strlen(path);
	for (; table->procname; table++) {
		if (quarn::strlen(table->procname) != n || quarn::strncmp(table->procname, path, n) != 0)
			continue;
		if (!slash)
			return table;
		return table->child ? sysctl_find_entry(table->child, slash + 1) : nullptr;
	}
	return nullptr;
}

}  // namespace selftest
