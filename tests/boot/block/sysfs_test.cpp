// The queue directory of the RAM disk in sysfs: the scheduler file and a
// switch, the deadline tunables, the request limit and the request size;
// and the fall-back when "elevator=" names no registered scheduler.
#include "block_test.h"

#include "elevator.h"
#include "errno.h"

namespace blocktest {

namespace {

constexpr const char *SCHED = "block/ramtest/queue/scheduler";

}  // namespace

void test_sysfs()
{
	expect_file(SCHED, "noop [deadline] \n", "sysfs: scheduler shows deadline chosen");
	expect(write_sysfs(SCHED, "noop\n"), 5, "sysfs: switch to noop");
	expect_file(SCHED, "[noop] deadline \n", "sysfs: scheduler shows noop chosen");
	expect(write_sysfs(SCHED, "noop"), 4, "sysfs: the current name changes nothing");

	unsigned int mark = log_mark();
	expect(write_sysfs(SCHED, "bogus"), -EINVAL, "sysfs: an unknown scheduler");
	check(log_has("elevator: type bogus not found\n", mark), "sysfs: type not found message", 1, 0);
	check(log_has("elevator: switch to bogus failed\n", mark), "sysfs: switch failed message", 1, 0);
	expect_file(SCHED, "[noop] deadline \n", "sysfs: still noop");

	// I/O still flows through the new scheduler and after the switch back.
	expect(submit_wait(8, 4096, WRITE), 0, "sysfs: a write through noop");
	expect(write_sysfs(SCHED, "deadline\n"), 9, "sysfs: back to deadline");
	expect(submit_wait(8, 4096, READ), 0, "sysfs: a read through deadline");

	struct {
		const char *file;
		const char *text;
	} tunables[] = {
		{"read_expire", "500\n"}, {"write_expire", "5000\n"}, {"writes_starved", "2\n"},
		{"front_merges", "1\n"},  {"fifo_batch", "16\n"},
	};
	char path[96];
	for (auto &t : tunables) {
		strcpy(path, "block/ramtest/queue/iosched/");
		strcat(path, t.file);
		expect_file(path, t.text, t.file);
	}
	write_sysfs("block/ramtest/queue/iosched/read_expire", "10");
	expect_file("block/ramtest/queue/iosched/read_expire", "12\n", "deadline: read_expire 10 reads 12");
	write_sysfs("block/ramtest/queue/iosched/read_expire", "500");

	expect(write_sysfs("block/ramtest/queue/nr_requests", "1"), 1, "sysfs: nr_requests 1 accepted");
	expect_file("block/ramtest/queue/nr_requests", "4\n", "sysfs: nr_requests raised to 4");
	write_sysfs("block/ramtest/queue/nr_requests", "128");
	expect(write_sysfs("block/ramtest/queue/max_sectors_kb", "3"), -EINVAL, "sysfs: max_sectors_kb 3 refused");
	expect(write_sysfs("block/ramtest/queue/nr_requests", "x"), -EINVAL, "sysfs: text that is no number");
	expect_file("block/ramtest/queue/max_hw_sectors_kb", "127\n", "sysfs: max_hw_sectors_kb");
	expect_file("block/ramtest/queue/rotational", "0\n", "sysfs: memory does not rotate");
}

// Booted with elevator=bogus.
void test_elevator_fallback()
{
	check(log_has("I/O scheduler bogus not found\n"), "elevator=bogus: not found message", 1, 0);
	expect_file(SCHED, "noop [deadline] \n", "elevator=bogus: deadline used");
	// The boot option chose another name: no type is marked the default.
	check(log_has("io scheduler deadline registered\n"), "elevator=bogus: no default marked", 1, 0);
}

}  // namespace blocktest
