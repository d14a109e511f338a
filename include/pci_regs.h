// The PCI configuration space as the hardware lays it out: register
// offsets, their bits, and the capability ids, shared by the PCI core and
// the drivers of PCI functions.
#pragma once

#include "types.h"

namespace quarn {

// ---- The header common to all types ---------------------------------------------------
constexpr int PCI_VENDOR_ID = 0x00;	// 16 bits
constexpr int PCI_DEVICE_ID = 0x02;	// 16 bits
constexpr int PCI_COMMAND = 0x04;	// 16 bits
constexpr u16 PCI_COMMAND_IO = 0x0001;
constexpr u16 PCI_COMMAND_MEMORY = 0x0002;
constexpr u16 PCI_COMMAND_MASTER = 0x0004;
constexpr u16 PCI_COMMAND_INVALIDATE = 0x0010;
constexpr u16 PCI_COMMAND_PARITY = 0x0040;
constexpr u16 PCI_COMMAND_SERR = 0x0100;
constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x0400;
constexpr int PCI_STATUS = 0x06;  // 16 bits
constexpr u16 PCI_STATUS_INTERRUPT = 0x0008;
constexpr u16 PCI_STATUS_CAP_LIST = 0x0010;
constexpr int PCI_CLASS_REVISION = 0x08;  // revision in 7:0, class in 31:8
constexpr int PCI_REVISION_ID = 0x08;
constexpr int PCI_CLASS_PROG = 0x09;
constexpr int PCI_CLASS_DEVICE = 0x0A;
constexpr int PCI_CACHE_LINE_SIZE = 0x0C;  // in 32-bit words
constexpr int PCI_LATENCY_TIMER = 0x0D;
constexpr int PCI_HEADER_TYPE = 0x0E;
constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
constexpr u8 PCI_HEADER_TYPE_CARDBUS = 2;
constexpr u8 PCI_HEADER_MULTI_FUNCTION = 0x80;
constexpr int PCI_BIST = 0x0F;
constexpr int PCI_BASE_ADDRESS_0 = 0x10;
constexpr int PCI_BASE_ADDRESS_1 = 0x14;
constexpr int PCI_BASE_ADDRESS_2 = 0x18;
constexpr int PCI_BASE_ADDRESS_5 = 0x24;
constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x01;
constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_MASK = 0x06;
constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;
constexpr u32 PCI_BASE_ADDRESS_MEM_MASK = 0xFFFFFFF0;
constexpr u32 PCI_BASE_ADDRESS_IO_MASK = 0xFFFFFFFC;
constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2C;
constexpr int PCI_SUBSYSTEM_ID = 0x2E;
constexpr int PCI_ROM_ADDRESS = 0x30;
constexpr u32 PCI_ROM_ADDRESS_ENABLE = 0x01;
constexpr u32 PCI_ROM_ADDRESS_MASK = 0xFFFFF800;
constexpr int PCI_CAPABILITY_LIST = 0x34;
constexpr int PCI_INTERRUPT_LINE = 0x3C;
constexpr int PCI_INTERRUPT_PIN = 0x3D;

// ---- Type 1: PCI-to-PCI bridges -------------------------------------------------------
constexpr int PCI_PRIMARY_BUS = 0x18;
constexpr int PCI_SECONDARY_BUS = 0x19;
constexpr int PCI_SUBORDINATE_BUS = 0x1A;
constexpr int PCI_SEC_LATENCY_TIMER = 0x1B;
constexpr int PCI_IO_BASE = 0x1C;
constexpr int PCI_IO_LIMIT = 0x1D;
constexpr u8 PCI_IO_RANGE_TYPE_MASK = 0x0F;
constexpr u8 PCI_IO_RANGE_TYPE_32 = 0x01;
constexpr int PCI_SEC_STATUS = 0x1E;
constexpr int PCI_MEMORY_BASE = 0x20;
constexpr int PCI_MEMORY_LIMIT = 0x22;
constexpr int PCI_PREF_MEMORY_BASE = 0x24;
constexpr int PCI_PREF_MEMORY_LIMIT = 0x26;
constexpr u16 PCI_PREF_RANGE_TYPE_MASK = 0x0F;
constexpr u16 PCI_PREF_RANGE_TYPE_64 = 0x01;
constexpr int PCI_PREF_BASE_UPPER32 = 0x28;
constexpr int PCI_PREF_LIMIT_UPPER32 = 0x2C;
constexpr int PCI_IO_BASE_UPPER16 = 0x30;
constexpr int PCI_IO_LIMIT_UPPER16 = 0x32;
constexpr int PCI_ROM_ADDRESS1 = 0x38;
constexpr int PCI_BRIDGE_CONTROL = 0x3E;
constexpr u16 PCI_BRIDGE_CTL_MASTER_ABORT = 0x0020;
constexpr u16 PCI_BRIDGE_CTL_BUS_RESET = 0x0040;  // secondary bus reset

// ---- Type 2: CardBus bridges ---------------------------------------------------------
constexpr int PCI_CB_CAPABILITY_LIST = 0x14;
constexpr int PCI_CB_MEMORY_BASE_0 = 0x1C;
constexpr int PCI_CB_MEMORY_LIMIT_0 = 0x20;
constexpr int PCI_CB_MEMORY_BASE_1 = 0x24;
constexpr int PCI_CB_MEMORY_LIMIT_1 = 0x28;
constexpr int PCI_CB_IO_BASE_0 = 0x2C;
constexpr int PCI_CB_IO_LIMIT_0 = 0x30;
constexpr int PCI_CB_IO_BASE_1 = 0x34;
constexpr int PCI_CB_IO_LIMIT_1 = 0x38;
constexpr int PCI_CB_BRIDGE_CONTROL = 0x3E;
constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 = 0x0100;
constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 = 0x0200;
constexpr int PCI_CB_SUBSYSTEM_VENDOR_ID = 0x40;
constexpr int PCI_CB_SUBSYSTEM_ID = 0x42;
constexpr u8 PCI_CB_LATENCY_TIMER = 176;

// ---- Capabilities --------------------------------------------------------------------
constexpr int PCI_CAP_LIST_ID = 0;
constexpr int PCI_CAP_LIST_NEXT = 1;
constexpr u8 PCI_CAP_ID_PM = 0x01;
constexpr u8 PCI_CAP_ID_AGP = 0x02;
constexpr u8 PCI_CAP_ID_VPD = 0x03;
constexpr u8 PCI_CAP_ID_MSI = 0x05;
constexpr u8 PCI_CAP_ID_PCIX = 0x07;
constexpr u8 PCI_CAP_ID_HT = 0x08;
constexpr u8 PCI_CAP_ID_VNDR = 0x09;
constexpr u8 PCI_CAP_ID_SSVID = 0x0D;
constexpr u8 PCI_CAP_ID_AGP3 = 0x0E;
constexpr u8 PCI_CAP_ID_EXP = 0x10;
constexpr u8 PCI_CAP_ID_MSIX = 0x11;
constexpr u8 PCI_CAP_ID_AF = 0x13;

// The power-management capability.
constexpr int PCI_PM_PMC = 2;
constexpr u16 PCI_PM_CAP_VER_MASK = 0x0007;
constexpr u16 PCI_PM_CAP_D1 = 0x0200;
constexpr u16 PCI_PM_CAP_D2 = 0x0400;
constexpr u16 PCI_PM_CAP_PME_MASK = 0xF800;  // PME from D0, D1, D2, D3hot, D3cold
constexpr int PCI_PM_CAP_PME_SHIFT = 11;
constexpr int PCI_PM_CTRL = 4;
constexpr u16 PCI_PM_CTRL_STATE_MASK = 0x0003;
constexpr u16 PCI_PM_CTRL_NO_SOFT_RESET = 0x0008;
constexpr u16 PCI_PM_CTRL_PME_ENABLE = 0x0100;
constexpr u16 PCI_PM_CTRL_PME_STATUS = 0x8000;

// The advanced-features capability.
constexpr int PCI_AF_CAP = 3;
constexpr u8 PCI_AF_CAP_TP = 0x01;
constexpr u8 PCI_AF_CAP_FLR = 0x02;
constexpr int PCI_AF_CTRL = 4;
constexpr u8 PCI_AF_CTRL_FLR = 0x01;
constexpr int PCI_AF_STATUS = 5;
constexpr u16 PCI_AF_STATUS_TP = 0x0100;  // as bit 8 of the word at PCI_AF_CTRL

constexpr int PCI_MSI_FLAGS = 2;
constexpr u16 PCI_MSI_FLAGS_ENABLE = 0x0001;
constexpr int PCI_MSIX_FLAGS = 2;
constexpr u16 PCI_MSIX_FLAGS_MASKALL = 0x4000;
constexpr u16 PCI_MSIX_FLAGS_ENABLE = 0x8000;

constexpr int PCI_VPD_ADDR = 2;
constexpr u16 PCI_VPD_ADDR_F = 0x8000;
constexpr int PCI_VPD_DATA = 4;

constexpr int PCI_X_CMD = 2;
constexpr int PCI_X_STATUS = 4;
constexpr int PCI_X_SSTATUS = 2;  // in the bridge form of the capability

// The PCI Express capability.
constexpr int PCI_EXP_FLAGS = 0x02;
constexpr u16 PCI_EXP_FLAGS_VERS = 0x000F;
constexpr u16 PCI_EXP_FLAGS_TYPE = 0x00F0;
constexpr u16 PCI_EXP_FLAGS_SLOT = 0x0100;
constexpr int PCI_EXP_TYPE_ENDPOINT = 0x0;
constexpr int PCI_EXP_TYPE_LEG_END = 0x1;
constexpr int PCI_EXP_TYPE_ROOT_PORT = 0x4;
constexpr int PCI_EXP_TYPE_UPSTREAM = 0x5;
constexpr int PCI_EXP_TYPE_DOWNSTREAM = 0x6;
constexpr int PCI_EXP_TYPE_PCI_BRIDGE = 0x7;
constexpr int PCI_EXP_TYPE_PCIE_BRIDGE = 0x8;
constexpr int PCI_EXP_TYPE_RC_EC = 0xA;
constexpr int PCI_EXP_DEVCAP = 0x04;
constexpr u32 PCI_EXP_DEVCAP_PAYLOAD = 0x00000007;
constexpr u32 PCI_EXP_DEVCAP_FLR = 0x10000000;
constexpr int PCI_EXP_DEVCTL = 0x08;
constexpr u16 PCI_EXP_DEVCTL_PAYLOAD = 0x00E0;
constexpr u16 PCI_EXP_DEVCTL_READRQ = 0x7000;
constexpr u16 PCI_EXP_DEVCTL_BCR_FLR = 0x8000;
constexpr int PCI_EXP_DEVSTA = 0x0A;
constexpr u16 PCI_EXP_DEVSTA_TRPND = 0x0020;
constexpr int PCI_EXP_LNKCAP = 0x0C;
constexpr int PCI_EXP_LNKCTL = 0x10;
constexpr int PCI_EXP_LNKSTA = 0x12;
constexpr u16 PCI_EXP_LNKSTA_CLS = 0x000F;
constexpr u16 PCI_EXP_LNKSTA_NLW = 0x03F0;
constexpr int PCI_EXP_SLTCAP = 0x14;
constexpr u32 PCI_EXP_SLTCAP_HPC = 0x00000040;
constexpr int PCI_EXP_SLTCTL = 0x18;
constexpr int PCI_EXP_SLTSTA = 0x1A;
constexpr u16 PCI_EXP_SLTSTA_PDS = 0x0040;
constexpr int PCI_EXP_RTCTL = 0x1C;
constexpr u16 PCI_EXP_RTCTL_CRSSVE = 0x0010;
constexpr int PCI_EXP_RTCAP = 0x1E;
constexpr u16 PCI_EXP_RTCAP_CRSVIS = 0x0001;
constexpr int PCI_EXP_RTSTA = 0x20;
constexpr int PCI_EXP_DEVCAP2 = 0x24;
constexpr u32 PCI_EXP_DEVCAP2_ARI = 0x00000020;
constexpr int PCI_EXP_DEVCTL2 = 0x28;
constexpr u16 PCI_EXP_DEVCTL2_ARI = 0x0020;
constexpr int PCI_EXP_LNKCAP2 = 0x2C;
constexpr int PCI_EXP_LNKCTL2 = 0x30;
constexpr int PCI_EXP_LNKSTA2 = 0x32;
constexpr int PCI_EXP_SLTCTL2 = 0x38;

// Extended capabilities (at 0x100 and above).
constexpr int PCI_CFG_SPACE_SIZE = 256;
constexpr int PCI_CFG_SPACE_EXP_SIZE = 4096;
constexpr u16 PCI_EXT_CAP_ID_VC = 2;
constexpr u16 PCI_EXT_CAP_ID_MFVC = 8;
constexpr u16 PCI_EXT_CAP_ID_VC9 = 9;
// Virtual-channel capability registers (offsets from the capability).
constexpr int PCI_VC_PORT_CAP1 = 0x04;
constexpr int PCI_VC_PORT_CAP2 = 0x08;
constexpr int PCI_VC_PORT_CTRL = 0x0C;
constexpr int PCI_VC_PORT_STATUS = 0x0E;
constexpr int PCI_VC_RES_CAP = 0x10;
constexpr int PCI_VC_RES_CTRL = 0x14;
constexpr int PCI_VC_RES_STATUS = 0x1A;
constexpr u32 PCI_VC_RES_CTRL_LOAD_TABLE = 0x00010000;
constexpr u32 PCI_VC_RES_CTRL_ARB_SELECT = 0x000E0000;
constexpr u32 PCI_VC_RES_CTRL_ID = 0x07000000;
constexpr u32 PCI_VC_RES_CTRL_ENABLE = 0x80000000;
constexpr u16 PCI_VC_RES_STATUS_TABLE = 0x0001;
constexpr u16 PCI_VC_RES_STATUS_NEGO = 0x0002;
constexpr u16 PCI_EXT_CAP_ID_ACS = 13;
constexpr u16 PCI_EXT_CAP_ID_ARI = 14;
constexpr int PCI_ARI_CAP = 4;

// ---- Device and function numbers -------------------------------------------------------
constexpr unsigned int PCI_DEVFN(unsigned int slot, unsigned int func) { return ((slot & 0x1f) << 3) | (func & 0x07); }
constexpr unsigned int PCI_SLOT(unsigned int devfn) { return (devfn >> 3) & 0x1f; }
constexpr unsigned int PCI_FUNC(unsigned int devfn) { return devfn & 0x07; }

// ---- Classes (the upper 16 bits of the 24-bit class code) ------------------------------
constexpr u32 PCI_CLASS_NOT_DEFINED = 0x0000;
constexpr u32 PCI_CLASS_STORAGE_IDE = 0x0101;
constexpr u32 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u32 PCI_BASE_CLASS_DISPLAY = 0x03;
constexpr u32 PCI_CLASS_BRIDGE_HOST = 0x0600;
constexpr u32 PCI_CLASS_BRIDGE_PCI = 0x0604;
constexpr u32 PCI_CLASS_BRIDGE_CARDBUS = 0x0607;
constexpr u32 PCI_CLASS_SYSTEM_PIC = 0x0800;
constexpr u32 PCI_CLASS_SERIAL_USB = 0x0C03;
constexpr u32 PCI_CLASS_NETWORK_ETHERNET = 0x0200;

}  // namespace quarn
