/*
 * Joins the CPU to a simulated PCI bus and fills that bus from a text file. Register accesses
 * enter through read() and write(), where the address and data pair becomes configuration cycles
 * on the root segment; the two Window devices turn CPU loads and stores into memory or I/O cycles.
 * In the other direction, functions reach RAM through dma_read() and dma_write(), and their
 * interrupt levels are merged onto four GPIO inputs. CPU cycles pass only while the bridge is
 * enabled in a host mode. The file loader works statement by statement, so detail lines must
 * follow the function they describe.
 */
#include "pci_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace sim {

namespace {

// The SoC's own function: a host bridge whose BARs map local memory for
// the bus's masters. DMA reaches RAM at bus address = physical whatever
// they hold, so they decode nothing here.
class Rc32434Function : public PciHeaderFunction {
public:
	Rc32434Function() : PciHeaderFunction(own_ids())
	{
		set_name("rc32434");
		set_bar(0, {PciSpace::Mem, 0x10000000, true});
		set_bar(1, {PciSpace::Io, 0x100});
		set_bar(2, {PciSpace::Io, 0x100});
		set_bar(3, {PciSpace::Mem, 0x100000, true});
	}
	// Claims no cycle, so a CPU access that falls inside one of these BARs moves on to the other
	// functions of the segment.
	bool access(PciSpace, u32, unsigned, bool, u32 *) override { return false; }

protected:
	// The base class reaches these two from its own access(), which is overridden above.
	u32 bar_read(int, u32, unsigned) override { return 0; }
	void bar_write(int, u32, u32, unsigned) override {}

private:
	// Static because the base constructor needs the ids before this object exists.
	static Ids own_ids()
	{
		Ids ids;
		ids.vendor = 0x111D;  // IDT
		ids.device = 0x0214;
		ids.class_code = 0x060000;
		ids.pin = 1;
		return ids;
	}
};

// A CPU window onto the bus: offsets are bus addresses from base.
class Window : public Device {
public:
	// The name pointer is kept, not copied, so it must outlive the window; the bridge passes
	// string literals.
	Window(Rc32434PciBridge *bridge, PciSpace space, u32 base, const char *name)
		: bridge_(bridge), space_(space), base_(base), name_(name)
	{
	}
	const char *name() const override { return name_; }
	// Offset 0x100 of the memory window becomes bus address 0x50000100.
	u32 read(u32 offset, unsigned size) override { return bridge_->window_read(space_, base_ + offset, size); }
	void write(u32 offset, u32 value, unsigned size) override
	{
		bridge_->window_write(space_, base_ + offset, value, size);
	}

private:
	Rc32434PciBridge *bridge_;
	PciSpace space_;
	u32 base_;
	const char *name_;
};

// The board's interrupt wiring: which of INTA-INTD (0-3) a function's pin
// reaches, by its bus number and the bus 0 device it sits under. The same
// table the board's documentation gives for buses 0 and 1; everything
// else is on INTA.
int intx_route(u32 bus, int root_dev)
{
	// Rows are bus numbers, columns are bus 0 devices: a function on bus 1 below device 4 gets
	// table[1][4] = 2, which is INTC.
	static const unsigned char table[2][12] = {
		{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0},
		{3, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
	};
	return bus < 2 && root_dev < 12 ? table[bus][root_dev] : 0;
}

}  // namespace

// The root segment takes this object as its port, so DMA and interrupt changes from bus 0 arrive
// here.
Rc32434PciBridge::Rc32434PciBridge(SimContext &ctx, Gpio &gpio) : ctx_(ctx), gpio_(gpio), root_(this)
{
	auto own = std::make_unique<Rc32434Function>();
	// root_ takes ownership in the next step; the raw pointer stays for config_data(), which
	// writes this header through device 0.
	own_ = own.get();
	root_.add(kOwnDevice, 0, std::move(own));
	mem_window_ = std::make_unique<Window>(this, PciSpace::Mem, kMemBase, "pci-mem");
	io_window_ = std::make_unique<Window>(this, PciSpace::Io, kIoBase, "pci-io");
	// INTA-INTD are pulled up while nothing drives them.
	for (int i = 0; i < 4; i++)
		gpio_.set_input(kFirstIntxPin + i, true);
}

Rc32434PciBridge::~Rc32434PciBridge()
{
	// The scheduled callback captures this, so it must not run once the bridge is gone.
	if (reset_event_)
		ctx_.cancel(reset_event_);
}

u32 Rc32434PciBridge::read(u32 offset, unsigned size)
{
	// Registers are read as whole words and the wanted bytes shifted down: one byte at offset 0x05
	// is bits 8-15 of the status register.
	u32 reg = offset & ~3u, value;
	switch (reg) {
	// Bits 6-8 come from the straps, whatever software wrote there.
	case kControl: value = (control_ & ~0x1C0u) | mode_ << 6; break;
	case kStatus: value = status_; break;
	case kConfigAddr: value = config_addr_; break;
	case kConfigData: value = config_data(false, 0); break;
	default: value = regs_[reg / 4]; break;
	}
	value >>= 8 * (offset & 3);
	// Size 4 is handled apart because shifting a 32-bit value by 32 is undefined.
	return size == 4 ? value : value & ((1u << 8 * size) - 1);
}

void Rc32434PciBridge::write(u32 offset, u32 value, unsigned size)
{
	u32 reg = offset & ~3u;
	// A narrow write is merged into the current word first: one byte at offset 2 gives shift 16
	// and mask 0x00FF0000, and the other three bytes keep their values.
	if (size < 4) {
		u32 shift = 8 * (offset & 3), mask = ((1u << 8 * size) - 1) << shift;
		value = (read(reg, 4) & ~mask) | ((value << shift) & mask);
	}
	switch (reg) {
	case kControl: {
		bool was_enabled = control_ & kControlEnable;
		control_ = value & ~0x1C0u;
		// Only the change from disabled to enabled starts a reset; writing the enable bit again
		// while it is set does not.
		if (!was_enabled && (control_ & kControlEnable) && host_mode()) {
			// Enabling resets the bus; the status says so until it is over.
			status_ |= kStatusResetInProgress;
			reset_event_ = ctx_.schedule(ctx_.now() + kResetUnits, [this] {
				status_ &= ~kStatusResetInProgress;
				reset_event_ = 0;
			});
		}
		break;
	}
	// Software can neither set nor clear the reset bit; it belongs to the scheduled event. The
	// other bits are stored as written.
	case kStatus: status_ = (value & ~kStatusResetInProgress) | (status_ & kStatusResetInProgress); break;
	case kConfigAddr: config_addr_ = value; break;
	case kConfigData: config_data(true, value); break;
	default: regs_[reg / 4] = value; break;
	}
}

// Runs one configuration cycle at the latched address. The result matters for reads only, and a
// cycle without an answer reads as all ones.
u32 Rc32434PciBridge::config_data(bool write, u32 value)
{
	// Only a live bridge in host mode masters configuration cycles, and
	// only for an enabled address.
	if (!live() || !(config_addr_ & 0x80000000u))
		return 0xFFFFFFFF;
	// Address 0x80013810 decodes to bus 1, device 7, function 0, register 0x10. The masks keep dev
	// below 32 and fn below 8, which the counters and the segment's slot table rely on.
	u32 bus = (config_addr_ >> 16) & 0xFF, dev = (config_addr_ >> 11) & 0x1F;
	u32 fn = (config_addr_ >> 8) & 7, reg = config_addr_ & 0xFC;
	if (bus == 0) {
		(write ? writes_ : reads_)[dev]++;
	}
	bool answered;
	if (bus == 0 && dev == 0 && fn == 0 && write) {
		// This case has to come before the segment lookup, which would look for an ordinary
		// function in slot 0.
		own_->config_write(reg, value);  // the self-configuration path
		answered = true;
	} else if (bus == 0 && dev == 0 && fn == 0) {
		// The same header can still be read at device 6, where the constructor placed it.
		answered = false;
	} else {
		answered = root_.config(0, bus, dev, fn, reg, write, &value);
	}
	// The segment leaves value alone when no function is found, so the all ones are filled in
	// here.
	if (!answered && !write)
		value = 0xFFFFFFFF;
	if (trace_) {
		char line[96];
		snprintf(line, sizeof(line), "pci: config %s %02x:%02x.%u 0x%02x %s 0x%08x%s", write ? "write" : "read",
			 bus, dev, fn, reg, write ? "<-" : "->", value, answered ? "" : " (no function)");
		ctx_.log(line);
	}
	return value;
}

bool Rc32434PciBridge::add(const std::string &location, std::unique_ptr<PciFunction> fn, std::string *error)
{
	return pci_add_at(&root_, location, std::move(fn), error);
}

void Rc32434PciBridge::intx_changed()
{
	// The lines are rebuilt from every function on the tree, because several can share one: when
	// one function drops its interrupt, the line must stay asserted while another still holds it.
	// The -1 makes collect() use each bus 0 device as its own root device.
	std::vector<PciSegment::Place> places;
	root_.collect(0, -1, &places);
	bool level[4] = {};
	for (const PciSegment::Place &p : places)
		if (p.fn->intx())
			level[intx_route(p.bus, p.root_dev)] = true;
	for (int i = 0; i < 4; i++) {
		if (level[i] == intx_level_[i])
			continue;
		intx_level_[i] = level[i];
		// An asserted line pulls its pin low, hence the inversion.
		gpio_.set_input(kFirstIntxPin + i, !level[i]);
	}
}

bool Rc32434PciBridge::dma_read(u32 bus_addr, void *buf, u32 len)
{
	// Comparing len with the room left avoids computing bus_addr + len, which could wrap in 32
	// bits. A transfer may end exactly at the end of RAM; one that reaches past it is refused
	// whole, with nothing copied.
	if (bus_addr > ctx_.ram_size() || len > ctx_.ram_size() - bus_addr)
		return false;
	memcpy(buf, ctx_.ram() + bus_addr, len);
	return true;
}

bool Rc32434PciBridge::dma_write(u32 bus_addr, const void *buf, u32 len)
{
	if (bus_addr > ctx_.ram_size() || len > ctx_.ram_size() - bus_addr)
		return false;
	memcpy(ctx_.ram() + bus_addr, buf, len);
	// The copy went through the raw RAM pointer, so the context is told the range separately.
	ctx_.ram_written(bus_addr, len);
	return true;
}

u32 Rc32434PciBridge::window_read(PciSpace space, u32 addr, unsigned size)
{
	u32 value = 0xFFFFFFFF;
	if (!live() || !root_.access(space, addr, size, false, &value))
		value = 0xFFFFFFFF;
	// A narrow read keeps only its own width, so an unclaimed two-byte read gives 0xFFFF.
	return size == 4 ? value : value & ((1u << 8 * size) - 1);
}

// A write that no function claims, or that comes while the bridge is not live, is dropped without
// a sign to the CPU.
void Rc32434PciBridge::window_write(PciSpace space, u32 addr, u32 value, unsigned size)
{
	if (live())
		root_.access(space, addr, size, true, &value);
}

// ---- The description file --------------------------------------------------------------

namespace {

// Accepts decimal, 0x hex and 0 octal, with an optional K, k or M suffix: "64K" gives 65536. The
// product is checked against 32 bits, so "4096M" (0x100000000) is refused. *out is written only on
// success.
bool parse_number(const std::string &s, u32 *out)
{
	if (s.empty())
		return false;
	char *end;
	unsigned long long v = strtoull(s.c_str(), &end, 0);
	u64 mul = 1;
	if (*end == 'K' || *end == 'k')
		mul = 1024, end++;
	else if (*end == 'M')
		mul = 1024 * 1024, end++;
	if (*end || v * mul > 0xFFFFFFFFull)
		return false;
	*out = static_cast<u32>(v * mul);
	return true;
}

// "key=value" into key and value; false for a bare word.
bool split_key(const std::string &word, std::string *key, std::string *value)
{
	// The first '=' splits the word, so the value may contain further ones.
	size_t eq = word.find('=');
	if (eq == std::string::npos)
		return false;
	*key = word.substr(0, eq);
	*value = word.substr(eq + 1);
	return true;
}

}  // namespace

bool load_pci_description(const std::string &path, Rc32434PciBridge *bridge, std::string *error)
{
	std::ifstream in(path);
	if (!in) {
		*error = "cannot read " + path;
		return false;
	}
	std::string text;
	// The function that bar, rom, cap and the like apply to. A bridge statement sets it back to
	// null, so those statements are refused after one.
	GenericPciFunction *last = nullptr;
	unsigned lineno = 0;
	auto fail = [&](const std::string &why) {
		*error = path + ":" + std::to_string(lineno) + ": " + why;
		return false;
	};
	// Each statement takes effect as it is read; when a later line fails, the earlier ones stay
	// applied.
	while (std::getline(in, text)) {
		lineno++;
		size_t hash = text.find('#');
		if (hash != std::string::npos)
			text.resize(hash);
		std::istringstream words(text);
		std::vector<std::string> w;
		for (std::string s; words >> s;)
			w.push_back(s);
		// Blank and comment-only lines are skipped but already counted, which keeps the numbers in
		// error messages right.
		if (w.empty())
			continue;
		const std::string &op = w[0];
		u32 n;
		if (op == "mode") {
			if (w.size() != 2 || !parse_number(w[1], &n) || n > 7)
				return fail("mode takes one number 0-7");
			bridge->set_mode(n);
		} else if (op == "trace") {
			bridge->set_trace(true);
		} else if (op == "function" || op == "bridge") {
			if (w.size() < 2)
				return fail(op + " needs a location");
			PciHeaderFunction::Ids ids;
			bool pref64 = false;
			std::string name;
			for (size_t i = 2; i < w.size(); i++) {
				std::string key, value;
				// A bare word without '=', so it has to be recognised before split_key() rejects
				// it.
				if (w[i] == "pref64" && op == "bridge") {
					pref64 = true;
					continue;
				}
				if (!split_key(w[i], &key, &value))
					return fail("unknown word " + w[i]);
				u32 a = 0, b = 0;
				size_t colon = value.find(':');
				// subsys and name are handled ahead of the general number check, since their
				// values are not single numbers.
				if (key == "subsys") {
					if (colon == std::string::npos || !parse_number(value.substr(0, colon), &a) ||
					    !parse_number(value.substr(colon + 1), &b) || a > 0xFFFF || b > 0xFFFF)
						return fail("subsys=VENDOR:DEVICE");
					ids.subsys_vendor = static_cast<u16>(a);
					ids.subsys_device = static_cast<u16>(b);
				} else if (key == "name") {
					name = value;
				} else if (!parse_number(value, &a)) {
					return fail("bad value " + w[i]);
				} else if (key == "vendor" && a <= 0xFFFF) {
					ids.vendor = static_cast<u16>(a);
				} else if (key == "device" && a <= 0xFFFF) {
					ids.device = static_cast<u16>(a);
				} else if (key == "class" && a <= 0xFFFFFF) {
					ids.class_code = a;
				} else if (key == "rev" && a <= 0xFF) {
					ids.revision = static_cast<u8>(a);
				} else if (key == "pin" && a <= 4) {
					ids.pin = static_cast<u8>(a);
				} else {
					// Reached by an unknown key with a numeric value and by a known key whose
					// value is out of range, such as pin=5.
					return fail("bad " + w[i]);
				}
			}
			std::unique_ptr<PciFunction> fn;
			last = nullptr;
			if (op == "bridge") {
				// A vendor or device id of 0 selects the default one.
				fn = std::make_unique<PciToPciBridge>(ids.vendor ? ids.vendor : 0x3388,
								      ids.device ? ids.device : 0x0021, pref64);
			} else {
				auto g = std::make_unique<GenericPciFunction>(ids);
				if (!name.empty())
					g->set_name(name);
				// Taken before the move: from add() on the bus owns the function and last only
				// borrows it.
				last = g.get();
				fn = std::move(g);
			}
			std::string why;
			if (!bridge->add(w[1], std::move(fn), &why))
				return fail(why);
		} else if (op != "bar" && op != "rom" && op != "romimage" && op != "cap" && op != "retry" && op != "pm" &&
			   op != "vpd") {
			return fail("unknown statement " + op);
		} else if (!last) {
			return fail(op + " without a function before it");
		} else if (op == "bar") {
			PciHeaderFunction::Bar bar;
			bool doorbell = false;
			if (w.size() < 4 || !parse_number(w[1], &n) || n > 5)
				return fail("bar N io|mem SIZE ...");
			int index = static_cast<int>(n);
			if (w[2] == "io")
				bar.space = PciSpace::Io;
			else if (w[2] != "mem")
				return fail("bar space is io or mem");
			// The address mask is ~(size - 1), which describes one contiguous range only for a
			// power of two; 0x300 is refused because 0x300 & 0x2FF is 0x200.
			if (!parse_number(w[3], &bar.size) || bar.size < 4 || (bar.size & (bar.size - 1)))
				return fail("bar size must be a power of two");
			for (size_t i = 4; i < w.size(); i++) {
				std::string key, value;
				if (w[i] == "pref")
					bar.prefetch = true;
				else if (w[i] == "64")
					bar.is64 = true;
				else if (w[i] == "doorbell")
					doorbell = true;
				else if (w[i] == "stuck")
					bar.fault = PciHeaderFunction::BarFault::Stuck;
				else if (w[i] == "unsizable")
					bar.fault = PciHeaderFunction::BarFault::Unsizable;
				else if (split_key(w[i], &key, &value) && key == "at" && parse_number(value, &bar.reset))
					continue;
				else
					return fail("unknown bar word " + w[i]);
			}
			// A 64-bit BAR keeps its upper address half in the next slot, and slot 5 has none
			// after it.
			if (bar.is64 && (index == 5 || bar.space == PciSpace::Io))
				return fail("a 64-bit BAR is memory and needs the next slot");
			last->set_bar(index, bar, doorbell);
		} else if (op == "rom") {
			// The ROM address register starts at bit 11, so 2048 bytes is the smallest size it can
			// express.
			if (w.size() < 2 || w.size() > 3 || !parse_number(w[1], &n) || n < 2048 || (n & (n - 1)))
				return fail("rom SIZE [FILE], SIZE a power of two of at least 2048");
			std::vector<u8> image;
			if (w.size() == 3) {
				std::ifstream rom(w[2], std::ios::binary);
				if (!rom)
					return fail("cannot read " + w[2]);
				image.assign(std::istreambuf_iterator<char>(rom), {});
			}
			last->set_rom(n, std::move(image));
		} else if (op == "romimage") {
			if (w.size() < 2 || w.size() > 3 || !parse_number(w[1], &n) || n == 0 || n % 512 ||
			    (w.size() == 3 && w[2] != "last"))
				return fail("romimage LENGTH [last], LENGTH a multiple of 512");
			// By now a third word can only be "last". Images are appended to the ROM's contents,
			// so a rom statement has to come first: it replaces them.
			last->append_rom_image(n, w.size() == 3);
		} else if (op == "pm") {
			PciHeaderFunction::PowerManagement pm;
			for (size_t i = 1; i < w.size(); i++) {
				std::string key, value;
				if (w[i] == "d1")
					pm.d1 = true;
				else if (w[i] == "d2")
					pm.d2 = true;
				else if (w[i] == "nosoftreset")
					pm.no_soft_reset = true;
				else if (w[i] == "stuck")
					pm.ignore_writes = true;
				else if (w[i] == "pending")
					pm.pme_pending = true;
				else if (split_key(w[i], &key, &value) && key == "pme" && parse_number(value, &n) && n <= 0x1F)
					pm.pme = static_cast<u8>(n);
				else if (split_key(w[i], &key, &value) && key == "version" && parse_number(value, &n) && n <= 7)
					pm.version = static_cast<u8>(n);
				else
					return fail("unknown pm word " + w[i]);
			}
			last->set_power_management(pm);
		} else if (op == "vpd") {
			std::vector<u8> vpd;
			for (size_t i = 1; i < w.size(); i++) {
				if (!parse_number(w[i], &n) || n > 0xFF)
					return fail("bad VPD byte " + w[i]);
				vpd.push_back(static_cast<u8>(n));
			}
			// An empty list is accepted: the capability then exists and its data reads as 0xFF.
			last->set_vpd(std::move(vpd));
		} else if (op == "cap") {
			PciHeaderFunction::Capability cap;
			if (w.size() < 2 || !parse_number(w[1], &n) || n > 0xFF)
				return fail("cap ID [BYTE...]");
			cap.id = static_cast<u8>(n);
			for (size_t i = 2; i < w.size(); i++) {
				if (!parse_number(w[i], &n) || n > 0xFF)
					return fail("bad capability byte " + w[i]);
				cap.data.push_back(static_cast<u8>(n));
			}
			last->add_capability(cap);
		} else if (op == "retry") {
			if (w.size() != 2 || !parse_number(w[1], &n))
				return fail("retry N");
			last->set_retry_reads(n);
		}
	}
	return true;
}

}  // namespace sim
