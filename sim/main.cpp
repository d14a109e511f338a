// quarn-sim: the RB532 emulator and its boot loader.
//
//   quarn-sim [options] IMAGE [-- WORD...]
//
// The serial line goes to stdout unless told otherwise; emulator messages,
// state dumps and the final "quarn-sim: end=..." line go to stderr. The
// exit status is the ExitReason's value.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "gdb_stub.h"
#include "guest_layout.h"
#include "kernel_log.h"
#include "loader.h"
#include "machine.h"
#include "machine_impl.h"
#include "serial.h"

using namespace sim;

namespace {

const char kUsage[] =
	"usage: quarn-sim [options] IMAGE [-- WORD...]\n"
	"  --board rb532|rb532a   board variant (default rb532)\n"
	"  --ram MIB              RAM size (default 32)\n"
	"  --initrd FILE          initial RAM disk (rd_start=/rd_size= words)\n"
	"  --pci FILE             functions and bridges on the PCI bus\n"
	"  --gpio PIN=LEVEL[@T]   drive GPIO input PIN (0-31) to LEVEL (0, 1), at board\n"
	"                         time T (instruction-time units, k, M, G; default 0);\n"
	"                         repeatable\n"
	"  --append TEXT          more kernel words (repeatable)\n"
	"  --bare                 pass only the user's words\n"
	"  --raw ADDR             IMAGE is a raw binary loaded at ADDR\n"
	"  --fill BYTE            preset RAM\n"
	"  --budget N             end after N instruction-time units (k, M, G)\n"
	"  --timeout SECONDS      host wall-clock limit\n"
	"  --serial stdio|file:PATH|tcp:PORT|none\n"
	"  --input FILE|-         bytes for the serial receiver (-: standard input; a\n"
	"                         pipe or fifo is read as it comes); once they have\n"
	"                         ended and the console waits to read again, the run\n"
	"                         ends (status 0, end=input-end)\n"
	"  --pace wall|skip       the board's time follows the wall clock, or idle\n"
	"                         time is skipped (default: wall on a terminal)\n"
	"  --on-reset restart|end the board's reset starts it again (NAND, wires and\n"
	"                         serial line kept) or ends the run with status 0\n"
	"                         (default: restart on a terminal)\n"
	"  --expect TEXT          the serial output must contain TEXT (repeatable)\n"
	"  --gdb PORT             gdb stub on 127.0.0.1:PORT, wait for gdb\n"
	"  --state                print the CPU and UART state at the end\n"
	"  --peek SYMBOL[:WORDS]  print words at an ELF symbol at the end\n"
	"  --quiet                no emulator messages but the final line\n"
	"  --interp               the interpreter alone, no translated code\n"
	"  --icount               RDHWR $30 reads the instruction counter (README.md)\n"
	"On a terminal: Ctrl-A x leaves the emulator, Ctrl-A h lists the keys.\n"
	"The NAND flash (a run ends with \"quarn-sim: nand reads=R programs=P erases=E\"):\n";

// The board's final loop: the hook that halt and power-off end in,
// quarn::rb532_machine_halt, by its link name.
const char kFinalLoop[] = "_ZN5quarn18rb532_machine_haltEv";
// Where a kernel panic ends, quarn::panic_final_loop: a spin there ends
// the run with the panic's status.
const char kPanicLoop[] = "_ZN5quarn16panic_final_loopEv";

struct Peek {
	std::string symbol;
	unsigned words = 0;  // 0: one word, printed without an index
};

struct GpioDrive {
	int pin;
	bool level;
	u64 at;
};

struct Options {
	bool rb532a = false;
	u32 ram_mib = 32;
	std::string initrd;
	std::string pci;
	std::vector<GpioDrive> gpio;
	std::vector<std::string> append;
	std::vector<std::string> after_dashes;
	bool bare = false;
	bool raw = false;
	u32 raw_addr = kDefaultLoadAddr;
	int fill = -1;
	u64 budget = 0;
	double timeout = 0;
	std::string serial = "stdio";
	std::string input;
	int pace = -1;  // 1 wall, 0 skip, -1 by the terminal
	int on_reset = -1;  // 1 restart, 0 end, -1 by the terminal
	std::vector<std::string> expect;
	int gdb_port = 0;
	bool state = false;
	std::vector<Peek> peeks;
	bool quiet = false;
	bool interp = false;
	bool icount = false;
	NandConfig nand;
	WireOptions wires;
	std::string image;
};

[[noreturn]] void end_early(const std::string &message, bool usage = false)
{
	fprintf(stderr, "quarn-sim: %s\n", message.c_str());
	if (usage) {
		fputs(kUsage, stderr);
		fputs(kNandUsage, stderr);
		fputs(kWireUsage, stderr);
	}
	fprintf(stderr, "quarn-sim: end=error instructions=0 time=0\n");
	exit(static_cast<int>(ExitReason::Error));
}

bool parse_u64(const std::string &s, u64 *out, bool suffixes)
{
	if (s.empty())
		return false;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s.c_str(), &end, 0);
	if (errno || end == s.c_str() || s[0] == '-')
		return false;
	u64 mul = 1;
	if (suffixes && *end) {
		switch (*end) {
		case 'k': case 'K': mul = 1000ull; break;
		case 'M': mul = 1000000ull; break;
		case 'G': mul = 1000000000ull; break;
		default: return false;
		}
		end++;
	}
	if (*end)
		return false;
	*out = v * mul;
	return true;
}

