// Disk events on the RAM disk in its removable mode: the event files, a
// media change reported twice making one "change" uevent and taken once,
// polling at block.events_dfl_poll_msecs, the disk's own interval, and
// blocking.
#include "block_test.h"

#include "delay.h"
#include "disk_events.h"
#include "errno.h"
#include "kstrtox.h"
#include "workqueue.h"

namespace blocktest {

namespace {

constexpr const char *POLL = "block/ramtest/events_poll_msecs";
constexpr const char *DFL = "module/block/parameters/events_dfl_poll_msecs";

unsigned long long seqnum()
{
	char buf[32];
	read_sysfs("kernel/uevent_seqnum", buf, sizeof(buf));
	unsigned long long v = 0;
	kstrtoull(buf, 10, &v);
	return v;
}

// Lets the check that was queued run.
void settle() { msleep(20); }

// The checks made over ten seconds of board time.
unsigned long checks_in_10s()
{
	ramtest::ramtest_disk *rd = ramtest::disk();
	settle();
	unsigned long before = rd->nr_checks;
	msleep(10000);
	settle();
	return rd->nr_checks - before;
}

}  // namespace

void test_events()
{
	ramtest::ramtest_disk *rd = ramtest::disk();
	gendisk *disk = rd->disk;
	check(disk->ev != nullptr, "events: the removable disk has an events state", 1, 0);
	if (!disk->ev)
		return;
	expect_file("block/ramtest/events", "media_change eject_request\n", "events: both words");
	expect_file("block/ramtest/events_async", "", "events: none async");
	expect_file(POLL, "-1\n", "events: the default interval");
	expect_file("block/ramtest/removable", "1\n", "events: removable");
	expect(write_sysfs(POLL, "-2"), -EINVAL, "events: -2 refused");
	expect(write_sysfs(POLL, "x"), -EINVAL, "events: no number refused");

	// Reported twice before it is taken: one uevent, taken once.
	settle();
	unsigned long long seq = seqnum();
	rd->report_events = DISK_EVENT_MEDIA_CHANGE;
	disk_events_kick(disk, 0);
	settle();
	rd->report_events = DISK_EVENT_MEDIA_CHANGE;
	disk_events_kick(disk, 0);
	settle();
	check(seqnum() == seq + 1, "events: one change uevent", 1, static_cast<long>(seqnum() - seq));
	expect(static_cast<int>(disk_events_take(disk, DISK_EVENT_MEDIA_CHANGE)), 1, "events: the change taken");
	expect(static_cast<int>(disk_events_take(disk, DISK_EVENT_MEDIA_CHANGE)), 0, "events: and only once");

	// No default interval: no polling.
	expect(static_cast<long>(checks_in_10s()), 0, "events: no polling by default");
	// 2 s: a check every 2 s.
	expect(write_sysfs(DFL, "2000"), 4, "events: default interval 2000");
	unsigned long n = checks_in_10s();
	check(n >= 4 && n <= 6, "events: polled every 2 s", 1, static_cast<long>(n));
	expect(write_sysfs(POLL, "0"), 1, "events: the disk's interval 0");
	expect(static_cast<long>(checks_in_10s()), 0, "events: 0 stops polling");
	expect(write_sysfs(POLL, "-1"), 2, "events: back to the default");
	n = checks_in_10s();
	check(n >= 4 && n <= 6, "events: polled again", 1, static_cast<long>(n));

	// Blocked twice, unblocked once: still stopped.
	disk_events_block(disk);
	disk_events_block(disk);
	disk_events_unblock(disk);
	expect(static_cast<long>(checks_in_10s()), 0, "events: blocked twice, unblocked once");
	disk_events_unblock(disk);
	n = checks_in_10s();
	check(n >= 4 && n <= 6, "events: polled after the last unblock", 1, static_cast<long>(n));
	write_sysfs(DFL, "0");
}

}  // namespace blocktest
