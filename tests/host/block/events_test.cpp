// Disk events on the host: the event words, the poll interval with its
// default, one uevent for a change reported twice, taking events, the
// interval file and nested blocking, around stand-ins of the work queue,
// uevents and the disk's attribute files.
#include "../fs/host_first.h"

#include <map>
#include <string>
#include <vector>

#include "disk_events.h"
#include "errno.h"
#include "fakes.h"
#include "kobject.h"
#include "moduleparam.h"

using namespace quarn;

namespace {

// Stands in for the calls the event code makes to the rest of the kernel with versions that only
// record them, so a test sees what was asked for and decides when a check runs. fake_media::run
// calls the queued work function by hand; the driver's check then hands over the bits set in
// report, and the outcome shows in uevents and works. Those recorders and the default interval are
// globals shared by the tests, so the fixture clears them before a test builds its fake_media.
struct work_state {
	bool queued = false;
	unsigned long delay = 0;
	int queues = 0;
};
std::map<delayed_work *, work_state> works;
std::vector<std::vector<std::string>> uevents;
std::vector<const device_attr *> files;

}  // namespace

namespace quarn {

workqueue *system_freezable_power_efficient_wq;
// Work that is already queued keeps its delay and the call returns false; only mod_delayed_work_on
// replaces the delay of queued work.
bool queue_delayed_work_on(int, workqueue *, delayed_work *dwork, unsigned long delay)
{
	work_state &w = works[dwork];
	if (w.queued)
		return false;
	w = {true, delay, w.queues + 1};
	return true;
}
bool mod_delayed_work_on(int, workqueue *, delayed_work *dwork, unsigned long delay)
{
	work_state &w = works[dwork];
	// The right side is built from the old count before the assignment, so queues goes on rising
	// while the delay is replaced.
	w = {true, delay, w.queues + 1};
	return true;
}
// Drops only the mark; delay and queues keep their last values. Nothing has to be waited for,
// because the work runs only when a test calls run.
bool cancel_delayed_work_sync(delayed_work *dwork)
{
	bool was = works[dwork].queued;
	works[dwork].queued = false;
	return was;
}
void set_timer_slack(wheel_timer *timer, int slack) { timer->slack = slack; }
void delayed_work_timer_fn(unsigned long) {}
// A jiffy is 4 ms here and part of one counts as a whole: 2000 ms gives 2003 / 4 = 500, and 1 ms
// gives 1.
unsigned long msecs_to_jiffies(unsigned int m) { return (m + 3) / 4; }
int kobject_uevent_env(kobject *, uevent_action action, char *envp[])
{
	std::vector<std::string> vars;
	// The array ends at a null pointer, and a null envp is recorded as an event without variables.
	for (int i = 0; envp && envp[i]; i++)
		vars.push_back(envp[i]);
	if (action == KOBJ_CHANGE)
		uevents.push_back(vars);
	return 0;
}
int device_create_file(device *, const device_attr *attr)
{
	files.push_back(attr);
	return 0;
}
void device_remove_file(device *, const device_attr *attr)
{
	for (auto it = files.begin(); it != files.end(); ++it)
		if (*it == attr) {
			// The erase makes the iterator unusable, so the function returns at once. An attribute
			// that was never recorded is ignored.
			files.erase(it);
			return;
		}
}
int param_set_ulong(char *val, const module_param_entry *kp)
{
	char *end;
	unsigned long v = strtoul(val, &end, 10);
	// strtoul leaves end at val when it finds no number. Text after a number is accepted, so
	// "2000\n" stores 2000.
	if (end == val)
		return -EINVAL;
	*static_cast<unsigned long *>(kp->arg) = v;
	return 0;
}
int param_get_ulong(char *buffer, const module_param_entry *kp)
{
	return sprintf(buffer, "%lu\n", *static_cast<unsigned long *>(kp->arg));
}

}  // namespace quarn

