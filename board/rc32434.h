// Register blocks of the RC32434 that the board code drives, as uncached
// addresses, and the offsets of their registers. Private to board/.
#pragma once

#include "io.h"
#include "types.h"

namespace quarn {

// Soft reset: writing RC32434_RESET_VALUE restarts the SoC.
constexpr u32 RC32434_RESET_REG = 0xB8008000;
constexpr u32 RC32434_RESET_VALUE = 0x80000001;

// Device controller: chip select n has its base register at 0x10 * n and
// its mask register at 0x10 * n + 4. A mask of 0 means nothing is fitted.
constexpr u32 RC32434_DEVCTL = 0xB8010000;
constexpr u32 DEVCTL_BASE(unsigned int cs) { return 0x10 * cs; }
constexpr u32 DEVCTL_MASK(unsigned int cs) { return 0x10 * cs + 4; }
constexpr unsigned int DEVCTL_CS_CF = 1;
constexpr unsigned int DEVCTL_CS_NAND = 2;
constexpr unsigned int DEVCTL_CS_LATCH = 3;

// DDR controller: the base and the mask of the address bits that select
// the DDR memory.
constexpr u32 RC32434_DDR = 0xB8018000;
constexpr u32 DDR_BASE = 0x00;
constexpr u32 DDR_MASK = 0x04;

// Interrupt groups: pending, test and mask registers, one block per group.
constexpr u32 RC32434_INTC = 0xB8038000;
constexpr u32 INTC_GROUP_STRIDE = 0x0C;
constexpr u32 INTC_PEND = 0x00;
constexpr u32 INTC_TEST = 0x04;
constexpr u32 INTC_MASK = 0x08;

// GPIO bank, bit n = pin n in each register.
constexpr u32 RC32434_GPIO = 0xB8050000;
constexpr u32 GPIO_FUNC = 0x00;    // 1: the pin serves its SoC function
constexpr u32 GPIO_CFG = 0x04;     // 1: output
constexpr u32 GPIO_DATA = 0x08;
constexpr u32 GPIO_ILEVEL = 0x0C;  // the level that interrupts
constexpr u32 GPIO_ISTAT = 0x10;   // pending pin interrupts, written 0 to clear

// The UART: 16550 registers 4 bytes apart.
constexpr u32 RC32434_UART0 = 0xB8058000;

// PCI bridge: control and status, the configuration address and data
// pair, the four local windows (address, control, mapping, 12 bytes
// apart), decoupled access, the timers and the messaging unit.
constexpr u32 RC32434_PCI = 0xB8080000;
constexpr u32 PCI_PCIC = 0x00;
constexpr u32 PCI_PCIS = 0x04;
constexpr u32 PCI_PCISM = 0x08;
constexpr u32 PCI_PCICFGA = 0x0C;
constexpr u32 PCI_PCICFGD = 0x10;
constexpr u32 PCI_LBA(unsigned int n) { return 0x14 + 12 * n; }
constexpr u32 PCI_LBAC(unsigned int n) { return 0x18 + 12 * n; }
constexpr u32 PCI_LBAM(unsigned int n) { return 0x1C + 12 * n; }
constexpr u32 PCI_PCIDAC = 0x44;
constexpr u32 PCI_PCIDAS = 0x48;
constexpr u32 PCI_PCIDASM = 0x4C;
constexpr u32 PCI_PCITC = 0x5C;
constexpr u32 PCI_MU_IIC = 0x8024;  // messaging unit: inbound interrupt cause
constexpr u32 PCI_MU_IIM = 0x8028;  // inbound interrupt mask
constexpr u32 PCI_MU_OIC = 0x8030;  // outbound interrupt cause
constexpr u32 PCI_MU_OIM = 0x8034;  // outbound interrupt mask

// Two mask bytes of a board device on the device bus.
constexpr u32 RB532_BOARD_DEV_MASK0 = 0xB900000D;
constexpr u32 RB532_BOARD_DEV_MASK1 = 0xB900000E;

}  // namespace quarn
