/*
 * Models a PCI bus as a tree of segments, where a bridge is a function with another segment behind
 * it. Configuration cycles descend by bus number; memory and I/O cycles are offered to each
 * function in turn until one claims them. Interrupt changes and DMA travel the other way, through
 * the port each function is plugged into. The header class keeps configuration state and decodes
 * addresses, and leaves the data behind a BAR to its subclass. Power-on values are stored apart
 * from the live registers so that a reset can restore them.
 */
#include "pci_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

using namespace pci_cfg;

namespace {

// Command bits a function implements: I/O, memory, master, memory write
// and invalidate, parity and SERR responses, INTx disable.
constexpr u16 kCommandMask = 0x0557;
// Status bits cleared by writing 1: the error bits.
constexpr u16 kStatusW1C = 0xF900;
// The memory behind a generic BAR: its first MiB (a larger BAR reads 0
// beyond it and drops writes there).
constexpr u32 kBackedBytes = 1u << 20;

// Builds the value byte by byte, so the result does not depend on the host's byte order: 0x34 0x12
// with size 2 gives 0x1234. The caller checks the range, as for store_le().
u32 load_le(const u8 *p, unsigned size)
{
	u32 v = 0;
	for (unsigned i = 0; i < size; i++)
		v |= static_cast<u32>(p[i]) << (8 * i);
	return v;
}

void store_le(u8 *p, u32 v, unsigned size)
{
	for (unsigned i = 0; i < size; i++)
		p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// ---- PciHeaderFunction -----------------------------------------------------------------

PciHeaderFunction::PciHeaderFunction(const Ids &ids) : ids_(ids)
{
	char buf[32];
	// The default name, such as "111d:0214", until set_name() replaces it.
	snprintf(buf, sizeof(buf), "%04x:%04x", ids.vendor, ids.device);
	name_ = buf;
}

void PciHeaderFunction::set_bar(int n, const Bar &bar)
{
	bars_[n] = bar;
	bar_regs_[n] = bar.reset;
	if (bar.is64 && n < 5) {
		// Slot n + 1 now holds the upper address half, so whatever an earlier call described there
		// is dropped.
		bars_[n + 1] = Bar{};
		bar_regs_[n + 1] = 0;
	}
}

void PciHeaderFunction::set_rom(u32 size, std::vector<u8> image)
{
	rom_size_ = size;
	rom_ = std::move(image);
}

void PciHeaderFunction::append_rom_image(u32 length, bool last)
{
	size_t at = rom_.size();
	// Bytes not set below read as 0xFF. resize() may move the buffer, so the pointer into it has
	// to be taken afterwards.
	rom_.resize(at + std::max(length, 0x20u), 0xFF);
	u8 *image = &rom_[at];
	// 0x55 0xAA is the expansion ROM signature, and the word at 0x18 points to the "PCIR" data
	// structure at 0x1C.
	image[0] = 0x55;
	image[1] = 0xAA;
	store_le(image + 0x18, 0x1C, 2);
	std::copy_n("PCIR", 4, image + 0x1C);
	// The length is stored in units of 512 bytes: 0x8000 becomes 64.
	store_le(image + 0x1C + 0x10, length / 512, 2);
	// Bit 7 of the indicator byte marks the last image; without it a scanner goes on to the next
	// one.
	image[0x1C + 0x15] = last ? 0x80 : 0x00;
}

// Appends a capability at cap_end_ and links it into the list that starts at cap_ptr_. Each one is
// an id byte, the offset of the next (0 ends the list) and its data. caps_ begins at configuration
// offset 0x40, hence the subtractions.
void PciHeaderFunction::add_capability(const Capability &cap)
{
	u32 at = cap_end_;
	if (at + 2 + cap.data.size() > 0x100)
		return;  // no room: the fixture asked for more than 192 bytes
	if (!cap_ptr_)
		cap_ptr_ = static_cast<u8>(at);
	else {
		// Link the previous capability to this one.
		for (u32 p = cap_ptr_;;) {
			u8 next = caps_[p - 0x40 + 1];
			if (!next) {
				caps_[p - 0x40 + 1] = static_cast<u8>(at);
				break;
			}
			p = next;
		}
	}
	caps_[at - 0x40] = cap.id;
	caps_[at - 0x40 + 1] = 0;
	// config_write() skips bytes marked here, so software cannot damage the id or the link; the
	// data bytes are left unmarked.
	caps_ro_[at - 0x40] = caps_ro_[at - 0x40 + 1] = 1;
	std::copy(cap.data.begin(), cap.data.end(), caps_.begin() + (at - 0x40 + 2));
	// The next capability starts on a dword: three data bytes at 0x40 end at 0x45, which rounds up
	// to 0x48.
	cap_end_ = static_cast<u8>((at + 2 + cap.data.size() + 3) & ~3u);
	// reset() restores this copy, so it has to be taken after every change above.
	caps_reset_ = caps_;
}

void PciHeaderFunction::set_power_management(const PowerManagement &pm)
{
	u8 at = cap_end_;
	// Version 2 with D1 and PME from D0 gives 0x0002 | 0x0200 | 0x0800 = 0x0A02.
	u16 pmc = static_cast<u16>((pm.version & 7) | (pm.d1 ? 0x0200 : 0) | (pm.d2 ? 0x0400 : 0) | (pm.pme & 0x1F) << 11);
	// The last four data bytes, at offset 4 of the capability, are placeholders: configuration
	// accesses there go to pmcsr() and pmcsr_write().
	add_capability({0x01, {static_cast<u8>(pmc), static_cast<u8>(pmc >> 8), 0, 0, 0, 0}});
	// add_capability() returns nothing, so an unchanged end is the sign that the capability was
	// not added. pm_pos_ is then left alone.
	if (cap_end_ == at)
		return;  // no room
	pm_pos_ = at;
	pm_ = pm;
	pme_status_ = pm.pme_pending;
}

void PciHeaderFunction::set_vpd(std::vector<u8> image)
{
	u8 at = cap_end_;
	// After the id and link come the two-byte address at offset 2 and the four data bytes at
	// offset 4.
	add_capability({0x03, {0, 0, 0, 0, 0, 0}});
	if (cap_end_ == at)
		return;
	vpd_pos_ = at;
	vpd_ = std::move(image);
}

void PciHeaderFunction::reset()
{
	// Clearing the command register and device_reset() can both change the visible interrupt
	// level, so it is sampled first and the port told once at the end.
	bool before = intx();
	command_ = status_ = 0;
	cache_line_ = latency_ = line_ = 0;
	for (int n = 0; n < 6; n++) {
		bar_regs_[n] = bars_[n].reset;
		sizing_[n] = false;
	}
	rom_reg_ = 0;
	caps_ = caps_reset_;
	pm_state_ = 0;
	pme_enable_ = false;  // PME status is sticky: it survives
	resets_++;
	device_reset();
	if (intx() != before && port_)
		port_->intx_changed();
}

u32 PciHeaderFunction::pmcsr() const
{
	// Bits 0-1 are the power state, bit 3 no-soft-reset, bit 8 PME enable and bit 15 PME status.
	return static_cast<u32>(pm_state_) | (pm_.no_soft_reset ? 0x0008u : 0) | (pme_enable_ ? 0x0100u : 0) |
	       (pme_status_ ? 0x8000u : 0);
}

void PciHeaderFunction::pmcsr_write(u32 value)
{
	// PME status clears when a 1 is written. This and the enable bit take effect even if the state
	// change below is refused.
	if (value & 0x8000)
		pme_status_ = false;
	if (pm_.pme)
		pme_enable_ = value & 0x0100;
	int state = static_cast<int>(value & 3);
	// A request for an unsupported D1 or D2 leaves the function in its present state.
	if (pm_.ignore_writes || (state == 1 && !pm_.d1) || (state == 2 && !pm_.d2))
		return;
	int old = pm_state_;
	pm_state_ = state;
	// Leaving D3hot without no-soft-reset is a reset of the function.
	if (old == 3 && state == 0 && !pm_.no_soft_reset)
		reset();
}

// The address register (upper half of the capability's first dword): a
// write with the flag clear fetches a dword and sets the flag; with the
// flag set it stores the data register and clears the flag.
void PciHeaderFunction::vpd_address_write(u32 value)
{
	u8 *cap = &caps_[vpd_pos_ - 0x40];
	u16 addr = static_cast<u16>(value >> 16);
	// Transfers are whole dwords: the flag in bit 15 and the low two address bits are masked off.
	u32 pos = addr & 0x7FFCu;
	if (addr & 0x8000) {
		// A store beyond the image extends it, with 0xFF in the gap: writing at 0x10 to a 4-byte
		// image makes it 20 bytes long.
		if (vpd_.size() < pos + 4)
			vpd_.resize(pos + 4, 0xFF);
		std::copy(cap + 4, cap + 8, vpd_.begin() + pos);
		addr &= 0x7FFF;
	} else {
		for (u32 i = 0; i < 4; i++)
			cap[4 + i] = pos + i < vpd_.size() ? vpd_[pos + i] : 0xFF;
		// The flipped flag tells software that the transfer is over. It completes within the
		// write, so the next read already shows it.
		addr |= 0x8000;
	}
	store_le(cap + 2, addr, 2);
}

bool PciHeaderFunction::is_upper_half(int n) const { return n > 0 && bars_[n - 1].is64; }

u32 PciHeaderFunction::bar_value(int n) const
{
	if (is_upper_half(n))
		return bar_regs_[n];
	const Bar &bar = bars_[n];
	if (!bar.size)
		return 0;
	// The read-only low bits: 1 for I/O, 4 for a 64-bit memory BAR, 8 for prefetchable.
	u32 type = bar.space == PciSpace::Io ? 1 : (bar.is64 ? 4 : 0) | (bar.prefetch ? 8 : 0);
	// Size bits read as 0, which is how software finds the size: a 1 MiB BAR written with all ones
	// reads back 0xFFF00000 plus the type bits.
	u32 mask = ~(bar.size - 1);
	switch (bar.fault) {
	case BarFault::Unsizable: return (bar.reset & mask) | type;
	// A stuck BAR answers the sizing probe correctly but shows its reset address after any other
	// write.
	case BarFault::Stuck: return (sizing_[n] ? mask : bar.reset & mask) | type;
	case BarFault::None: break;
	}
	return (bar_regs_[n] & mask) | type;
}

void PciHeaderFunction::bar_store(int n, u32 value)
{
	if (is_upper_half(n)) {
		bar_regs_[n] = value;
		return;
	}
	const Bar &bar = bars_[n];
	if (!bar.size || bar.fault == BarFault::Unsizable)
		return;
	u32 mask = ~(bar.size - 1);
	// All address bits set means a sizing probe. It is noted before the fault check because a
	// stuck BAR stores nothing else.
	sizing_[n] = (value & mask) == mask;
	if (bar.fault == BarFault::None)
		bar_regs_[n] = value & mask;
}

u32 PciHeaderFunction::bar_address(int n) const
{
	if (!bars_[n].size || is_upper_half(n))
		return 0;
	// Strips the type bits. For a 64-bit BAR this is the lower half only; access() checks the
	// upper register itself.
	return bar_value(n) & (bars_[n].space == PciSpace::Io ? ~3u : ~15u);
}

u32 PciHeaderFunction::config_read(u32 reg)
{
	switch (reg) {
	case kId:
		// Each id read uses up one retry, and the real ids appear once the count reaches 0.
		if (retries_) {
			retries_--;
			return kRetryId;
		}
		return static_cast<u32>(ids_.device) << 16 | ids_.vendor;
	case kCommand: {
		// The capability and interrupt bits are derived on each read, so they need no upkeep in
		// status_. The interrupt bit follows intx_ itself, not the level intx() reports.
		u16 status = status_ | (cap_ptr_ ? kStatusCaps : 0) | (intx_ ? kStatusIntx : 0);
		return static_cast<u32>(status) << 16 | command_;
	}
	case kClass: return ids_.class_code << 8 | ids_.revision;
	case kHeader: return (multi_ ? 0x80u : 0u) << 16 | static_cast<u32>(latency_) << 8 | cache_line_;
	case kSubsys: return static_cast<u32>(ids_.subsys_device) << 16 | ids_.subsys_vendor;
	case kRom:
		if (!rom_size_)
			return 0;
		// A 64 KiB ROM probed with 0xFFFFF800 reads back 0xFFFF0000; bit 0 is the enable bit.
		return (rom_reg_ & ~(rom_size_ - 1) & 0xFFFFF800u) | (rom_reg_ & 1);
	case kCapPtr: return cap_ptr_;
	case kIntr: return static_cast<u32>(ids_.pin) << 8 | line_;
	default: break;
	}
	if (reg >= kBar0 && reg < kBar0 + 24)
		return bar_value(static_cast<int>((reg - kBar0) / 4));
	// Has to precede the general capability read below, which would return the placeholder bytes.
	if (pm_pos_ && reg == pm_pos_ + 4u)
		return pmcsr();
	if (reg >= 0x40 && reg < 0x100)
		return load_le(&caps_[reg - 0x40], 4);
	return 0;
}

void PciHeaderFunction::config_write(u32 reg, u32 value)
{
	switch (reg) {
	case kCommand: {
		bool before = intx();
		command_ = static_cast<u16>(value & kCommandMask);
		// Error bits written as 1 are cleared and those written as 0 are kept.
		status_ &= static_cast<u16>(~((value >> 16) & kStatusW1C));
		// The command register can mask the interrupt, so this write may change the level the port
		// sees.
		if (intx() != before && port_)
			port_->intx_changed();
		return;
	}
	case kHeader:
		cache_line_ = static_cast<u8>(value);
		latency_ = static_cast<u8>(value >> 8);
		return;
	case kRom:
		if (rom_size_)
			rom_reg_ = value & ((~(rom_size_ - 1) & 0xFFFFF800u) | 1);
		return;
	case kIntr: line_ = static_cast<u8>(value); return;
	default: break;
	}
	if (reg >= kBar0 && reg < kBar0 + 24) {
		bar_store(static_cast<int>((reg - kBar0) / 4), value);
		return;
	}
	if (pm_pos_ && reg == pm_pos_ + 4u) {
		pmcsr_write(value);
		return;
	}
	// Writing this dword starts a VPD transfer instead of storing bytes; the id and link in its
	// lower half are ignored.
	if (vpd_pos_ && reg == vpd_pos_) {
		vpd_address_write(value);
		return;
	}
	if (reg >= 0x40 && reg < 0x100) {
		// Works byte by byte because one dword can mix read-only and writable bytes.
		for (u32 i = 0; i < 4; i++)
			if (!caps_ro_[reg - 0x40 + i])
				caps_[reg - 0x40 + i] = static_cast<u8>(value >> (8 * i));
	}
}

bool PciHeaderFunction::access(PciSpace space, u32 addr, unsigned size, bool write, u32 *value)
{
	u16 enable = space == PciSpace::Io ? kCmdIo : kCmdMem;
	if (!(command_ & enable) || pm_state_ != 0)
		return false;  // only D0 decodes
	for (int n = 0; n < 6; n++) {
		const Bar &bar = bars_[n];
		if (!bar.size || is_upper_half(n) || bar.space != space)
			continue;
		if (bar.is64 && bar_regs_[n + 1])
			continue;  // above 4 GiB: out of this bus's reach
		u32 base = bar_address(n);
		// One unsigned comparison checks both ends: an address below the base wraps to a large
		// number, so 0x4FFFFFFC against base 0x50000000 gives 0xFFFFFFFC and is passed over.
		if (addr - base >= bar.size)
			continue;
		if (write)
			bar_write(n, addr - base, *value, size);
		else
			*value = bar_read(n, addr - base, size);
		return true;
	}
	// The ROM is tried after the BARs, so a BAR at the same address wins. It needs its own enable
	// bit as well as memory decoding.
	if (space == PciSpace::Mem && rom_size_ && (rom_reg_ & 1)) {
		u32 base = rom_reg_ & ~(rom_size_ - 1) & 0xFFFFF800u;
		u32 off = addr - base;
		if (off < rom_size_) {
			if (!write) {
				*value = 0;
				// Bytes past the end of the image read as 0xFF. A write is claimed too, but
				// changes nothing.
				for (unsigned i = 0; i < size; i++)
					*value |= static_cast<u32>(off + i < rom_.size() ? rom_[off + i] : 0xFF) << (8 * i);
			}
			return true;
		}
	}
	return false;
}

void PciHeaderFunction::set_intx(bool level)
{
	if (level == intx_)
		return;
	bool before = intx();
	intx_ = level;
	// The port hears only of changes in intx(), not of every change at the source.
	if (intx() != before && port_)
		port_->intx_changed();
}

bool PciHeaderFunction::dma_read(u32 bus_addr, void *buf, u32 len)
{
	// Without the bus master bit or a port the transfer fails before it reaches RAM.
	return (command_ & kCmdMaster) && port_ && port_->dma_read(bus_addr, buf, len);
}

bool PciHeaderFunction::dma_write(u32 bus_addr, const void *buf, u32 len)
{
	return (command_ & kCmdMaster) && port_ && port_->dma_write(bus_addr, buf, len);
}

// ---- GenericPciFunction ----------------------------------------------------------------

void GenericPciFunction::set_bar(int n, const Bar &bar, bool doorbell)
{
	PciHeaderFunction::set_bar(n, bar);
	// Starts the BAR's memory at zero, replacing what an earlier call made.
	mem_[n].assign(std::min(bar.size, kBackedBytes), 0);
	if (doorbell)
		doorbell_ = n;
}

u32 GenericPciFunction::bar_read(int n, u32 offset, unsigned size)
{
	const std::vector<u8> &m = mem_[n];
	// An access that runs even partly past the backed memory reads 0 as a whole.
	return offset + size <= m.size() ? load_le(&m[offset], size) : 0;
}

void GenericPciFunction::bar_write(int n, u32 offset, u32 value, unsigned size)
{
	std::vector<u8> &m = mem_[n];
	if (offset + size <= m.size())
		store_le(&m[offset], value, size);
	// The level follows the whole dword as stored, so a one-byte write counts too: any nonzero
	// value raises the interrupt, and zero lowers it.
	if (n == doorbell_ && offset < 4)
		set_intx(load_le(&m[0], 4) != 0);
}

// ---- PciSegment --------------------------------------------------------------------------

void PciSegment::add(int dev, int fn, std::unique_ptr<PciFunction> function)
{
	function->plug(this);
	fns_[dev][fn] = std::move(function);
	// Software looks at functions 1-7 only if function 0 announces them, so the flag is set
	// whichever of them is added first.
	if (fn > 0 && fns_[dev][0])
		fns_[dev][0]->set_multifunction(true);
	else if (fn == 0)
		for (int f = 1; f < 8; f++)
			if (fns_[dev][f])
				fns_[dev][0]->set_multifunction(true);
}

void PciSegment::reset_all()
{
	// A bridge passes its reset on to the segment behind it, so this covers the whole tree below.
	for (auto &slot : fns_)
		for (auto &f : slot)
			if (f)
				f->reset();
}

// The parent passes number in because bus numbers are assigned by software and held in the bridge
// above, not in the segment.
bool PciSegment::config(u32 number, u32 bus, u32 dev, u32 fn, u32 reg, bool write, u32 *value)
{
	if (bus == number) {
		PciFunction *f = fns_[dev][fn].get();
		if (!f)
			return false;
		if (write)
			f->config_write(reg, *value);
		else
			*value = f->config_read(reg);
		return true;
	}
	for (auto &slot : fns_)
		for (auto &f : slot) {
			u8 sec, sub;
			// A secondary number of 0 means the bridge is not yet numbered, and nothing is routed
			// through it. With secondary 1 and subordinate 3, a cycle for bus 2 goes down here and
			// is routed again on bus 1.
			if (f && f->bus_range(&sec, &sub) && sec && bus >= sec && bus <= sub)
				return f->secondary()->config(sec, bus, dev, fn, reg, write, value);
		}
	return false;
}

bool PciSegment::access(PciSpace space, u32 addr, unsigned size, bool write, u32 *value)
{
	// The order is by device, then function, and the first to claim the cycle ends the search.
	for (auto &slot : fns_)
		for (auto &f : slot)
			if (f && f->access(space, addr, size, write, value))
				return true;
	return false;
}

void PciSegment::collect(u32 number, int root_dev, std::vector<Place> *out) const
{
	for (int dev = 0; dev < 32; dev++)
		for (int fn = 0; fn < 8; fn++) {
			PciFunction *f = fns_[dev][fn].get();
			if (!f)
				continue;
			// On the root segment each device is its own root; below a bridge the first value is
			// handed down. A function behind bus 0 device 8 is reported with root 8 at any depth.
			int root = root_dev < 0 ? dev : root_dev;
			out->push_back({f, number, root, dev});
			u8 sec, sub;
			if (f->bus_range(&sec, &sub))
				f->secondary()->collect(sec, root, out);
		}
}

bool pci_add_at(PciSegment *root, const std::string &location, std::unique_ptr<PciFunction> fn, std::string *error)
{
	// "D/D/D.F": walk the bridges, then place the function.
	PciSegment *seg = root;
	// "8/4.1" means the bridge at device 8, then device 4 function 1 on the segment behind it. On
	// failure the function is destroyed with fn and the tree is unchanged.
	size_t pos = 0;
	for (;;) {
		size_t slash = location.find('/', pos);
		std::string part = location.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
		char *end;
		unsigned long dev = strtoul(part.c_str(), &end, 0);
		unsigned long func = 0;
		if (end == part.c_str() || dev > 31) {
			*error = "bad location " + location;
			return false;
		}
		if (slash == std::string::npos) {
			if (*end == '.') {
				const char *f = end + 1;
				func = strtoul(f, &end, 0);
				if (end == f || func > 7) {
					*error = "bad location " + location;
					return false;
				}
			}
			// Anything left after the numbers makes the location invalid.
			if (*end) {
				*error = "bad location " + location;
				return false;
			}
			if (seg->function(static_cast<int>(dev), static_cast<int>(func))) {
				*error = "location " + location + " is taken";
				return false;
			}
			seg->add(static_cast<int>(dev), static_cast<int>(func), std::move(fn));
			return true;
		}
		// A bridge is named by its device number alone and looked up as function 0, so "8.0/4" is
		// refused.
		PciFunction *bridge = *end ? nullptr : seg->function(static_cast<int>(dev), 0);
		if (!bridge || !bridge->secondary()) {
			*error = "no bridge at " + location.substr(0, slash);
			return false;
		}
		seg = bridge->secondary();
		pos = slash + 1;
	}
}

// ---- PciToPciBridge ----------------------------------------------------------------------

PciToPciBridge::PciToPciBridge(u16 vendor, u16 device, bool pref64)
	: vendor_(vendor), device_(device), pref64_(pref64), bus_(&up_)
{
	// The secondary segment has up_ as its port, and this pointer is up_'s way back to the bridge.
	up_.self = this;
}

u32 PciToPciBridge::config_read(u32 reg)
{
	u32 r = reg < 0x100 ? regs_[reg / 4] : 0;
	switch (reg) {
	case 0x00: return static_cast<u32>(device_) << 16 | vendor_;
	case 0x08: return 0x06040000;
	// Header type 1 marks a bridge; only the cache line and latency bytes come from software.
	case 0x0C: return 0x00010000 | (r & 0xFFFF);
	case 0x1C: return (r & 0x0000F0F0) | 0x0101;  // 32-bit I/O addressing
	case 0x24: return (r & 0xFFF0FFF0) | (pref64_ ? 0x00010001 : 0);
	case 0x28:
	case 0x2C: return pref64_ ? r : 0;
	default: return r;
	}
}

void PciToPciBridge::config_write(u32 reg, u32 value)
{
	if (reg >= 0x100)
		return;
	// Each register stores only its writable bits, and config_read() adds the fixed ones.
	u32 &r = regs_[reg / 4];
	switch (reg) {
	case 0x04: r = value & kCommandMask; break;
	case 0x0C: r = value & 0xFFFF; break;
	case 0x18:
	// New bus numbers in 0x18 steer configuration cycles from the next one on.
	case 0x30: r = value; break;
	case 0x1C: r = value & 0xF0F0; break;
	case 0x20:
	case 0x24: r = value & 0xFFF0FFF0; break;
	case 0x28:
	case 0x2C: r = pref64_ ? value : 0; break;
	case 0x3C: {
		// Bridge control bit 6 (bit 22 here) asserts the secondary bus's
		// reset: everything behind the bridge starts again.
		bool was_reset = r & 0x00400000;
		r = value & 0x0FFF00FF;
		// Only the rising edge resets. Holding the bit set does not repeat it, and the bridge's
		// own registers keep their values.
		if (!was_reset && (r & 0x00400000)) {
			bus_resets_++;
			bus_.reset_all();
		}
		break;
	}
	default: break;  // ids, class, BARs and ROM are not implemented
	}
}

void PciToPciBridge::reset()
{
	// Bus numbers and windows are lost as well, so functions behind the bridge stay out of reach
	// until software programs it again.
	std::fill(std::begin(regs_), std::end(regs_), 0u);
	bus_.reset_all();
}

bool PciToPciBridge::bus_range(u8 *sec, u8 *sub) const
{
	*sec = secondary_number();
	*sub = subordinate_number();
	return true;
}

// Decodes a window into an inclusive range. I/O has 4 KiB steps: 0x2010 gives 0x1000-0x2FFF.
// Memory has 1 MiB steps: 0x51F05000 gives 0x50000000-0x51FFFFFF.
bool PciToPciBridge::window(PciSpace space, bool prefetch, u32 *base, u32 *limit) const
{
	if (space == PciSpace::Io) {
		u32 io = regs_[0x1C / 4], upper = regs_[0x30 / 4];
		*base = (io & 0xF0) << 8 | (upper & 0xFFFF) << 16;
		*limit = ((io >> 8) & 0xF0) << 8 | 0xFFF | (upper >> 16) << 16;
	} else {
		u32 r = regs_[(prefetch ? 0x24 : 0x20) / 4];
		// Nonzero upper halves put the window above 4 GiB, where 32-bit bus addresses cannot
		// reach.
		if (prefetch && pref64_ && (regs_[0x28 / 4] || regs_[0x2C / 4]))
			return false;
		*base = (r & 0xFFF0) << 16;
		*limit = (r & 0xFFF00000) | 0xFFFFF;
	}
	// Software closes a window by setting its base above its limit. All-zero registers leave the
	// first step open, so after a reset the command bits are what keep cycles out.
	return *base <= *limit;
}

bool PciToPciBridge::access(PciSpace space, u32 addr, unsigned size, bool write, u32 *value)
{
	// The bridge's own I/O and memory enables gate everything behind it, whatever the functions
	// there have enabled.
	u32 command = regs_[0x04 / 4];
	if (!(command & (space == PciSpace::Io ? kCmdIo : kCmdMem)))
		return false;
	u32 base, limit;
	bool inside = window(space, false, &base, &limit) && addr >= base && addr <= limit;
	if (!inside && space == PciSpace::Mem)
		inside = window(space, true, &base, &limit) && addr >= base && addr <= limit;
	if (!inside)
		return false;
	// The bridge claims what its windows hold; nothing behind it answering
	// is a master abort on the secondary side.
	if (!bus_.access(space, addr, size, write, value) && !write)
		*value = 0xFFFFFFFF;
	return true;
}

}  // namespace sim
