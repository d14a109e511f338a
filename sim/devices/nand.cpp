/*
 * Models a NAND flash chip behind a byte-wide port: CLE and ALE, set through set_lines(), decide
 * whether a stored byte is a command, an address or data. Commands choose a mode and how many
 * address bytes to gather; the last address byte or a confirm command then moves a page between
 * the cells and the page register reg_, or erases a block. Cells live in a mapped image file or in
 * blocks allocated on first write. Programs and erases pass through start_operation(), where the
 * configured faults strike. start() has to succeed before the chip is used.
 */
#include "nand.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../file_lock.h"
#include "option_number.h"

namespace sim {

// The last two numbers are the row address cycles and the offset of the bad-block mark in the
// spare area. The small chip has 32 * 4096 = 131072 pages, 17 bits of row, hence three cycles; the
// large one has 65536, which two cycles cover exactly.
const NandGeometry kNandSmallPage = {"small", {0xEC, 0x76, 0x5A, 0x3F}, 512, 16, 32, 4096, false, 3, 5};
const NandGeometry kNandLargePage = {"large", {0xEC, 0xF1, 0x00, 0x15}, 2048, 64, 64, 1024, true, 2, 0};

const char kNandUsage[] =
	"  --nand FILE            the NAND flash's cells (created erased when missing)\n"
	"  --nand-chip small|large  EC 76 64 MiB small pages (default), or EC F1 128 MiB\n"
	"  --nand-bad B,...       factory bad-block marks of a new image\n"
	"  --nand-worn B,...      programs and erases of these blocks fail\n"
	"  --nand-flip P:BYTE:BIT flip a bit of page P in every read (repeatable)\n"
	"  --nand-flip-rate N     flip a random data bit in 1 of N page reads\n"
	"  --nand-seed S          seed of the NAND's random faults (default 1)\n"
	"  --nand-fail program:K|erase:K  the K-th program or erase fails (repeatable)\n"
	"  --nand-busy K          the K-th program or erase never ends\n"
	"  --nand-cut K[:torn|:prefix|:before]  power fails during the K-th program\n"
	"                         or erase (exit status 7)\n"
	"  --nand-timing          reads, programs and erases take the chip's times\n";

namespace {

// The chip's times, in microseconds.
constexpr u64 kReadUs = 12, kLargeReadUs = 25, kProgramUs = 200, kEraseUs = 2000, kResetUs = 5;

constexpr u8 kStatusFail = 0x01, kStatusReady = 0x40, kStatusNotProtected = 0x80;

// Appends to *out as it goes, so numbers ahead of a bad item stay there on failure.
bool parse_list(const std::string &s, std::vector<u32> *out)
{
	size_t i = 0;
	// The <= lets a trailing comma hand one more, empty item to the number parser: for "3," the
	// second pass starts at i = 2, the size. Without a comma left, j + 1 is past the size and the
	// loop ends.
	while (i <= s.size()) {
		size_t j = s.find(',', i);
		if (j == std::string::npos)
			j = s.size();
		u64 v;
		if (!parse_option_number(s.substr(i, j - i), &v) || v > 0xFFFFFFFFu)
			return false;
		out->push_back(static_cast<u32>(v));
		i = j + 1;
	}
	return true;
}

}  // namespace

// A false return has two meanings, told apart by *error: empty when the name is not a NAND option,
// filled when its value is bad. List options append, so repeating them accumulates.
bool parse_nand_option(const std::string &name, const std::string &value, NandConfig *c, std::string *error)
{
	u64 n;
	auto bad = [&](const char *what) {
		*error = "bad " + name + " " + value + " (" + what + ")";
		return false;
	};
	error->clear();
	if (name == "--nand") {
		c->image = value;
	} else if (name == "--nand-chip") {
		if (value == "small")
			c->large = false;
		else if (value == "large")
			c->large = true;
		else
			return bad("small or large");
	} else if (name == "--nand-bad") {
		if (!parse_list(value, &c->bad))
			return bad("block numbers");
	} else if (name == "--nand-worn") {
		if (!parse_list(value, &c->worn))
			return bad("block numbers");
	} else if (name == "--nand-flip") {
		// Searching from both ends finds the two separators: "7:100:3" is page 7, byte 100, bit 3.
		// With a single colon both searches meet, and a == b rejects it. Ranges against the chip
		// wait for start(), since --nand-chip may come later.
		size_t a = value.find(':'), b = value.rfind(':');
		u64 page, byte, bit;
		if (a == std::string::npos || a == b || !parse_option_number(value.substr(0, a), &page) ||
		    !parse_option_number(value.substr(a + 1, b - a - 1), &byte) ||
		    !parse_option_number(value.substr(b + 1), &bit) ||
		    bit > 7 || page > 0xFFFFFFFFu || byte > 0xFFFFFFFFu)
			return bad("PAGE:BYTE:BIT");
		c->flips.push_back({static_cast<u32>(page), static_cast<u32>(byte), static_cast<u8>(bit)});
	} else if (name == "--nand-flip-rate") {
		if (!parse_option_number(value, &n) || n == 0 || n > 0xFFFFFFFFu)
			return bad("1 in N reads, N > 0");
		c->flip_rate = static_cast<u32>(n);
	} else if (name == "--nand-seed") {
		if (!parse_option_number(value, &n))
			return bad("a number");
		c->seed = n;
	} else if (name == "--nand-fail") {
		size_t colon = value.find(':');
		std::string kind = value.substr(0, colon);
		if (colon == std::string::npos || !parse_option_number(value.substr(colon + 1), &n) || n == 0 ||
		    (kind != "program" && kind != "erase"))
			return bad("program:K or erase:K, K from 1");
		(kind == "program" ? c->fail_programs : c->fail_erases).push_back(n);
	} else if (name == "--nand-busy") {
		if (!parse_option_number(value, &n) || n == 0)
			return bad("K from 1");
		c->busy_at = n;
	} else if (name == "--nand-cut") {
		size_t colon = value.find(':');
		// Without a suffix the cut is torn, so "12" and "12:torn" are the same.
		std::string mode = colon == std::string::npos ? "torn" : value.substr(colon + 1);
		if (!parse_option_number(value.substr(0, colon), &n) || n == 0)
			return bad("K[:torn|:prefix|:before], K from 1");
		if (mode == "torn")
			c->cut_mode = NandCutMode::Torn;
		else if (mode == "prefix")
			c->cut_mode = NandCutMode::Prefix;
		else if (mode == "before")
			c->cut_mode = NandCutMode::Before;
		else
			return bad("K[:torn|:prefix|:before]");
		c->cut_at = n;
	} else {
		return false;
	}
	return true;
}

NandFlash::NandFlash(SimContext &ctx, const NandConfig &config, std::function<void(bool)> ready_line)
	: ctx_(ctx), config_(config), geo_(config.geometry()), ready_line_(std::move(ready_line)),
	  blocks_(geo_.blocks), erased_page_(geo_.page_bytes(), 0xFF), reg_(geo_.page_bytes(), 0xFF)
{
	// The generator's 32-bit state must not be zero, or random() would return zero forever. Both
	// halves of the seed are folded in; seed 0x100000001 folds to a low word of 0 and so takes the
	// constant instead.
	u64 s = config.seed ^ (config.seed >> 32);
	random_state_ = static_cast<u32>(s) ? static_cast<u32>(s) : 0x9E3779B9u;
	if (ready_line_)
		ready_line_(true);
}

NandFlash::~NandFlash()
{
	if (map_)
		munmap(map_, map_size_);
	if (fd_ >= 0)
		close(fd_);
}

// On failure *error says why, and what was opened by then is left to the destructor once fd_ or
// map_ holds it.
bool NandFlash::start(std::string *error)
{
	auto out_of_range = [&](const char *what, u64 v) {
		*error = std::string("--") + what + " " + std::to_string(v) + " is beyond the " + geo_.name +
			 " chip";
		return false;
	};
	// These checks come before the image is touched, so a bad option creates no file. Later code
	// relies on them: load_page() indexes reg_ with a flip's byte unchecked.
	for (u32 b : config_.bad)
		if (b >= geo_.blocks)
			return out_of_range("nand-bad", b);
	for (u32 b : config_.worn)
		if (b >= geo_.blocks)
			return out_of_range("nand-worn", b);
	for (const NandFlip &f : config_.flips) {
		if (f.page >= geo_.pages())
			return out_of_range("nand-flip page", f.page);
		if (f.byte >= geo_.page_bytes())
			return out_of_range("nand-flip byte", f.byte);
	}

	bool fresh = true;
	if (!config_.image.empty()) {
		const std::string &path = config_.image;
		u64 want = geo_.image_bytes();
		// An image that exists is opened as it is; a missing one is made
		// (by one run alone: a second that loses the race opens it).
		int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
		fresh = false;
		if (fd < 0 && errno == ENOENT) {
			fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			if (fd < 0 && errno == EEXIST)
				fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
			else
				fresh = fd >= 0;
		}
		if (fd < 0) {
			*error = "nand image " + path + ": " + strerror(errno);
			return false;
		}
		// The run holds the image until it ends: another run's writes
		// would mix with its own.
		if (!lock_file(fd, true, "nand image", path, error)) {
			in_use_ = true;
			close(fd);
			return false;
		}
		// From here the destructor closes the descriptor, so the error returns below must not.
		fd_ = fd;
		struct stat st {};
		if (fresh) {
			if (ftruncate(fd, static_cast<off_t>(want)) != 0) {
				*error = "nand image " + path + ": " + strerror(errno);
				// Removes the file just created, as the next run would otherwise take it for an
				// existing image and refuse its size.
				unlink(path.c_str());
				return false;
			}
		} else if (fstat(fd, &st) != 0 || static_cast<u64>(st.st_size) != want) {
			*error = "nand image " + path + ": " + std::to_string(st.st_size) + " bytes, the " + geo_.name +
				 " chip needs " + std::to_string(want);
			return false;
		}
		// The shared mapping makes each store to the cells a change of the image file itself,
		// which is how contents outlast the run.
		void *p = mmap(nullptr, static_cast<size_t>(want), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (p == MAP_FAILED) {
			*error = "nand image " + path + ": " + strerror(errno);
			return false;
		}
		map_ = static_cast<u8 *>(p);
		map_size_ = static_cast<size_t>(want);
		// ftruncate() extends the file with zeros, which would read as fully programmed cells;
		// erased flash is all ones.
		if (fresh)
			memset(map_, 0xFF, map_size_);
	}
	if (!fresh && !config_.bad.empty())
		ctx_.log("--nand-bad ignored: the image " + config_.image + " exists");
	if (fresh) {
		// The factory marks the first two pages of a bad block.
		for (u32 b : config_.bad) {
			for (u32 p = 0; p < 2; p++)
				writable_page(b * geo_.pages_per_block + p)[geo_.page_size + geo_.marker] = 0x00;
		}
	}
	return true;
}

std::string NandFlash::stats_line() const
{
	return "nand reads=" + std::to_string(stats_.reads) + " programs=" + std::to_string(stats_.programs) +
	       " erases=" + std::to_string(stats_.erases);
}

// Reading a block that was never written yields the shared erased page and allocates nothing. The
// result is for reading only; changes go through writable_page().
const u8 *NandFlash::page_cells(u32 page) const
{
	if (map_)
		return map_ + static_cast<u64>(page) * geo_.page_bytes();
	const std::unique_ptr<u8[]> &block = blocks_[page / geo_.pages_per_block];
	if (!block)
		return erased_page_.data();
	return block.get() + static_cast<u64>(page % geo_.pages_per_block) * geo_.page_bytes();
}

// Without an image a block gets its memory here, filled with 0xFF so that its other pages still
// read as erased.
u8 *NandFlash::writable_block(u32 block)
{
	u64 bytes = static_cast<u64>(geo_.pages_per_block) * geo_.page_bytes();
	if (map_)
		return map_ + block * bytes;
	std::unique_ptr<u8[]> &cells = blocks_[block];
	if (!cells) {
		cells = std::make_unique<u8[]>(bytes);
		memset(cells.get(), 0xFF, bytes);
	}
	return cells.get();
}

u8 *NandFlash::writable_page(u32 page)
{
	return writable_block(page / geo_.pages_per_block) +
	       static_cast<u64>(page % geo_.pages_per_block) * geo_.page_bytes();
}

// A xorshift step: the same seed and the same sequence of calls repeat the same faults. An added
// or dropped call shifts all the later ones.
u32 NandFlash::random()
{
	u32 x = random_state_;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	random_state_ = x;
	return x;
}

void NandFlash::set_lines(u8 latch)
{
	cle_ = latch & kLatchCle;
	ale_ = latch & kLatchAle;
}

u32 NandFlash::read(u32 offset, unsigned)
{
	if (offset != 0)
		return 0xFF;
	return data_out();
}

// Only offset 0 is wired to the chip. A byte stored with both CLE and ALE high is dropped.
void NandFlash::write(u32 offset, u32 value, unsigned)
{
	if (offset != 0)
		return;
	u8 byte = static_cast<u8>(value);
	if (cle_ && !ale_)
		command(byte);
	else if (ale_ && !cle_)
		address(byte);
	else if (!cle_ && !ale_)
		data_in(byte);
}

// Cell and register changes are made at once by the callers; only the ready state is delayed.
// Without --nand-timing this returns directly, and the chip is ready again before the next access.
void NandFlash::go_busy(u64 us)
{
	if (!config_.timing || !us)
		return;
	if (busy_event_)
		ctx_.cancel(busy_event_);
	busy_ = true;
	if (ready_line_)
		ready_line_(false);
	busy_event_ = ctx_.schedule(ctx_.now() + us * config_.units_per_us, [this] {
		busy_event_ = 0;
		busy_ = false;
		if (ready_line_)
			ready_line_(true);
	});
}

void NandFlash::command(u8 cmd)
{
	// A busy chip takes only READ STATUS, and RESET unless it is stuck.
	if (busy_ && cmd != 0x70 && (cmd != 0xFF || stuck_))
		return;
	switch (cmd) {
	case 0xFF:
		// Ends the operation in progress early. Its event must be cancelled, or it would later end
		// the reset's own busy time started below.
		if (busy_event_) {
			ctx_.cancel(busy_event_);
			busy_event_ = 0;
			busy_ = false;
			if (ready_line_)
				ready_line_(true);
		}
		mode_ = Mode::Idle;
		pointer_ = 0;
		failed_ = false;
		addr_needed_ = 0;
		go_busy(kResetUs);
		break;
	case 0x70:
		mode_ = Mode::Status;
		break;
	case 0x90:
		cmd_ = cmd;
		addr_.clear();
		addr_needed_ = 1;
		mode_ = Mode::Idle;
		break;
	case 0x00:
	case 0x01:
	case 0x50:
		if (!geo_.large) {
			// Selects the area that the column address counts from: first half, second half at
			// 256, or spare at 512. 0x80 leaves the pointer alone, so 0x50 before it programs the
			// spare area.
			pointer_ = cmd == 0x00 ? 0 : cmd == 0x01 ? 256 : geo_.page_size;
			cmd_ = cmd;
			addr_.clear();
			addr_needed_ = 1 + geo_.row_cycles;
			mode_ = Mode::Idle;
		} else if (cmd == 0x00) {
			cmd_ = cmd;
			addr_.clear();
			addr_needed_ = 2 + geo_.row_cycles;
			mode_ = Mode::Idle;
		}
		break;
	case 0x30:
		// All four address bytes must have arrived since 0x00; a change of column through 0x05
		// replaces cmd_ and thus blocks this confirm.
		if (geo_.large && cmd_ == 0x00 && !addr_needed_ && addr_.size() == 2 + geo_.row_cycles) {
			column_ = addr_[0] | addr_[1] << 8;
			u32 row = 0;
			for (u32 i = 0; i < geo_.row_cycles; i++)
				row |= static_cast<u32>(addr_[2 + i]) << (8 * i);
			load_page(row % geo_.pages());
		}
		break;
	case 0x05:
		if (geo_.large) {
			cmd_ = cmd;
			addr_.clear();
			addr_needed_ = 2;
		}
		break;
	case 0xE0:
		if (geo_.large && cmd_ == 0x05 && !addr_needed_ && addr_.size() == 2) {
			column_ = addr_[0] | addr_[1] << 8;
			mode_ = Mode::DataOut;
		}
		break;
	case 0x80:
		cmd_ = cmd;
		addr_.clear();
		addr_needed_ = (geo_.large ? 2 : 1) + geo_.row_cycles;
		mode_ = Mode::Idle;
		break;
	case 0x85:
		// Only the column moves: the mode stays DataIn and reg_ keeps the bytes loaded so far, so
		// one program can fill separate parts of a page.
		if (geo_.large && mode_ == Mode::DataIn) {
			cmd_ = cmd;
			addr_.clear();
			addr_needed_ = 2;
		}
		break;
	case 0x10:
		if (mode_ == Mode::DataIn)
			program();
		mode_ = Mode::Idle;
		break;
	case 0x60:
		cmd_ = cmd;
		addr_.clear();
		addr_needed_ = geo_.row_cycles;
		mode_ = Mode::Idle;
		break;
	case 0xD0:
		// Erases only after 0x60 and its full row address. Clearing cmd_ afterwards keeps a
		// repeated 0xD0 from erasing again.
		if (cmd_ == 0x60 && !addr_needed_ && addr_.size() == geo_.row_cycles)
			erase();
		cmd_ = 0;
		mode_ = Mode::Idle;
		break;
	default:
		cmd_ = 0;
		mode_ = Mode::Idle;
		break;
	}
}

// Collects the bytes the current command asked for and acts on the last one. Surplus bytes, and
// bytes sent while busy, are ignored.
void NandFlash::address(u8 byte)
{
	if (busy_ || !addr_needed_)
		return;
	addr_.push_back(byte);
	if (--addr_needed_)
		return;
	u32 col_cycles = (cmd_ == 0x05 || cmd_ == 0x85) ? 2 : geo_.large ? 2 : 1;
	if (cmd_ == 0x90) {
		id_index_ = 0;
		mode_ = Mode::ReadId;
		return;
	}
	if (cmd_ == 0x60) {
		row_ = 0;
		for (u32 i = 0; i < geo_.row_cycles; i++)
			row_ |= static_cast<u32>(addr_[i]) << (8 * i);
		row_ %= geo_.pages();
		return;
	}
	u32 col = addr_[0] | (col_cycles == 2 ? addr_[1] << 8 : 0);
	if (cmd_ == 0x85) {
		column_ = col;
		return;
	}
	if (cmd_ == 0x05)
		return;  // the column moves at 0xE0
	// Row bytes come low byte first after the column. On the small chip 0x10, 0x45, 0x01, 0x00
	// give column 0x10 and row 0x145, page 325. Rows beyond the chip wrap.
	u32 row = 0;
	for (u32 i = 0; i < geo_.row_cycles && col_cycles + i < addr_.size(); i++)
		row |= static_cast<u32>(addr_[col_cycles + i]) << (8 * i);
	row %= geo_.pages();
	if (cmd_ == 0x80) {
		row_ = row;
		column_ = geo_.large ? col : pointer_ + col;
		// Bytes the host does not load stay 0xFF, which leaves their cells unchanged in program().
		std::fill(reg_.begin(), reg_.end(), 0xFF);
		mode_ = Mode::DataIn;
		// The second-half pointer lasts for one operation.
		if (pointer_ == 256)
			pointer_ = 0;
		return;
	}
	if (!geo_.large) {
		column_ = pointer_ + col;
		if (pointer_ == 256)
			pointer_ = 0;
		load_page(row);
	}
	// Large pages read at 0x30.
}

// Flips change the register copy, never the cells, so a random flip may be gone at the next read
// while a configured one returns each time.
void NandFlash::load_page(u32 page)
{
	row_ = page;
	const u8 *cells = page_cells(page);
	std::copy(cells, cells + geo_.page_bytes(), reg_.begin());
	for (const NandFlip &f : config_.flips)
		if (f.page == page)
			reg_[f.byte] ^= static_cast<u8>(1u << f.bit);
	if (config_.flip_rate && random() % config_.flip_rate == 0) {
		// The second draw picks both place and bit: the remainder selects a byte of the data area,
		// never the spare, and bits 24-26 select the bit.
		u32 r = random();
		reg_[r % geo_.page_size] ^= static_cast<u8>(1u << ((r >> 24) & 7));
	}
	stats_.reads++;
	mode_ = Mode::DataOut;
	go_busy(geo_.large ? kLargeReadUs : kReadUs);
}

u8 NandFlash::data_out()
{
	switch (mode_) {
	case Mode::Status:
		// Reads 0x80 while busy, 0xC0 when ready and 0xC1 when ready after a failed program or
		// erase. Reading does not use it up, so polling works.
		return static_cast<u8>((busy_ ? 0 : kStatusReady) | kStatusNotProtected | (failed_ ? kStatusFail : 0));
	case Mode::ReadId:
		return geo_.id[id_index_++ % 4];
	case Mode::DataOut:
		// A read while busy does not advance the column, so no byte of the page is lost. Past the
		// page's end the chip gives 0xFF and does not go on to the next page.
		if (busy_ || column_ >= reg_.size())
			return 0xFF;
		return reg_[column_++];
	default:
		return 0xFF;
	}
}

void NandFlash::data_in(u8 byte)
{
	if (mode_ == Mode::DataIn && !busy_ && column_ < reg_.size())
		reg_[column_++] = byte;
}

// Returns true only if the caller is to change the cells. Cut and busy positions count programs
// and erases together, failures count each kind alone: after program, erase, program, ops_ is 3
// but the program count is 2. Counting starts at 1.
bool NandFlash::start_operation(bool is_program, u32 unit)
{
	u64 op = ++ops_;
	u64 nth = is_program ? ++stats_.programs : ++stats_.erases;
	if (config_.cut_at == op) {
		power_cut(op, is_program, unit);
		return false;
	}
	if (config_.busy_at == op) {
		// No event is scheduled, so nothing ends this state: command() then answers only READ
		// STATUS and refuses even RESET.
		busy_ = stuck_ = true;
		if (busy_event_)
			ctx_.cancel(busy_event_);
		busy_event_ = 0;
		if (ready_line_)
			ready_line_(false);
		return false;
	}
	const std::vector<u64> &fails = is_program ? config_.fail_programs : config_.fail_erases;
	u32 block = is_program ? unit / geo_.pages_per_block : unit;
	bool fail = std::find(fails.begin(), fails.end(), nth) != fails.end() ||
		    std::find(config_.worn.begin(), config_.worn.end(), block) != config_.worn.end();
	// Set by each operation that gets here, so a later success clears an earlier failure. A failed
	// operation leaves the cells as they were.
	failed_ = fail;
	return !fail;
}

// Leaves the cells as an interrupted operation might; in Before mode they are untouched. A prefix
// is always shorter than the whole page or block, and may be empty.
void NandFlash::power_cut(u64 op, bool is_program, u32 unit)
{
	if (is_program) {
		u8 *cells = writable_page(unit);
		u32 n = geo_.page_bytes();
		if (config_.cut_mode == NandCutMode::Prefix) {
			u32 prefix = random() % n;
			for (u32 i = 0; i < prefix; i++)
				cells[i] &= reg_[i];
		} else if (config_.cut_mode == NandCutMode::Torn) {
			// Each bit the program would clear is cleared or not.
			for (u32 i = 0; i < n; i++)
				cells[i] &= static_cast<u8>(reg_[i] | random());
		}
	} else {
		u8 *cells = writable_block(unit);
		u32 page_bytes = geo_.page_bytes();
		if (config_.cut_mode == NandCutMode::Prefix) {
			u32 pages = random() % geo_.pages_per_block;
			memset(cells, 0xFF, static_cast<size_t>(pages) * page_bytes);
		} else if (config_.cut_mode == NandCutMode::Torn) {
			// Each bit of the block is erased or not.
			for (u64 i = 0; i < static_cast<u64>(geo_.pages_per_block) * page_bytes; i++)
				cells[i] |= static_cast<u8>(random());
		}
	}
	busy_ = stuck_ = true;
	ctx_.log("power cut at nand op " + std::to_string(op) + (is_program ? " (program page " : " (erase block ") +
		 std::to_string(unit) + ")");
	ctx_.stop(ExitReason::PowerCut);
}

void NandFlash::program()
{
	if (!start_operation(true, row_))
		return;
	u8 *cells = writable_page(row_);
	// Programming can only clear bits: 0x0F over a cell byte of 0xF0 leaves 0x00. Getting ones
	// back takes an erase.
	for (u32 i = 0; i < geo_.page_bytes(); i++)
		cells[i] &= reg_[i];
	go_busy(kProgramUs);
}

void NandFlash::erase()
{
	// The page bits of the row are dropped: on the small chip row 69 erases block 2, pages 64 to
	// 95.
	u32 block = row_ / geo_.pages_per_block;
	if (!start_operation(false, block))
		return;
	memset(writable_block(block), 0xFF, static_cast<size_t>(geo_.pages_per_block) * geo_.page_bytes());
	go_busy(kEraseUs);
}

}  // namespace sim
