// What the device-model self-tests share: sysfs read and written through
// the VFS's kernel-side entry points (mounted at / by mount_sysfs).
#pragma once

#include "types.h"
#include "uaccess.h"

namespace dmtest {

template <typename T>
quarn::user_ptr<T> uptr(T *p)
{
	return quarn::user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

long read_all(const char *path, char *buf, size_t len);
long write_text(const char *path, const char *text);
// The file holds exactly expected (reported when not).
bool reads(const char *path, const char *expected);
bool exists(const char *path);
// The last file read by reads.
extern char text[1024];
// What the kernel logged since the last log_clear.
void log_clear();
bool logged(const char *text);

}  // namespace dmtest

// The periphery's checks (periphery_selftest.cpp).
void test_device_periphery();
