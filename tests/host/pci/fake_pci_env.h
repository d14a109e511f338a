// The PCI core on the host: a configuration space built from the
// emulator's own bus model (functions, bridges, sized BARs), configuration
// operations over it that count every cycle, and stand-ins for the device
// model, the architecture's hooks and the sleeping calls the core makes.
#pragma once

#include "kernel_errno.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "devices/pci_bus.h"
#include "pci.h"

namespace fake_pci {

// The root segment (bus 0) the operations below reach.
sim::PciSegment &root();
// Empties the bus and the counts.
void reset_bus();

// The configuration operations over root(); reads and writes of dwords
// (narrower writes are read-modify-write, as on the board's bridge).
extern quarn::pci_config_ops_table ops;
// Reads counted by (bus, dev_fn, register).
int reads(unsigned int bus, unsigned int dev_fn, int where);
int total_reads();

// Sleeps the core asked for, in order, and whether interrupts were off
// during any of them.
std::vector<unsigned int> &sleeps();
bool slept_with_irqs_off();
// Runs the delayed work queued so far (the delays pass at once); the
// number of items run.
int run_delayed_work();
// Makes mutex_trylock of the lock fail while held.
void hold_mutex(quarn::mutex *lock, bool held);

// A host controller with the board's windows and a root bus scanned
// through ops; remove() takes it down again.
struct host {
	quarn::resource mem{0x50000000, 0x5fffffff, "PCI MEM1", quarn::IORESOURCE_MEM, nullptr, nullptr, nullptr};
	quarn::resource io{0x18800000, 0x188fffff, "PCI I/O1", quarn::IORESOURCE_IO, nullptr, nullptr, nullptr};
	quarn::resource busn{0, 0xff, "PCI busn", quarn::IORESOURCE_BUS, nullptr, nullptr, nullptr};
	quarn::pci_host_controller hose{};
	quarn::pci_bus *bus = nullptr;

	quarn::pci_bus *scan();
	void remove();
};

// A generic function for root() or behind a bridge (see
// sim::Rc32434PciBridge::add for the location form).
sim::GenericPciFunction *add_function(const std::string &location, sim::PciHeaderFunction::Ids ids);
void add_bridge(const std::string &location);
void add(const std::string &location, std::unique_ptr<sim::PciFunction> fn);

// A device by bus and dev_fn (no reference kept).
quarn::pci_dev *find(unsigned int bus, unsigned int dev_fn);

}  // namespace fake_pci
