// The board's NAND flash on chip select 2: every command, address and data
// byte passes offset 0 of the window; the latch U5 drives the command
// (bit 2) and address (bit 1) latch lines and the chip drives its
// ready/busy line, GPIO 8.
//
// Two chips: the board's Samsung small-page chip (EC 76: 64 MiB, 512 + 16
// byte pages, 32 pages a 16 KiB block; READ 0x00/0x01/0x50 with one column
// and three page cycles) and a large-page one for tests (EC F1 00 15:
// 128 MiB, 2048 + 64 byte pages, 128 KiB blocks; READ 0x00 ... 0x30,
// CHANGE READ COLUMN 0x05 ... 0xE0, CHANGE WRITE COLUMN 0x85). A program
// ANDs into the cells any number of times, an erase sets the block to
// 0xFF; both end at once unless timing is asked for. READ STATUS answers
// 0xC0 (ready, not write-protected) plus 0x01 after a failed program or
// erase.
//
// The cells are an image file (pages in order, data then spare), written
// through, or memory. Faults are deterministic: seeded, and counted by the
// run's programs and erases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../device.h"

namespace sim {

struct NandGeometry {
	const char *name;
	u8 id[4];		// READ ID repeats them
	u32 page_size;
	u32 spare_size;
	u32 pages_per_block;
	u32 blocks;
	bool large;		// the large-page command set
	u32 row_cycles;		// page address cycles
	u32 marker;		// spare offset of the factory bad-block marker

	u32 page_bytes() const { return page_size + spare_size; }
	u32 pages() const { return pages_per_block * blocks; }
	u64 image_bytes() const { return static_cast<u64>(pages()) * page_bytes(); }
};

extern const NandGeometry kNandSmallPage;
extern const NandGeometry kNandLargePage;

enum class NandCutMode { Torn, Prefix, Before };

struct NandFlip {
	u32 page, byte;
	u8 bit;
};

struct NandConfig {
	bool large = false;	// --nand-chip large
	std::string image;	// --nand FILE; empty: in memory, erased
	std::vector<u32> bad;	// --nand-bad: factory marks of a new image
	std::vector<u32> worn;	// --nand-worn: blocks whose programs and erases fail
	std::vector<NandFlip> flips;  // --nand-flip: in every read of the page
	u32 flip_rate = 0;	// --nand-flip-rate N: a random data bit in 1 of N reads
	u64 seed = 1;		// --nand-seed
	std::vector<u64> fail_programs;	 // --nand-fail program:K (the K-th program of the run, from 1)
	std::vector<u64> fail_erases;	 // --nand-fail erase:K
	u64 busy_at = 0;	// --nand-busy K: the K-th program or erase never ends
	u64 cut_at = 0;		// --nand-cut K: power fails during the K-th program or erase
	NandCutMode cut_mode = NandCutMode::Torn;
	bool timing = false;	// --nand-timing: reads, programs and erases take the chip's times
	u64 units_per_us = 264;	// board time of a microsecond (the board sets it)

	const NandGeometry &geometry() const { return large ? kNandLargePage : kNandSmallPage; }
};

// One --nand-... option (name without the value) into config; false with
// *error set for a bad value, or when name is no NAND option (*error
// empty then).
bool parse_nand_option(const std::string &name, const std::string &value, NandConfig *config, std::string *error);
// The options' lines of --help.
extern const char kNandUsage[];

class NandFlash : public Device {
public:
	static constexpr u32 kWindowSize = 0x1000;
	static constexpr u8 kLatchCle = 0x04;
	static constexpr u8 kLatchAle = 0x02;

	// ready_line: the level of the ready/busy output (high: ready).
	NandFlash(SimContext &ctx, const NandConfig &config, std::function<void(bool)> ready_line);
	~NandFlash() override;
	NandFlash(const NandFlash &) = delete;
	NandFlash &operator=(const NandFlash &) = delete;

	// Checks the faults against the chip and maps the image file (created
	// erased when missing, refused with a wrong size; without one the
	// cells are memory); a new image gets its factory marks.
	// The run holds a lock on the image until it ends: a second run on
	// it is refused (in_use() then).
	bool start(std::string *error);
	bool in_use() const { return in_use_; }

	const char *name() const override { return "nand"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// The latch's outputs (Latch::on_change).
	void set_lines(u8 latch);
	bool ready() const { return !busy_; }

	struct Stats {
		u64 reads = 0, programs = 0, erases = 0;
	};
	const Stats &stats() const { return stats_; }
	// "nand reads=R programs=P erases=E"
	std::string stats_line() const;

	const NandGeometry &geometry() const { return geo_; }
	// A page's cells (data, then spare), as the array holds them.
	const u8 *page_cells(u32 page) const;

private:
	enum class Mode { Idle, ReadId, Status, DataOut, DataIn };

	void command(u8 cmd);
	void address(u8 byte);
	u8 data_out();
	void data_in(u8 byte);

	u8 *writable_page(u32 page);
	u8 *writable_block(u32 block);
	void load_page(u32 page);
	void program();
	void erase();
	// The chip's ready line goes low for us microseconds (0: stays high).
	void go_busy(u64 us);
	// A program or erase: its number among them, and the faults it meets.
	// True when it may go ahead.
	bool start_operation(bool is_program, u32 unit);
	void power_cut(u64 op, bool is_program, u32 unit);
	u32 random();

	SimContext &ctx_;
	NandConfig config_;
	const NandGeometry &geo_;
	std::function<void(bool)> ready_line_;

	// The cells: a mapped image, or blocks in memory made on first write.
	u8 *map_ = nullptr;
	size_t map_size_ = 0;
	int fd_ = -1;		// the image, open (and locked) for the run
	bool in_use_ = false;	// start() found the image locked by another process
	std::vector<std::unique_ptr<u8[]>> blocks_;
	std::vector<u8> erased_page_;

	bool cle_ = false, ale_ = false;
	Mode mode_ = Mode::Idle;
	u8 cmd_ = 0;
	u32 addr_needed_ = 0;
	std::vector<u8> addr_;
	u32 pointer_ = 0;		// small pages: column base of the last READ pointer command
	std::vector<u8> reg_;	// the page register
	u32 column_ = 0;
	u32 row_ = 0;			// page of the pending program, erase or read
	u32 id_index_ = 0;
	bool failed_ = false;	// status bit 0x01
	bool busy_ = false;
	bool stuck_ = false;	// --nand-busy: never ready again
	EventId busy_event_ = 0;
	u64 ops_ = 0;			// programs and erases of the run
	u32 random_state_;
	Stats stats_;
};

}  // namespace sim