void split_words(const std::string &text, std::vector<std::string> *out)
{
	size_t i = 0;
	while (i < text.size()) {
		while (i < text.size() && text[i] == ' ')
			i++;
		size_t j = text.find(' ', i);
		if (j == std::string::npos)
			j = text.size();
		if (j > i)
			out->push_back(text.substr(i, j - i));
		i = j;
	}
}

Options parse(int argc, char **argv)
{
	Options o;
	auto value = [&](int &i) -> std::string {
		if (i + 1 >= argc)
			end_early(std::string("missing value for ") + argv[i], true);
		return argv[++i];
	};
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		u64 n;
		if (a == "--") {
			for (int j = i + 1; j < argc; j++)
				o.after_dashes.push_back(argv[j]);
			break;
		} else if (a == "--board") {
			std::string v = value(i);
			if (v == "rb532")
				o.rb532a = false;
			else if (v == "rb532a")
				o.rb532a = true;
			else
				end_early("bad --board " + v + " (rb532 or rb532a)");
		} else if (a == "--ram") {
			if (!parse_u64(value(i), &n, false) || n == 0 || n > 256)
				end_early("bad --ram (MiB, 1 to 256)");
			o.ram_mib = static_cast<u32>(n);
		} else if (a == "--initrd") {
			o.initrd = value(i);
		} else if (a == "--pci") {
			o.pci = value(i);
		} else if (a == "--append") {
			split_words(value(i), &o.append);
		} else if (a == "--bare") {
			o.bare = true;
		} else if (a == "--raw") {
			if (!parse_u64(value(i), &n, false) || n > 0xFFFFFFFFull)
				end_early("bad --raw address");
			o.raw = true;
			o.raw_addr = static_cast<u32>(n);
		} else if (a == "--fill") {
			if (!parse_u64(value(i), &n, false) || n > 255)
				end_early("bad --fill byte");
			o.fill = static_cast<int>(n);
		} else if (a == "--budget") {
			if (!parse_u64(value(i), &n, true))
				end_early("bad --budget");
			o.budget = n;
		} else if (a == "--timeout") {
			std::string v = value(i);
			char *end;
			o.timeout = strtod(v.c_str(), &end);
			if (*end || end == v.c_str() || o.timeout < 0)
				end_early("bad --timeout");
		} else if (a == "--serial") {
			o.serial = value(i);
		} else if (a == "--input") {
			o.input = value(i);
		} else if (a == "--pace") {
			std::string v = value(i);
			if (v == "wall")
				o.pace = 1;
			else if (v == "skip")
				o.pace = 0;
			else
				end_early("bad --pace " + v + " (wall or skip)");
		} else if (a == "--on-reset") {
			std::string v = value(i);
			if (v == "restart")
				o.on_reset = 1;
			else if (v == "end")
				o.on_reset = 0;
			else
				end_early("bad --on-reset " + v + " (restart or end)");
		} else if (a == "--expect") {
			o.expect.push_back(value(i));
		} else if (a == "--gdb") {
			if (!parse_u64(value(i), &n, false) || n == 0 || n > 65535)
				end_early("bad --gdb port");
			o.gdb_port = static_cast<int>(n);
		} else if (a == "--gpio") {
			std::string v = value(i);
			size_t eq = v.find('='), at = v.find('@');
			u64 pin = 0, level = 0, when = 0;
			if (eq == std::string::npos || !parse_u64(v.substr(0, eq), &pin, false) || pin > 31 ||
			    !parse_u64(v.substr(eq + 1, at == std::string::npos ? std::string::npos : at - eq - 1), &level,
				       false) ||
			    level > 1 || (at != std::string::npos && !parse_u64(v.substr(at + 1), &when, true)))
				end_early("bad --gpio " + v + " (PIN=LEVEL[@TIME])");
			o.gpio.push_back({static_cast<int>(pin), level == 1, when});
		} else if (a == "--state") {
			o.state = true;
		} else if (a == "--peek") {
			std::string v = value(i);
			Peek p;
			// The count follows the last single colon: C++ names keep
			// their "::".
			size_t colon = v.rfind(':');
			if (colon != std::string::npos && (colon == 0 || v[colon - 1] == ':'))
				colon = std::string::npos;
			p.symbol = v.substr(0, colon);
			if (colon != std::string::npos) {
				if (!parse_u64(v.substr(colon + 1), &n, false) || n == 0 || n > 4096)
					end_early("bad --peek " + v);
				p.words = static_cast<unsigned>(n);
			}
			if (p.symbol.empty())
				end_early("bad --peek " + v);
			o.peeks.push_back(p);
		} else if (a == "--quiet") {
			o.quiet = true;
		} else if (a == "--interp") {
			o.interp = true;
		} else if (a == "--icount") {
			o.icount = true;
		} else if (a == "--nand-timing") {
			o.nand.timing = true;
		} else if (a.rfind("--nand", 0) == 0) {
			std::string error;
			if (!parse_nand_option(a, value(i), &o.nand, &error))
				end_early(error.empty() ? "unknown option " + a : error, error.empty());
		} else if (a == "--korina" || a == "--rhine0" || a == "--rhine1" || a == "--rhine-rev" || a == "--rhine-preset" || a == "--capture" || a == "--wire-fault" || a == "--wire-seed") {
			std::string error;
			if (!parse_wire_option(a, value(i), &o.wires, &error))
				end_early(error);
		} else if (a == "-h" || a == "--help") {
			fputs(kUsage, stdout);
			fputs(kNandUsage, stdout);
			fputs(kWireUsage, stdout);
			exit(0);
		} else if (a.size() > 1 && a[0] == '-') {
			end_early("unknown option " + a, true);
		} else if (o.image.empty()) {
			o.image = a;
		} else {
			end_early("more than one image: " + o.image + " and " + a, true);
		}
	}
	if (o.image.empty())
		end_early("no image given", true);
	return o;
}

