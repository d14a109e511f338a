// What the stand-ins of the page-cache self-test record, and the test
// suites of the self-test kernel.
#pragma once

namespace quarn::selftest {

// Signals posted through send_sig, by number.
extern int signals_sent[32];
// Wake-ups of a device's background writeback.

// The suites: each runs its checks in the test task.
void pagecache_tests();
void dirty_tests();
void tmpfs_tests();

}  // namespace quarn::selftest