namespace {

// A disk and its driver in one object. The disk points back at the object and at its ops, so a
// fake_media must stay where it was built and not be copied.
struct fake_media {
	gendisk disk = {};
	blkdev_ops_table ops = {};
	unsigned int report = 0;
	int checks = 0;
	static unsigned int check(gendisk *disk, unsigned int)
	{
		auto *m = static_cast<fake_media *>(disk->private_data);
		m->checks++;
		unsigned int e = m->report;
		// An event is reported once: a further run without a new report finds 0.
		m->report = 0;
		return e;
	}
	explicit fake_media(unsigned int events, unsigned int async = 0)
	{
		ops.check_events = check;
		disk.fops = &ops;
		disk.private_data = this;
		disk.events = events;
		disk.async_events = async;
		strcpy(disk.disk_name, "media");
		// Must follow the assignments above: a disk without events or a check operation gets no
		// ev, as the last test shows, and work() would then follow a null pointer.
		disk_alloc_events(&disk);
	}
	~fake_media()
	{
		disk_del_events(&disk);
		disk_release_events(&disk);
	}
	work_state &work() { return works[&disk.ev->dwork]; }
	// The queued check runs.
	void run()
	{
		// The mark goes first, as otherwise a check that queues itself again would be turned away
		// as already queued. After the call the mark tells whether polling goes on.
		work().queued = false;
		disk.ev->dwork.work.func(&disk.ev->dwork.work);
	}
	// Reaches the store function through the recorded files, so it works only after
	// disk_add_events. It returns the length of the text on success; -1000 means that the file was
	// not found, which differs from an error of store itself.
	long store_interval(const char *text)
	{
		for (const device_attr *a : files)
			if (!strcmp(a->attr.name, "events_poll_msecs"))
				return a->store(disk_to_dev(&disk), const_cast<device_attr *>(a), text, strlen(text));
		return -1000;
	}
};

class DiskEvents : public ::testing::Test {
protected:
	void SetUp() override
	{
		works.clear();
		uevents.clear();
		files.clear();
		disk_events_dfl_poll_msecs = 0;
	}
};

TEST_F(DiskEvents, Words)
{
	char buf[64];
	// Words are parted by a space and the newline follows only if there was a word, so no events
	// give an empty text.
	struct {
		unsigned int events;
		const char *text;
	} cases[] = {{0x3, "media_change eject_request\n"}, {0x1, "media_change\n"}, {0x2, "eject_request\n"}, {0, ""}};
	for (auto &c : cases) {
		disk_events_text(buf, c.events);
		EXPECT_STREQ(buf, c.text);
	}
}

TEST_F(DiskEvents, RegistrationChecksAtOnceAndPollsAtTheDefault)
{
	fake_media m(DISK_EVENT_MEDIA_CHANGE);
	// The disk is born blocked once; disk_add_events lifts that block and queues the first check.
	EXPECT_EQ(m.disk.ev->block, 1);
	disk_add_events(&m.disk);
	EXPECT_EQ(files.size(), 3u);
	EXPECT_TRUE(m.work().queued);
	EXPECT_EQ(m.work().delay, 0u);
	m.run();
	EXPECT_EQ(m.checks, 1);
	EXPECT_FALSE(m.work().queued) << "no default interval: no polling";

	char val[] = "2000";
	// A new default reaches disks that are already added: this one was idle and becomes queued
	// without another call.
	EXPECT_EQ(disk_events_set_dfl_poll_msecs(val), 0);
	EXPECT_TRUE(m.work().queued);
	m.run();
	EXPECT_TRUE(m.work().queued);
	EXPECT_EQ(m.work().delay, 500u) << "every 2 s";
	EXPECT_EQ(disk_events_poll_jiffies(&m.disk), 500u);

	EXPECT_EQ(m.store_interval("0"), 1);
	m.run();
	EXPECT_FALSE(m.work().queued) << "0 stops polling";
	EXPECT_EQ(m.store_interval("-1\n"), 3);
	m.run();
	EXPECT_EQ(m.work().delay, 500u) << "-1 restores the default";
	EXPECT_EQ(m.store_interval("-2"), -EINVAL);
	EXPECT_EQ(m.store_interval(""), -EINVAL);
	EXPECT_EQ(m.store_interval("soon"), -EINVAL);
	// The refused texts left the earlier -1 in place.
	EXPECT_EQ(m.disk.ev->poll_msecs, -1);

	// Events the driver reports by itself are not polled for.
	m.disk.async_events = DISK_EVENT_MEDIA_CHANGE;
	// The default is still 2000 and the disk's own interval -1, so the 0 comes from async_events
	// alone.
	EXPECT_EQ(disk_events_poll_jiffies(&m.disk), 0u);
}

TEST_F(DiskEvents, AChangeReportedTwiceIsAnnouncedOnceAndTakenOnce)
{
	fake_media m(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	disk_add_events(&m.disk);
	m.report = DISK_EVENT_MEDIA_CHANGE;
	m.run();
	// The first change has not been taken yet, so this report adds nothing new and sends no
	// uevent.
	m.report = DISK_EVENT_MEDIA_CHANGE;
	m.run();
	ASSERT_EQ(uevents.size(), 1u);
	EXPECT_EQ(uevents[0], std::vector<std::string>{"DISK_MEDIA_CHANGE=1"});
	EXPECT_EQ(disk_events_take(&m.disk, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
	// The first take cleared the bit, and report is 0 by now, so nothing is left.
	EXPECT_EQ(disk_events_take(&m.disk, DISK_EVENT_MEDIA_CHANGE), 0u);

	m.report = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
	m.run();
	ASSERT_EQ(uevents.size(), 2u);
	EXPECT_EQ(uevents[1], (std::vector<std::string>{"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"}));
	EXPECT_EQ(disk_events_take(&m.disk, 0x3), 0x3u);
}

TEST_F(DiskEvents, EventsTheDiskDoesNotListAreKeptButNotAnnounced)
{
	fake_media m(DISK_EVENT_MEDIA_CHANGE);
	disk_add_events(&m.disk);
	m.report = DISK_EVENT_EJECT_REQUEST;
	m.run();
	EXPECT_TRUE(uevents.empty());
	EXPECT_EQ(disk_events_take(&m.disk, DISK_EVENT_EJECT_REQUEST), DISK_EVENT_EJECT_REQUEST);
}

TEST_F(DiskEvents, BlockingNests)
{
	fake_media m(DISK_EVENT_MEDIA_CHANGE);
	disk_add_events(&m.disk);
	// Set directly, which queues nothing by itself; the check run below uses the value when it
	// queues the next one.
	disk_events_dfl_poll_msecs = 2000;
	m.run();
	EXPECT_TRUE(m.work().queued);
	disk_events_block(&m.disk);
	EXPECT_FALSE(m.work().queued);
	disk_events_block(&m.disk);
	disk_events_unblock(&m.disk);
	EXPECT_FALSE(m.work().queued) << "blocked twice, unblocked once";
	disk_events_kick(&m.disk, DISK_EVENT_MEDIA_CHANGE);
	EXPECT_FALSE(m.work().queued) << "a kick while blocked only records what to clear";
	EXPECT_EQ(m.disk.ev->clearing, DISK_EVENT_MEDIA_CHANGE);
	// Brings the count to 0, which queues the check again at the poll interval, 2000 ms or 500
	// jiffies, and not at once as registration does.
	disk_events_unblock(&m.disk);
	EXPECT_TRUE(m.work().queued);
	EXPECT_EQ(m.work().delay, 500u);
	// An unbalanced unblock is ignored.
	disk_events_unblock(&m.disk);
	EXPECT_EQ(m.disk.ev->block, 0);
}

TEST_F(DiskEvents, DisksWithoutEventsAskTheOldOperation)
{
	gendisk disk = {};
	blkdev_ops_table ops = {};
	ops.media_changed = [](gendisk *) { return 1; };
	disk.fops = &ops;
	disk_alloc_events(&disk);
	EXPECT_EQ(disk.ev, nullptr);
	EXPECT_EQ(disk_events_take(&disk, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
	// The old operation can only tell of a media change, so an eject request is never reported
	// through it.
	EXPECT_EQ(disk_events_take(&disk, DISK_EVENT_EJECT_REQUEST), 0u);
	// Both calls must cope with a null ev.
	disk_events_block(&disk);
	disk_events_unblock(&disk);
}

}  // namespace