// QUARN_SIM_SLOTS=N:DIR (make bench sets it, bench/record): at most N
// emulators that name DIR run at once. Each holds one of the lock files
// DIR/slot.0 ... slot.N-1 for its whole run (the system lets it go when
// the process ends), and waits for a free one before the run begins:
// before its RAM, its images and its wall-clock limit. While it waits its
// process is named "quarn-slotwait", not "quarn-sim"; waiters queue on
// DIR/queue, so that one alone looks at the slots.
void take_run_slot()
{
	const char *v = getenv("QUARN_SIM_SLOTS");
	if (!v || !*v)
		return;
	std::string setting = v;
	size_t colon = setting.find(':');
	u64 n = 0;
	if (colon == std::string::npos || colon + 1 == setting.size() || !parse_u64(setting.substr(0, colon), &n, false) ||
	    n == 0 || n > 4096)
		end_early("bad QUARN_SIM_SLOTS " + setting + " (N:DIR)");
	std::string dir = setting.substr(colon + 1);
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
		end_early("QUARN_SIM_SLOTS: cannot make " + dir + ": " + strerror(errno));
	auto open_lock = [&](const std::string &name) {
		std::string path = dir + "/" + name;
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0)
			end_early("QUARN_SIM_SLOTS: cannot open " + path + ": " + strerror(errno));
		return fd;
	};
	char name[16] = "";
	prctl(PR_GET_NAME, name);
	prctl(PR_SET_NAME, "quarn-slotwait");
	int queue = open_lock("queue");
	while (flock(queue, LOCK_EX) != 0 && errno == EINTR) {
	}
	for (;;) {
		for (u64 i = 0; i < n; i++) {
			int fd = open_lock("slot." + std::to_string(i));
			if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
				// Held (fd stays open) until the process ends.
				close(queue);
				prctl(PR_SET_NAME, name);
				return;
			}
			close(fd);
		}
		usleep(20000);
	}
}

