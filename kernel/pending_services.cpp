// Stand-ins for kernel services whose owners have not landed yet, so that
// nothing the kernel refers to resolves to address 0. They are weak: the
// owner's definition replaces its stand-in at link time, and the owner
// deletes the stand-in when it lands.
#include "ioport.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// K3: the roots of the I/O-port and memory resource trees. The tree
// operations are not there yet, so nothing is entered below them.
PENDING_SERVICE resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
PENDING_SERVICE resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};

// K4: loading and unloading modules stays allowed (no loader exists yet).
PENDING_SERVICE int modules_disabled;

}  // namespace quarn
