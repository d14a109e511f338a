// Corrections for particular devices, run by the core at fixed points of
// a device's life (early, header, final, enable ...), and the reset
// methods of particular devices that the reset code tries first.
#include "pci_internal.h"

#include "errno.h"
#include "io.h"
#include "jiffies.h"
#include "timer.h"

namespace quarn {

bool pci_final_fixups_enabled;

namespace {

struct pci_fixup_entry {
	u16 vendor, device;  // 0xffff: any
	u32 class_code;	     // 0xffffffff: any
	u32 class_shift;
	void (*hook)(pci_dev *dev);
};
static_assert(sizeof(pci_fixup_entry) == 16);

constexpr u16 ANY = 0xffff;
constexpr u32 ANY_CLASS = 0xffffffff;

// ---- Hooks --------------------------------------------------------------------------------

void quirk_decode_always_on(pci_dev *dev) { dev->decode_always_on = true; }

// A conventional PCI bridge below a PCI Express one: DMA arrives with the
// PCI Express bridge's requester id.
void quirk_bridge_dma_alias(pci_dev *dev)
{
	if (pci_is_root_bus(dev->bus) || dev->header_type != PCI_HEADER_TYPE_BRIDGE || pci_is_pcie(dev))
		return;
	pci_dev *parent = dev->bus->bridge_dev;
	if (pci_is_pcie(parent) && pci_pcie_type(parent) != PCI_EXP_TYPE_PCI_BRIDGE)
		dev->device_flags |= PCI_DEV_FLAGS_PCIE_BRIDGE_ALIAS;
}

// Adaptec 0x9005:0x0285 with subsystem 0x9005:0x02bb aliases device 1,
// function 0.
const pci_id_entry fixed_dma_alias_tbl[] = {
	{0x9005, 0x0285, 0x9005, 0x02bb, 0, 0, PCI_DEVFN(1, 0)},
	{0, 0, 0, 0, 0, 0, 0},
};

void quirk_fixed_dma_alias(pci_dev *dev)
{
	const pci_id_entry *id = pci_match_id(fixed_dma_alias_tbl, dev);
	if (!id)
		return;
	dev->dma_alias_fn = static_cast<u8>(id->driver_data);
	dev->device_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
	dev_info(&dev->dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(dev->dma_alias_fn),
		 PCI_FUNC(dev->dma_alias_fn));
}

void dma_alias_to(pci_dev *dev, unsigned int fn)
{
	if (PCI_FUNC(dev->dev_fn) == fn)
		return;
	dev->dma_alias_fn = static_cast<u8>(PCI_DEVFN(PCI_SLOT(dev->dev_fn), fn));
	dev->device_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
}
void quirk_dma_func1_alias(pci_dev *dev) { dma_alias_to(dev, 1); }
void quirk_dma_func0_alias(pci_dev *dev) { dma_alias_to(dev, 0); }

void quirk_no_pm_reset(pci_dev *dev)
{
	if (!pci_is_root_bus(dev->bus))
		dev->device_flags |= PCI_DEV_FLAGS_NO_PM_RESET;
}

void quirk_no_bus_reset(pci_dev *dev) { dev->device_flags |= PCI_DEV_FLAGS_NO_BUS_RESET; }

void quirk_broken_intx_masking(pci_dev *dev) { dev->broken_intx_mask = true; }

// BARs 2 and 4 of these Intel functions are sized by registers 0xD0/0xD1.
void quirk_intel_bar_sizes(pci_dev *dev)
{
	struct {
		int reg, bar;
	} regs[] = {{0xD0, 2}, {0xD1, 4}};
	for (auto r : regs) {
		u8 value;
		if (pci_read_config_byte(dev, r.reg, &value))
			return;
		resource *res = &dev->resource[r.bar];
		res->end = static_cast<u32>(res->start + (1ull << value) - 1);
	}
}

void quirk_no_d3_delay(pci_dev *dev) { dev->d3_delay_ms = 0; }

// ---- Tables --------------------------------------------------------------------------------

const pci_fixup_entry early_fixups[] = {
	{ANY, ANY, PCI_CLASS_BRIDGE_HOST, 8, quirk_decode_always_on},
};

const pci_fixup_entry header_fixups[] = {
	{0x8086, 0x244e, ANY_CLASS, 0, quirk_bridge_dma_alias},
	{0x1283, 0x8892, ANY_CLASS, 0, quirk_bridge_dma_alias},
	{0x10e3, 0x8113, ANY_CLASS, 0, quirk_bridge_dma_alias},
	{0x1b21, 0x1080, ANY_CLASS, 0, quirk_bridge_dma_alias},
	{0x9005, 0x0285, ANY_CLASS, 0, quirk_fixed_dma_alias},
	{0x197b, 0x2392, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1103, 0x0642, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1b4b, 0x9230, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1b4b, 0x91a0, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1b4b, 0x917a, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1b4b, 0x9172, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1b4b, 0x9130, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1b4b, 0x9123, ANY_CLASS, 0, quirk_dma_func1_alias},
	{0x1180, 0xe476, ANY_CLASS, 0, quirk_dma_func0_alias},
	{0x1180, 0xe832, ANY_CLASS, 0, quirk_dma_func0_alias},
	{0x1002, ANY, PCI_CLASS_DISPLAY_VGA, 8, quirk_no_pm_reset},
	{0x168c, 0x0030, ANY_CLASS, 0, quirk_no_bus_reset},
	{0x15b3, ANY, ANY_CLASS, 0, quirk_broken_intx_masking},
	{0x10ec, 0x8169, ANY_CLASS, 0, quirk_broken_intx_masking},
	{0x1814, 0x0601, ANY_CLASS, 0, quirk_broken_intx_masking},
	{0x1425, 0x0030, ANY_CLASS, 0, quirk_broken_intx_masking},
	{0x8086, 0x0e0d, ANY_CLASS, 0, quirk_intel_bar_sizes},
	{0x8086, 0x0e08, ANY_CLASS, 0, quirk_intel_bar_sizes},
	{ANY, ANY, ANY_CLASS, 0, pci_host_bridge_header_fixup},
};

const pci_fixup_entry final_fixups[] = {
	{0x8086, 0x8c22, ANY_CLASS, 0, quirk_no_d3_delay}, {0x8086, 0x8c02, ANY_CLASS, 0, quirk_no_d3_delay},
	{0x8086, 0x8c4e, ANY_CLASS, 0, quirk_no_d3_delay}, {0x8086, 0x8c26, ANY_CLASS, 0, quirk_no_d3_delay},
	{0x8086, 0x8c1c, ANY_CLASS, 0, quirk_no_d3_delay}, {0x8086, 0x8c18, ANY_CLASS, 0, quirk_no_d3_delay},
	{0x8086, 0x8c20, ANY_CLASS, 0, quirk_no_d3_delay}, {0x8086, 0x8c2d, ANY_CLASS, 0, quirk_no_d3_delay},
	{0x8086, 0x8c3d, ANY_CLASS, 0, quirk_no_d3_delay}, {0x8086, 0x8c3a, ANY_CLASS, 0, quirk_no_d3_delay},
	{0x8086, 0x8c31, ANY_CLASS, 0, quirk_no_d3_delay}, {0x8086, 0x0c0c, ANY_CLASS, 0, quirk_no_d3_delay},
	{0x8086, 0x0412, ANY_CLASS, 0, quirk_no_d3_delay}, {0x8086, 0x0c00, ANY_CLASS, 0, quirk_no_d3_delay},
};

template <size_t N>
void run_fixups(pci_dev *dev, const pci_fixup_entry (&table)[N])
{
	for (const pci_fixup_entry &f : table) {
		if ((f.class_code == ANY_CLASS || f.class_code == (dev->class_code >> f.class_shift)) &&
		    (f.vendor == dev->vendor || f.vendor == ANY) && (f.device == dev->device || f.device == ANY))
			f.hook(dev);
	}
}

// ---- Device-specific resets ------------------------------------------------------------------

void pcie_flr_now(pci_dev *dev)
{
	pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
	msleep(100);
}

void wait_pending_or_warn(pci_dev *dev)
{
	if (!pci_wait_for_pending_transaction(dev))
		dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
}

int reset_intel_82599_sfp_virtfn(pci_dev *dev, int probe)
{
	if (probe)
		return 0;
	wait_pending_or_warn(dev);
	pcie_flr_now(dev);
	return 0;
}

constexpr u32 MSG_CTL = 0x45010;
constexpr u32 NSDE_PWR_STATE = 0xD0100;
constexpr u32 IGD_OPERATION_TIMEOUT_MS = 10000;

int reset_ivb_igd(pci_dev *dev, int probe)
{
	if (probe)
		return 0;
	void *mmio_base = pci_iomap(dev, 0, 0);
	if (!mmio_base)
		return -ENOMEM;
	iowrite32(0x00000002, io_reg(mmio_base, MSG_CTL));
	// Clock-gating the display engine first.
	iowrite32(0x00000005, io_reg(mmio_base, 0xC2004));
	u32 val = ioread32(io_reg(mmio_base, 0xC7204)) & ~1u;
	iowrite32(val, io_reg(mmio_base, 0xC7204));
	unsigned long timeout = jiffies + msecs_to_jiffies(IGD_OPERATION_TIMEOUT_MS);
	do {
		val = ioread32(io_reg(mmio_base, 0xC7200));
		if ((val & 0xb0000000) == 0)
			goto reset_complete;
		msleep(10);
	} while (time_before(jiffies, timeout));
	dev_warn(&dev->dev, "timeout during reset\n");
reset_complete:
	iowrite32(0x00000002, io_reg(mmio_base, NSDE_PWR_STATE));
	pci_iounmap(dev, mmio_base);
	return 0;
}

int reset_intel_generic_dev(pci_dev *dev, int probe)
{
	// Only USB host controllers have this vendor reset.
	if ((dev->class_code >> 8) != PCI_CLASS_SERIAL_USB)
		return -ENOTTY;
	int pos = pci_find_capability(dev, PCI_CAP_ID_VNDR);
	if (!pos)
		return -ENOTTY;
	if (probe)
		return 0;
	pci_write_config_byte(dev, pos + 4, 1);
	msleep(100);
	return 0;
}

int reset_chelsio_generic_dev(pci_dev *dev, int probe)
{
	// Only T4 adapters and later (device ids 0x4xxx).
	if ((dev->device & 0xf000) != 0x4000)
		return -ENOTTY;
	if (probe)
		return 0;
	u16 old_command;
	pci_read_config_word(dev, PCI_COMMAND, &old_command);
	pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
	pci_save_state(dev);
	int msix_pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
	if (msix_pos) {
		u16 msix_flags;
		pci_read_config_word(dev, msix_pos + PCI_MSIX_FLAGS, &msix_flags);
		if (!(msix_flags & PCI_MSIX_FLAGS_ENABLE))
			pci_write_config_word(dev, msix_pos + PCI_MSIX_FLAGS,
					      msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
	}
	wait_pending_or_warn(dev);
	pcie_flr_now(dev);
	pci_restore_state(dev);
	pci_write_config_word(dev, PCI_COMMAND, old_command);
	return 0;
}

struct pci_dev_reset_entry {
	u16 vendor, device;
	int (*reset)(pci_dev *dev, int probe);
};

const pci_dev_reset_entry pci_dev_reset_methods[] = {
	{0x8086, 0x10ed, reset_intel_82599_sfp_virtfn},
	{0x8086, 0x0156, reset_ivb_igd},
	{0x8086, 0x0166, reset_ivb_igd},
	{0x8086, ANY, reset_intel_generic_dev},
	{0x1425, ANY, reset_chelsio_generic_dev},
	{0, 0, nullptr},
};

}  // namespace

void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev)
{
	switch (pass) {
	case pci_fixup_early: run_fixups(dev, early_fixups); break;
	case pci_fixup_header: run_fixups(dev, header_fixups); break;
	case pci_fixup_final:
		if (pci_final_fixups_enabled)
			run_fixups(dev, final_fixups);
		break;
	default: break;  // the other passes have nothing to run on this system
	}
}

int pci_dev_specific_reset(pci_dev *dev, int probe)
{
	for (const pci_dev_reset_entry *i = pci_dev_reset_methods; i->reset; i++) {
		if ((i->vendor == dev->vendor || i->vendor == ANY) && (i->device == dev->device || i->device == ANY))
			return i->reset(dev, probe);
	}
	return -ENOTTY;
}

}  // namespace quarn
