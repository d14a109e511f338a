// The NAND core's surroundings on the host: the rig around the emulator's
// chip model, and stand-ins for the waits, the clock and the controller's
// sleeps (one task: the controller is never contended here).
#include "nand_fixture.h"

#include <algorithm>

#include "delay.h"
#include "ioport.h"
#include "jiffies.h"
#include "module.h"
#include "pgtable.h"
#include "sched.h"
#include "slab.h"
#include "wait.h"

namespace nandtest {

using namespace quarn;

sim::EventId clock_context::schedule(sim::u64 when, std::function<void()> fn)
{
	sim::EventId id = next_++;
	events_.push_back({{when, id}, std::move(fn)});
	std::sort(events_.begin(), events_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	return id;
}

void clock_context::cancel(sim::EventId id)
{
	events_.erase(std::remove_if(events_.begin(), events_.end(), [&](const auto &e) { return e.first.second == id; }),
		      events_.end());
}

void clock_context::advance(sim::u64 units)
{
	sim::u64 until = now_ + units;
	while (!events_.empty() && events_.front().first.first <= until) {
		auto fn = std::move(events_.front().second);
		now_ = std::max(now_, events_.front().first.first);
		events_.erase(events_.begin());
		fn();
	}
	now_ = until;
}

namespace {

clock_context *running_clock;
nand_rig *active_rig;

void rig_cmd_ctrl(mtd_device *mtd, int data, unsigned int control)
{
	nand_rig *rig = active_rig;
	if (control & NAND_CTRL_CHANGE)
		rig->flash->set_lines(static_cast<sim::u8>(((control & NAND_CLE) ? sim::NandFlash::kLatchCle : 0) |
							   ((control & NAND_ALE) ? sim::NandFlash::kLatchAle : 0)));
	if (data != NAND_CMD_NONE)
		rig->flash->write(0, static_cast<u8>(data), 1);
}

u8 rig_read_byte(mtd_device *)
{
	active_rig->bus_reads++;
	return static_cast<u8>(active_rig->flash->read(0, 1));
}

void rig_read_buf(mtd_device *mtd, u8 *buf, int len)
{
	for (int i = 0; i < len; i++)
		buf[i] = rig_read_byte(mtd);
}

void rig_write_buf(mtd_device *mtd, const u8 *buf, int len)
{
	for (int i = 0; i < len; i++)
		active_rig->flash->write(0, buf[i], 1);
}

int rig_dev_ready(mtd_device *)
{
	nand_rig *rig = active_rig;
	// Each poll lets a microsecond of board time pass, and every thousand
	// a tick, as the timer would.
	if (++rig->ready_polls % 1000 == 0)
		jiffies = jiffies + 1;
	rig->ctx.advance(1);
	return rig->flash->ready();
}

}  // namespace

nand_rig::nand_rig(const sim::NandConfig &config)
{
	sim::NandConfig c = config;
	c.units_per_us = 1;
	flash = std::make_unique<sim::NandFlash>(ctx, c, nullptr);
	std::string error;
	EXPECT_TRUE(flash->start(&error)) << error;
	chip.board_private = this;
	chip.op_cmd_ctrl = rig_cmd_ctrl;
	chip.op_read_byte = rig_read_byte;
	chip.op_read_buf = rig_read_buf;
	chip.op_write_buf = rig_write_buf;
	chip.op_dev_ready = rig_dev_ready;
	chip.command_delay_us = 25;
	chip.ecc.mode = NAND_ECC_SOFTWARE;
	mtd.driver_private = &chip;
	mtd.name = "gen_nand";
	running_clock = &ctx;
	active_rig = this;
}

nand_rig::~nand_rig()
{
	if (active_rig == this)
		active_rig = nullptr;
	if (running_clock == &ctx)
		running_clock = nullptr;
	kfree(chip.bad_block_table);
	kfree(chip.work_buffers);
	if (chip.marker_pattern_descr && (chip.marker_pattern_descr->options & BBT_OPT_DYNAMIC))
		kfree(chip.marker_pattern_descr);
}

void nand_rig::attach_board_hooks(platform_nand_data *pdata)
{
	pdata->op_cmd_ctrl = rig_cmd_ctrl;
	pdata->op_read_byte = rig_read_byte;
	pdata->op_read_buf = rig_read_buf;
	pdata->op_write_buf = rig_write_buf;
	pdata->op_dev_ready = rig_dev_ready;
}

int nand_rig::scan(nand_oob_layout *layout, int max_chips)
{
	int err = nand_scan_ident(&mtd, max_chips, nullptr);
	if (err)
		return err;
	if (layout && mtd.writesize == 512)
		chip.ecc.layout = layout;
	return nand_scan_tail(&mtd);
}

nand_oob_layout *rb532_layout()
{
	static nand_oob_layout l = [] {
		nand_oob_layout x = {};
		const u32 ecc[] = {8, 9, 10, 13, 14, 15};
		for (u32 pos : ecc)
			x.ecc_positions[x.ecc_byte_count++] = pos;
		x.free_regions[0] = {0, 4};
		x.free_regions[1] = {6, 2};
		x.free_regions[2] = {11, 2};
		x.free_regions[3] = {4, 1};
		return x;
	}();
	return &l;
}

// Level digits follow the marker: "\001N" pairs go.
std::string log_text()
{
	std::string clean;
	const std::string &raw = fakes::kernel_log();
	for (size_t i = 0; i < raw.size(); i++) {
		if (raw[i] == '\001' && i + 1 < raw.size()) {
			i++;
			continue;
		}
		clean += raw[i];
	}
	return clean;
}

void clear_log() { fakes::clear_kernel_log(); }

std::function<void()> other_task;

}  // namespace nandtest

namespace quarn {

// Busy waits pass board time instead; the tick follows board time at
// one tick a 4000 units (4 ms of microseconds).
void __udelay(unsigned long usecs)
{
	if (nandtest::running_clock)
		nandtest::running_clock->advance(usecs);
}
void __ndelay(unsigned long) {}
unsigned long msecs_to_jiffies(unsigned int msecs) { return (msecs + 3) / 4; }
int _cond_resched()
{
	if (nandtest::running_clock)
		nandtest::running_clock->advance(4000);
	jiffies = jiffies + 1;
	return 0;
}
int oops_in_progress;

bool __virt_addr_valid(const void *) { return true; }
module *__module_text_address(unsigned long) { return nullptr; }

void __init_waitqueue_head(waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }
void add_wait_queue(waitqueue_head *head, waitqueue_entry *entry) { list_add(&entry->task_list, &head->task_list); }
void remove_wait_queue(waitqueue_head *, waitqueue_entry *entry) { list_del(&entry->task_list); }
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
int default_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 1; }
void set_current_state(long) {}
// A task that sleeps on the controller: the test's other task runs.
void schedule()
{
	if (nandtest::other_task)
		nandtest::other_task();
	else
		ADD_FAILURE() << "the controller was contended";
}

}  // namespace quarn
