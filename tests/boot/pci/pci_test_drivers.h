// PCI drivers of the PCI boot tests, registered at the device level:
// "pcitest" for 1106:3106 (enables the function, takes its interrupt and
// maps its doorbell BAR), "pcitest_classless" for 1234:00c0 (only tries to
// enable it), "pcitest_one" for 1234:0007 (its probe returns 1) and
// "pcitest_override" without ids (bound through driver_override).
#pragma once

#include "pci.h"

namespace quarn::pci_test {

extern pci_driver_descriptor pcitest_driver, classless_driver, one_driver, override_driver;
// What the probes saw.
extern int interrupts;		     // taken by pcitest's handler
extern void *doorbell;		     // pcitest's mapping of BAR 1
extern int classless_enable_result;  // pci_enable_device in pcitest_classless
extern const pci_id_entry *override_id;  // the entry pcitest_override's probe got

}  // namespace quarn::pci_test
