// What the NAND host tests share: the emulator's own NAND chip (the
// model quarn-sim boots the board with) on a bus of board hooks, a device
// scanned through the core as the board's glue scans it, and the kernel
// log.
#pragma once

#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../sim/devices/nand.h"
#include "fakes.h"
#include "mtd.h"
#include "nand.h"

namespace nandtest {

// Board time for the chip model: it moves only when a test says so, and
// the power cut it may ask for is recorded.
class clock_context : public sim::SimContext {
public:
	sim::u64 now() const override { return now_; }
	sim::EventId schedule(sim::u64 when, std::function<void()> fn) override;
	void cancel(sim::EventId id) override;
	void set_cpu_irq(int, bool) override {}
	void stop(sim::ExitReason reason) override { stopped = reason; }
	void map_device(sim::u32, sim::u32, sim::Device *) override {}
	sim::u8 *ram() override { return nullptr; }
	sim::u32 ram_size() const override { return 0; }
	void log(const std::string &text) override { logs.push_back(text); }
	void advance(sim::u64 units);

	std::optional<sim::ExitReason> stopped;
	std::vector<std::string> logs;

private:
	sim::u64 now_ = 0;
	sim::EventId next_ = 1;
	std::vector<std::pair<std::pair<sim::u64, sim::EventId>, std::function<void()>>> events_;
};

// A NAND device on the chip model: the hooks drive the chip's latch lines
// and data register as the board's latch and window do.
struct nand_rig {
	clock_context ctx;
	std::unique_ptr<sim::NandFlash> flash;
	quarn::nand_chip_info chip = {};
	quarn::mtd_device mtd = {};
	// Board hook calls seen.
	int ready_polls = 0;
	long bus_reads = 0;

	// The newest rig is the one the hooks drive.
	explicit nand_rig(const sim::NandConfig &config = {});
	~nand_rig();
	nand_rig(const nand_rig &) = delete;
	nand_rig &operator=(const nand_rig &) = delete;

	// The board hooks, for a platform_nand_data of a probe test.
	void attach_board_hooks(quarn::platform_nand_data *pdata);

	// nand_scan_ident, then (with the layout, when given) nand_scan_tail.
	int scan(quarn::nand_oob_layout *layout = nullptr, int max_chips = 1);
	// The cells of a page behind the core's back.
	const sim::u8 *cells(quarn::u32 page) const { return flash->page_cells(page); }
};

// The board's layout of small pages: ECC at 8-10 and 13-15.
quarn::nand_oob_layout *rb532_layout();

// What runs while a task sleeps in schedule() (none: a sleep fails the
// test).
extern std::function<void()> other_task;

// The kernel log without level markers, and cleared.
std::string log_text();
void clear_log();

}  // namespace nandtest