// Where the kernel keeps what the end of piped input looks at (its
// symbols, sim/guest_layout.h), found once for each image loaded: a
// lookup reads every symbol, and the core idles hundreds of times a
// second.
struct GuestRecords {
	std::optional<u32> serial_driver, hrtimer_bases, wrap_timer;
	explicit GuestRecords(const SymbolTable &symbols = SymbolTable())
		: serial_driver(symbols.lookup(guest::kSerialDriver)),
		  hrtimer_bases(symbols.lookup(guest::kHrtimerBases)), wrap_timer(symbols.lookup(guest::kSchedClockTimer))
	{
	}
};

// Whether a task waits to read the console's terminal (ttyS0): its
// readers' wait queue, found from the 8250 driver's record, holds an
// entry. False when the terminal is not there yet (early in the boot) or
// the image has no symbols.
bool console_reader_waits(Machine &m, const GuestRecords &at)
{
	const std::optional<u32> &driver_record = at.serial_driver;
	u32 driver = 0, table = 0, tty = 0, first = 0;
	if (!driver_record || !m.read_virt(*driver_record + guest::kUartDriverTerminalDriver, &driver, 4) || !driver ||
	    !m.read_virt(driver + guest::kTtyDriverTable, &table, 4) || !table || !m.read_virt(table, &tty, 4) || !tty)
		return false;
	u32 head = tty + guest::kTtyReadWait + guest::kWaitQueueHeadList;
	return m.read_virt(head, &first, 4) && first && first != head;
}

// Whether the kernel has a timer queued other than the sched_clock's wrap
// timer: a task's timed wait (a sleep, a timeout, an alarm), which will
// wake something. Each clock base's tree must be empty or hold the wrap
// timer alone (a root without children). True, to be safe, when the
// records cannot be read.
bool timer_queued(Machine &m, const GuestRecords &at)
{
	if (!at.hrtimer_bases || !at.wrap_timer)
		return true;
	for (u32 i = 0; i < guest::kHrtimerClockBases; i++) {
		u32 root = 0, right = 0, left = 0;
		if (!m.read_virt(*at.hrtimer_bases + guest::kHrtimerCpuClockBase + i * guest::kHrtimerClockSize +
					 guest::kHrtimerClockQueueRoot,
				 &root, 4))
			return true;
		if (!root)
			continue;
		if (root != *at.wrap_timer || !m.read_virt(root + guest::kRbNodeRight, &right, 4) ||
		    !m.read_virt(root + guest::kRbNodeLeft, &left, 4) || right || left)
			return true;
	}
	return false;
}

