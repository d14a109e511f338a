/*
 * Four small PCI drivers whose callbacks leave their outcomes in shared globals that other code
 * can read. One device-level initcall registers them in turn, and the first nonzero result ends
 * the sequence and is returned. The pcitest driver does the most: its probe enables the function,
 * maps BAR 1 and then takes a shared interrupt, and its remove undoes those steps in reverse.
 */
#include "pci_test_drivers.h"

#include "errno.h"
#include "init.h"
#include "io.h"
#include "irq.h"

namespace quarn::pci_test {

int interrupts;
void *doorbell;
int classless_enable_result = 1;
const pci_id_entry *override_id;

namespace {

// The doorbell's first dword holds the function's interrupt pin.
int pcitest_interrupt(unsigned int, void *)
{
	// The line is shared, so a zero dword means that another device raised the interrupt and its
	// handler must get a turn.
	if (!ioread32(doorbell))
		return IRQ_IGNORED;
	iowrite32(0, doorbell);
	interrupts++;
	return IRQ_CLAIMED;
}

int pcitest_probe(pci_dev *dev, const pci_id_entry *)
{
	int ret = pci_enable_device(dev);
	if (ret)
		return ret;
	pci_set_master(dev);
	// Mapped before request_irq because the handler reads the doorbell and can run as soon as it
	// is registered.
	doorbell = pci_iomap(dev, 1, 0);
	if (!doorbell) {
		pci_disable_device(dev);
		return -ENOMEM;
	}
	ret = request_irq(dev->irq, pcitest_interrupt, IRQA_SHARED, "pcitest", dev);
	if (ret) {
		pci_iounmap(dev, doorbell);
		pci_disable_device(dev);
	}
	return ret;
}

void pcitest_remove(pci_dev *dev)
{
	// Freed first, so that no interrupt reaches the handler once the doorbell is unmapped.
	free_irq(dev->irq, dev);
	pci_iounmap(dev, doorbell);
	doorbell = nullptr;
	pci_disable_device(dev);
}

int classless_probe(pci_dev *dev, const pci_id_entry *)
{
	classless_enable_result = pci_enable_device(dev);
	return classless_enable_result;
}

int one_probe(pci_dev *, const pci_id_entry *) { return 1; }

int override_probe(pci_dev *, const pci_id_entry *id)
{
	override_id = id;
	return 0;
}

const pci_id_entry pcitest_ids[] = {
	{0x1106, 0x3106, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{},
};
const pci_id_entry classless_ids[] = {
	{0x1234, 0x00c0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{},
};
const pci_id_entry one_ids[] = {
	{0x1234, 0x0007, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{},
};

int pci_test_drivers_init()
{
	int ret = pci_register_driver(&pcitest_driver);
	if (!ret)
		ret = pci_register_driver(&classless_driver);
	if (!ret)
		ret = pci_register_driver(&one_driver);
	if (!ret)
		ret = pci_register_driver(&override_driver);
	return ret;
}
device_initcall(pci_test_drivers_init);

}  // namespace

pci_driver_descriptor pcitest_driver = {
	.name = "pcitest", .id_table = pcitest_ids, .probe = pcitest_probe, .remove = pcitest_remove};
pci_driver_descriptor classless_driver = {
	.name = "pcitest_classless", .id_table = classless_ids, .probe = classless_probe};
pci_driver_descriptor one_driver = {.name = "pcitest_one", .id_table = one_ids, .probe = one_probe};
pci_driver_descriptor override_driver = {.name = "pcitest_override", .probe = override_probe};

}  // namespace quarn::pci_test
