// The PCI scan's figure, from a benchmark module in the shipped kernel:
// what the board's start-up does for its controller (scan the root bus,
// size and assign its resources, add the devices, set their interrupt
// lines), done again after the root bus and its devices are removed. The consoles are stopped while it is counted,
// as on a quiet boot: the scan's messages reach the log, not the serial
// line, whose speed would be the figure otherwise.
#include "../common/bench_module.h"

#include "console.h"
#include "pci.h"

using namespace quarn;

namespace {

int count_functions()
{
	int n = 0;
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		n++;
	return n;
}

void run()
{
	pci_bus *bus = pci_find_next_bus(nullptr);
	bench_check(bus != nullptr, "a root bus", 1, 0);
	if (!bus)
		return;
	pci_host_controller *hose = bus->host_data;
	int functions = count_functions();
	bench_check(functions == 3, "three functions on the bus", 3, functions);

	pci_stop_root_bus(bus);
	pci_remove_root_bus(bus);
	bench_check(count_functions() == 0, "all gone with the root bus", 0, count_functions());

	for (console *c = console_drivers; c; c = c->next)
		console_stop(c);
	unsigned long start = quarn_icount();
	pci_host_scan_controller(hose);
	pci_fixup_irqs(pci_common_swizzle, pci_host_map_irq);
	unsigned long spent = quarn_icount() - start;
	for (console *c = console_drivers; c; c = c->next)
		console_start(c);

	bench_check(count_functions() == functions, "the same functions again", functions, count_functions());
	printk("pci scan of three functions: %lu instructions\n", spent);
}

}  // namespace

BENCH_MODULE("pci_bench", run);