bool bad_end(ExitReason r)
{
	return r == ExitReason::Budget || r == ExitReason::Timeout || r == ExitReason::BootVector ||
	       r == ExitReason::Error;
}

}  // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	take_run_slot();

	MachineConfig mc;
	mc.ram_bytes = o.ram_mib << 20;
	mc.interp = o.interp;
	mc.icount = o.icount;
	std::unique_ptr<Machine> machine = Machine::create(mc);
	Machine &m = *machine;
	// The emulator's own lines (none with --quiet) start on a line of
	// their own, after what the guest sent (SerialLine::begin_message_line).
	SerialLine serial;
	auto say = [&o, &serial](const std::string &text) {
		if (o.quiet)
			return;
		serial.begin_message_line();
		fprintf(stderr, "quarn-sim: %s\n", text.c_str());
	};
	if (auto *impl = dynamic_cast<MachineImpl *>(machine.get()))
		impl->set_log_sink(say);

	std::string error;
	BoardConfig bc;
	bc.variant = o.rb532a ? BoardVariant::RB532A : BoardVariant::RB532;
	bc.cpu_hz = o.rb532a ? 200000000 : 132000000;
	bc.serial_tx = [&serial](u8 byte) { serial.transmit(byte); };
	bc.nand = o.nand;
	bc.wires = o.wires;
	Board board(m, bc);
	// The NAND image first, before anything waits (a tcp serial line for
	// its connection, a lockstep wire for its peer): an image that
	// another run holds stops this one at once, with that one line.
	if (!board.nand().start(&error)) {
		if (board.nand().in_use()) {
			fprintf(stderr, "quarn-sim: %s\n", error.c_str());
			exit(static_cast<int>(ExitReason::Error));
		}
		end_early(error);
	}
	if (!serial.open(o.serial, &error))
		end_early(error);
	if (!o.input.empty() && !serial.set_input_file(o.input, &error))
		end_early(error);
	if (!board.start_wires(&error)) {
		serial.restore_terminal();
		end_early(error);
	}
	// A run on the user's terminal keeps the wall clock's time; any other
	// is a function of its inputs alone.
	// So does a run wired to the host's network or a free-running peer.
	bool wall = o.pace >= 0 ? o.pace == 1
				: (serial.interactive() && isatty(STDOUT_FILENO)) || board.realtime_wires();
	if (wall)
		m.set_pacing(bc.units_per_second());
	if (!o.pci.empty() && !load_pci_description(o.pci, &board.pci(), &error))
		end_early(error);

	LoadOptions lo;
	lo.image_path = o.image;
	lo.raw = o.raw;
	lo.raw_addr = o.raw_addr;
	lo.fill = o.fill;
	if (!o.bare)
		lo.words = default_words(o.rb532a);
	lo.initrd_words_at = lo.words.size();
	lo.words.insert(lo.words.end(), o.append.begin(), o.append.end());
	lo.words.insert(lo.words.end(), o.after_dashes.begin(), o.after_dashes.end());
	lo.initrd_path = o.initrd;

	for (const GpioDrive &d : o.gpio)
		if (d.at != 0)
			m.schedule(d.at, [&board, d] { board.gpio().set_input(d.pin, d.level); });
	Image image;
	BootInfo boot;
	GuestRecords records;
	u64 final_loop_entered = 0;
	// The loader's part: the core at its reset, the images in RAM, the
	// drives of the GPIO pins that the board has seen so far.
	auto load = [&](std::string *load_error) {
		m.reset();
		for (const GpioDrive &d : o.gpio)
			if (d.at <= m.now())
				board.gpio().set_input(d.pin, d.level);
		try {
			boot = boot_load(m.ram(), m.ram_size(), lo, &image);
		} catch (const LoadError &e) {
			*load_error = e.message;
			return false;
		}
		for (const std::string &w : image.warnings)
			say(w);
		// The board's halt and power-off end in its final loop, which ends
		// the run once the UART has sent what the kernel still had for it
		// (for at most a second of board time).
		final_loop_entered = 0;
		if (const SymbolTable::Symbol *loop = image.symbols.find(kFinalLoop))
			m.set_final_loop(loop->addr, loop->size, [&] {
				if (!final_loop_entered)
					final_loop_entered = m.now();
				return board.uart().sending() && m.now() - final_loop_entered < bc.units_per_second();
			});
		else
			m.set_final_loop(0, 0);
		if (const SymbolTable::Symbol *loop = image.symbols.find(kPanicLoop))
			m.set_panic_loop(loop->addr, loop->size);
		else
			m.set_panic_loop(0, 0);
		records = GuestRecords(image.symbols);
		m.set_gpr(4, boot.a0);
		m.set_gpr(5, boot.a1);
		m.set_gpr(6, 0);
		m.set_gpr(7, 0);
		m.set_pc(boot.pc);
		return true;
	};
	if (!load(&error)) {
		serial.restore_terminal();
		end_early(error);
	}
	serial.attach(m, board.uart());
	// Piped input that has ended: the run ends once the board has run
	// what was typed. Whenever the core is about to wait with nothing
	// pending, the run ends if every byte typed has gone into the
	// receiver and been read from it, the UART has sent everything, a
	// task waits to read the console (the shell at its prompt, or a
	// program that reads the console) and no task waits with a timeout
	// (sim/README.md) -- never while a command still runs: a shell that
	// waits for it reads nothing, and a sleep (of init's shutdown, of a
	// job in the background) has its timer.
	m.set_idle_end([&] {
		return serial.input_ended() && board.uart().rx_empty() && !board.uart().sending() &&
		       console_reader_waits(m, records) && !timer_queued(m, records);
	});

	// A reset that the board asks for (reboot) starts it again where the
	// user watches, as the board itself does: the SoC and its devices from
	// power-on, the boot loader's images read afresh into cleared RAM; the
	// NAND chip, the wires and the serial line with its terminal stay.
	bool restart_at_reset = o.on_reset >= 0 ? o.on_reset == 1 : serial.interactive();
	std::string restart_error;
	auto restart = [&] {
		serial.begin_message_line();
		if (!o.quiet)
			fprintf(stderr, "quarn-sim: the board restarts\n");
		board.restart();
		if (!o.pci.empty() && !load_pci_description(o.pci, &board.pci(), &restart_error))
			return false;
		memset(m.ram(), 0, m.ram_size());
		if (!load(&restart_error))
			return false;
		serial.replug(board.uart());
		return true;
	};
	u64 run_start = m.now();
	auto wall_start = std::chrono::steady_clock::now();
	// What is left of --budget and --timeout for a run after a restart.
	auto budget_left = [&] {
		u64 used = m.now() - run_start;
		return !o.budget ? 0 : used < o.budget ? o.budget - used : 1;
	};
	auto timeout_left = [&] {
		double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
		return o.timeout <= 0 ? 0 : used < o.timeout ? o.timeout - used : 1e-9;
	};

	ExitReason reason;
	if (o.gdb_port) {
		GdbStub stub(m, o.quiet);
		if (!stub.wait_for_gdb(o.gdb_port, &error)) {
			serial.restore_terminal();
			end_early(error);
		}
		if (restart_at_reset)
			stub.on_reset(restart);
		for (;;) {
			reason = stub.serve(budget_left(), timeout_left());
			if (reason != ExitReason::Reset || !restart_at_reset || !restart())
				break;
		}
	} else {
		for (;;) {
			reason = run_to_end(m, budget_left(), timeout_left());
			if (reason != ExitReason::Reset || !restart_at_reset || !restart())
				break;
		}
	}
	serial.begin_message_line();
	if (!restart_error.empty()) {
		fprintf(stderr, "quarn-sim: cannot restart the board: %s\n", restart_error.c_str());
		reason = ExitReason::Error;
	}

	serial.restore_terminal();
	fflush(stdout);

	// --quiet leaves only what was asked for: --state, --peek, the end line.
	if (o.state || (bad_end(reason) && !o.quiet)) {
		std::string dump = m.dump_state();
		fputs(dump.c_str(), stderr);
		if (!dump.empty() && dump.back() != '\n')
			fputc('\n', stderr);
		if (!image.symbols.empty()) {
			CpuState s = m.state();
			std::string pc = image.symbols.describe(s.pc);
			std::string ra = image.symbols.describe(s.gpr[31]);
			if (!pc.empty())
				fprintf(stderr, "pc is in %s\n", pc.c_str());
			if (!ra.empty())
				fprintf(stderr, "ra is in %s\n", ra.c_str());
		}
		fputs(board.gpio().describe().c_str(), stderr);
		fprintf(stderr, "uart divisor = %u lcr = 0x%02x\n", board.uart().divisor(),
			board.uart().line_control());
	}
	// What the kernel said last, in case the serial line did not show it;
	// also after a halt, which the kernel only reaches on its way down
	// (not a halt or power-off that ended in the board's final loop: the
	// kernel said its last words on the console).
	bool clean_halt = false;
	if (reason == ExitReason::Halt)
		if (const SymbolTable::Symbol *loop = image.symbols.find(kFinalLoop))
			clean_halt = m.state().pc - loop->addr < loop->size;
	// A panic said why on the console, unless it came before there was one.
	bool panic_unseen = reason == ExitReason::Panic &&
			    serial.output().find("Kernel panic - not syncing") == std::string::npos;
	if ((bad_end(reason) || (reason == ExitReason::Halt && !clean_halt) || panic_unseen) &&
	    !o.quiet && !image.symbols.empty())
		fputs(kernel_log_tail(m, image.symbols, 20).c_str(), stderr);

	for (const Peek &p : o.peeks) {
		auto addr = image.symbols.lookup(p.symbol);
		if (!addr) {
			fprintf(stderr, "peek %s: no such symbol\n", p.symbol.c_str());
			continue;
		}
		unsigned n = p.words ? p.words : 1;
		for (unsigned i = 0; i < n; i++) {
			u32 word;
			bool ok = m.read_virt(*addr + 4 * i, &word, 4);
			char index[16] = "";
			if (p.words)
				snprintf(index, sizeof(index), "[%u]", i);
			if (ok)
				fprintf(stderr, "peek %s%s = 0x%08x\n", p.symbol.c_str(), index, word);
			else
				fprintf(stderr, "peek %s%s: unreadable\n", p.symbol.c_str(), index);
		}
	}

	for (const std::string &text : o.expect) {
		bool seen = serial.output().find(text) != std::string::npos;
		if (!seen) {
			fprintf(stderr, "quarn-sim: expected text not seen: \"%s\"\n", text.c_str());
			if (reason == ExitReason::Reset || reason == ExitReason::Halt)
				reason = ExitReason::Error;
		}
	}
	int status = exit_status(reason);

	if (!o.quiet) {
		fprintf(stderr, "quarn-sim: %s\n", board.nand().stats_line().c_str());
		if (board.korina_wire().connected())
			fprintf(stderr, "quarn-sim: %s\n", board.korina().stats_line().c_str());
		for (int i = 0; i < board.rhine_count(); i++)
			if (board.rhine_wire(i).connected())
				fprintf(stderr, "quarn-sim: %s\n", board.rhine(i).stats_line().c_str());
		fprintf(stderr, "quarn-sim: address errors kernel=%llu user=%llu\n",
			static_cast<unsigned long long>(m.address_errors(false)),
			static_cast<unsigned long long>(m.address_errors(true)));
	}
	fprintf(stderr, "quarn-sim: end=%s instructions=%llu time=%llu\n", exit_reason_name(reason),
		static_cast<unsigned long long>(m.instructions()),
		static_cast<unsigned long long>(m.now()));
	return status;
}
