// Configuration access: every configuration cycle goes through here,
// serialised by the configuration lock (interrupts off on this one
// processor) and handed to the bus's host operations. Also the user-context
// accessors that wait while a device is blocked, the memory-mapped host
// helpers, the PCI Express capability registers and Vital Product Data.
#include "pci_internal.h"

#include "delay.h"
#include "errno.h"
#include "irqflags.h"
#include "jiffies.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "wait.h"

namespace quarn {

namespace {

DECLARE_WAIT_QUEUE_HEAD(pci_cfg_waiters);

// The three sizes a bus accessor can have.
template <typename T>
constexpr int cfg_size = sizeof(T);

template <typename T>
int bus_read(pci_bus *bus, unsigned int dev_fn, int where, T *value)
{
	if (where & (sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 data = 0;
	unsigned long flags;
	local_irq_save(flags);
	int res = bus->config_ops->read(bus, dev_fn, where, cfg_size<T>, &data);
	local_irq_restore(flags);
	*value = static_cast<T>(data);
	return res;
}

template <typename T>
int bus_write(pci_bus *bus, unsigned int dev_fn, int where, T value)
{
	if (where & (sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	unsigned long flags;
	local_irq_save(flags);
	int res = bus->config_ops->write(bus, dev_fn, where, cfg_size<T>, value);
	local_irq_restore(flags);
	return res;
}

// Called with interrupts off; returns with them off again. The waiter
// sleeps uninterruptibly and rechecks its own device after every wake-up.
void pci_wait_cfg(pci_dev *dev)
{
	DECLARE_WAITQUEUE(wait, get_current());
	__add_wait_queue(&pci_cfg_waiters, &wait);
	do {
		set_current_state(TASK_UNINTERRUPTIBLE);
		local_irq_enable();
		schedule();
		local_irq_disable();
	} while (dev->cfg_blocked);
	__set_current_state(TASK_RUNNING);
	__remove_wait_queue(&pci_cfg_waiters, &wait);
}

template <typename T>
int user_read(pci_dev *dev, int pos, T *value)
{
	if (pos & (sizeof(T) - 1))
		return -EINVAL;
	u32 data = ~0u;
	local_irq_disable();
	if (dev->cfg_blocked)
		pci_wait_cfg(dev);
	int ret = dev->bus->config_ops->read(dev->bus, dev->dev_fn, pos, cfg_size<T>, &data);
	local_irq_enable();
	*value = static_cast<T>(data);
	return pcibios_err_to_errno(ret);
}

template <typename T>
int user_write(pci_dev *dev, int pos, T value)
{
	if (pos & (sizeof(T) - 1))
		return -EINVAL;
	local_irq_disable();
	if (dev->cfg_blocked)
		pci_wait_cfg(dev);
	int ret = dev->bus->config_ops->write(dev->bus, dev->dev_fn, pos, cfg_size<T>, value);
	local_irq_enable();
	return pcibios_err_to_errno(ret);
}

}  // namespace

int pcibios_err_to_errno(int err)
{
	if (err <= PCIBIOS_SUCCESSFUL)
		return err;
	switch (err) {
	case PCIBIOS_FUNC_NOT_SUPPORTED: return -ENOENT;
	case PCIBIOS_BAD_VENDOR_ID: return -ENOTTY;
	case PCIBIOS_DEVICE_NOT_FOUND: return -ENODEV;
	case PCIBIOS_BAD_REGISTER_NUMBER: return -EFAULT;
	case PCIBIOS_SET_FAILED: return -EIO;
	case PCIBIOS_BUFFER_TOO_SMALL: return -ENOSPC;
	default: return -ERANGE;  // 0x82, 0x84, 0x85 and anything unknown
	}
}

int pci_bus_read_config_byte(pci_bus *bus, unsigned int dev_fn, int where, u8 *value)
{
	return bus_read(bus, dev_fn, where, value);
}
int pci_bus_read_config_word(pci_bus *bus, unsigned int dev_fn, int where, u16 *value)
{
	return bus_read(bus, dev_fn, where, value);
}
int pci_bus_read_config_dword(pci_bus *bus, unsigned int dev_fn, int where, u32 *value)
{
	return bus_read(bus, dev_fn, where, value);
}
int pci_bus_write_config_byte(pci_bus *bus, unsigned int dev_fn, int where, u8 value)
{
	return bus_write(bus, dev_fn, where, value);
}
int pci_bus_write_config_word(pci_bus *bus, unsigned int dev_fn, int where, u16 value)
{
	return bus_write(bus, dev_fn, where, value);
}
int pci_bus_write_config_dword(pci_bus *bus, unsigned int dev_fn, int where, u32 value)
{
	return bus_write(bus, dev_fn, where, value);
}

int pci_read_config_byte(const pci_dev *dev, int where, u8 *value)
{
	return bus_read(dev->bus, dev->dev_fn, where, value);
}
int pci_read_config_word(const pci_dev *dev, int where, u16 *value)
{
	return bus_read(dev->bus, dev->dev_fn, where, value);
}
int pci_read_config_dword(const pci_dev *dev, int where, u32 *value)
{
	return bus_read(dev->bus, dev->dev_fn, where, value);
}
int pci_write_config_byte(const pci_dev *dev, int where, u8 value)
{
	return bus_write(dev->bus, dev->dev_fn, where, value);
}
int pci_write_config_word(const pci_dev *dev, int where, u16 value)
{
	return bus_write(dev->bus, dev->dev_fn, where, value);
}
int pci_write_config_dword(const pci_dev *dev, int where, u32 value)
{
	return bus_write(dev->bus, dev->dev_fn, where, value);
}

pci_config_ops_table *pci_bus_set_ops(pci_bus *bus, pci_config_ops_table *ops)
{
	unsigned long flags;
	local_irq_save(flags);
	pci_config_ops_table *old = bus->config_ops;
	bus->config_ops = ops;
	local_irq_restore(flags);
	return old;
}

int pci_user_read_config_byte(pci_dev *dev, int pos, u8 *value) { return user_read(dev, pos, value); }
int pci_user_read_config_word(pci_dev *dev, int pos, u16 *value) { return user_read(dev, pos, value); }
int pci_user_read_config_dword(pci_dev *dev, int pos, u32 *value) { return user_read(dev, pos, value); }
int pci_user_write_config_byte(pci_dev *dev, int pos, u8 value) { return user_write(dev, pos, value); }
int pci_user_write_config_word(pci_dev *dev, int pos, u16 value) { return user_write(dev, pos, value); }
int pci_user_write_config_dword(pci_dev *dev, int pos, u32 value) { return user_write(dev, pos, value); }

// ---- Blocking a device's configuration space (resets, power changes) ----------------------

void pci_cfg_access_lock(pci_dev *dev)
{
	local_irq_disable();
	if (dev->cfg_blocked)
		pci_wait_cfg(dev);
	dev->cfg_blocked = true;
	local_irq_enable();
}

bool pci_cfg_access_trylock(pci_dev *dev)
{
	unsigned long flags;
	bool locked = true;
	local_irq_save(flags);
	if (dev->cfg_blocked)
		locked = false;
	else
		dev->cfg_blocked = true;
	local_irq_restore(flags);
	return locked;
}

void pci_cfg_access_unlock(pci_dev *dev)
{
	unsigned long flags;
	local_irq_save(flags);
	dev->cfg_blocked = false;
	// Every waiter rechecks its own device.
	wake_up_all(&pci_cfg_waiters);
	local_irq_restore(flags);
}

// ---- Hosts with memory-mapped configuration space ---------------------------------------

int pci_generic_config_read(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 *value)
{
	void *addr = bus->config_ops->map(bus, dev_fn, where);
	if (!addr) {
		*value = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	if (size == 1)
		*value = *static_cast<volatile u8 *>(addr);
	else if (size == 2)
		*value = *static_cast<volatile u16 *>(addr);
	else
		*value = *static_cast<volatile u32 *>(addr);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 value)
{
	void *addr = bus->config_ops->map(bus, dev_fn, where);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 1)
		*static_cast<volatile u8 *>(addr) = static_cast<u8>(value);
	else if (size == 2)
		*static_cast<volatile u16 *>(addr) = static_cast<u16>(value);
	else
		*static_cast<volatile u32 *>(addr) = value;
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_read32(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 *value)
{
	void *addr = bus->config_ops->map(bus, dev_fn, where & ~3);
	if (!addr) {
		*value = ~0u;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	*value = *static_cast<volatile u32 *>(addr);
	if (size <= 2)
		*value = (*value >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(pci_bus *bus, unsigned int dev_fn, int where, int size, u32 value)
{
	void *addr = bus->config_ops->map(bus, dev_fn, where & ~3);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	volatile u32 *word = static_cast<volatile u32 *>(addr);
	if (size == 4) {
		*word = value;
		return PCIBIOS_SUCCESSFUL;
	}
	// A narrower write rewrites its neighbours in the same dword.
	u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 3) * 8));
	u32 tmp = *word & mask;
	tmp |= value << ((where & 3) * 8);
	*word = tmp;
	return PCIBIOS_SUCCESSFUL;
}

// ---- The PCI Express capability --------------------------------------------------------

namespace {

int pcie_cap_version(const pci_dev *dev) { return dev->pcie_caps & PCI_EXP_FLAGS_VERS; }

bool pcie_cap_has_lnkctl(const pci_dev *dev)
{
	switch (pci_pcie_type(dev)) {
	case PCI_EXP_TYPE_ENDPOINT:
	case PCI_EXP_TYPE_LEG_END:
	case PCI_EXP_TYPE_ROOT_PORT:
	case PCI_EXP_TYPE_UPSTREAM:
	case PCI_EXP_TYPE_DOWNSTREAM:
	case PCI_EXP_TYPE_PCI_BRIDGE:
	case PCI_EXP_TYPE_PCIE_BRIDGE: return true;
	default: return false;
	}
}

bool pcie_cap_has_sltctl(const pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) &&
	       (dev->pcie_caps & PCI_EXP_FLAGS_SLOT);
}

bool pcie_cap_has_rtctl(const pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

bool pcie_capability_reg_implemented(const pci_dev *dev, int pos)
{
	if (!pci_is_pcie(dev))
		return false;
	switch (pos) {
	case PCI_EXP_FLAGS:
	case PCI_EXP_DEVCAP:
	case PCI_EXP_DEVCTL:
	case PCI_EXP_DEVSTA: return true;
	case PCI_EXP_LNKCAP:
	case PCI_EXP_LNKCTL:
	case PCI_EXP_LNKSTA: return pcie_cap_has_lnkctl(dev);
	case PCI_EXP_SLTCAP:
	case PCI_EXP_SLTCTL:
	case PCI_EXP_SLTSTA: return pcie_cap_has_sltctl(dev);
	case PCI_EXP_RTCTL:
	case PCI_EXP_RTCAP:
	case PCI_EXP_RTSTA: return pcie_cap_has_rtctl(dev);
	case PCI_EXP_DEVCAP2:
	case PCI_EXP_DEVCTL2:
	case PCI_EXP_LNKCAP2:
	case PCI_EXP_LNKCTL2:
	case PCI_EXP_LNKSTA2: return pcie_cap_version(dev) > 1;
	default: return false;
	}
}

// A downstream port without a slot still reports something connected.
bool pcie_reports_presence(const pci_dev *dev)
{
	return pci_is_pcie(dev) && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM;
}

}  // namespace

int pcie_capability_read_word(pci_dev *dev, int pos, u16 *value)
{
	*value = 0;
	if (pos & 1)
		return -EINVAL;
	if (pcie_capability_reg_implemented(dev, pos)) {
		int ret = pci_read_config_word(dev, dev->pcie_cap_pos + pos, value);
		if (ret)
			*value = 0;
		return ret;
	}
	if (pcie_reports_presence(dev) && pos == PCI_EXP_SLTSTA)
		*value = PCI_EXP_SLTSTA_PDS;
	return 0;
}

int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *value)
{
	*value = 0;
	if (pos & 3)
		return -EINVAL;
	if (pcie_capability_reg_implemented(dev, pos)) {
		int ret = pci_read_config_dword(dev, dev->pcie_cap_pos + pos, value);
		if (ret)
			*value = 0;
		return ret;
	}
	if (pcie_reports_presence(dev) && pos == PCI_EXP_SLTCTL)
		*value = static_cast<u32>(PCI_EXP_SLTSTA_PDS) << 16;
	return 0;
}

int pcie_capability_write_word(pci_dev *dev, int pos, u16 value)
{
	if (pos & 1)
		return -EINVAL;
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	return pci_write_config_word(dev, dev->pcie_cap_pos + pos, value);
}

int pcie_capability_write_dword(pci_dev *dev, int pos, u32 value)
{
	if (pos & 3)
		return -EINVAL;
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	return pci_write_config_dword(dev, dev->pcie_cap_pos + pos, value);
}

int pcie_capability_clear_and_set_word(pci_dev *dev, int pos, u16 clear, u16 set)
{
	u16 value;
	int ret = pcie_capability_read_word(dev, pos, &value);
	if (ret)
		return ret;
	return pcie_capability_write_word(dev, pos, static_cast<u16>((value & ~clear) | set));
}

int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set)
{
	u32 value;
	int ret = pcie_capability_read_dword(dev, pos, &value);
	if (ret)
		return ret;
	return pcie_capability_write_dword(dev, pos, (value & ~clear) | set);
}

int pci_cfg_dword_run(pci_dev *dev, int pos, u32 *buf, int count, bool write)
{
	for (int i = 0; i < count; i++, pos += 4) {
		int ret = write ? pci_write_config_dword(dev, pos, buf[i]) : pci_read_config_dword(dev, pos, &buf[i]);
		if (ret)
			return pcibios_err_to_errno(ret);
	}
	return 0;
}

// ---- Vital Product Data ------------------------------------------------------------------

namespace {

constexpr u32 PCI_VPD_SIZE = 32768;
// About 56 ms at 250 Hz.
constexpr unsigned long PCI_VPD_TIMEOUT_TICKS = 14;

int pci_vpd_wait(pci_dev *dev)
{
	pci_vpd *vpd = dev->vpd;
	if (!vpd->pending)
		return 0;
	unsigned long deadline = jiffies + PCI_VPD_TIMEOUT_TICKS;
	for (;;) {
		u16 status;
		int ret = pci_user_read_config_word(dev, vpd->cap_pos + PCI_VPD_ADDR, &status);
		if (ret < 0)
			return ret;
		if ((status & PCI_VPD_ADDR_F) == vpd->done_flag) {
			vpd->pending = false;
			return 0;
		}
		if (time_after(jiffies, deadline)) {
			dev_printk(KERN_DEBUG, &dev->dev,
				   "vpd r/w failed.  This is likely a firmware bug on this device.  Contact the card vendor for a firmware update\n");
			return -ETIMEDOUT;
		}
		if (fatal_signal_pending(get_current()))
			return -EINTR;
		if (!cond_resched())
			udelay(10);
	}
}

long pci_vpd_direct_read(pci_dev *dev, long pos, size_t count, void *arg)
{
	pci_vpd *vpd = dev->vpd;
	if (pos < 0 || static_cast<u32>(pos) > vpd->size || count > vpd->size - static_cast<u32>(pos))
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;
	u8 *buf = static_cast<u8 *>(arg);
	long end = pos + static_cast<long>(count);
	int ret = pci_vpd_wait(dev);
	while (ret == 0 && pos < end) {
		ret = pci_user_write_config_word(dev, vpd->cap_pos + PCI_VPD_ADDR, static_cast<u16>(pos & ~3));
		if (ret < 0)
			break;
		vpd->pending = true;
		vpd->done_flag = PCI_VPD_ADDR_F;
		ret = pci_vpd_wait(dev);
		if (ret < 0)
			break;
		u32 val;
		ret = pci_user_read_config_dword(dev, vpd->cap_pos + PCI_VPD_DATA, &val);
		if (ret < 0)
			break;
		for (long skip = pos & 3, i = 0; i < 4; i++, val >>= 8) {
			if (i < skip)
				continue;
			*buf++ = static_cast<u8>(val);
			if (++pos == end)
				break;
		}
	}
	mutex_unlock(&vpd->lock);
	return ret ? ret : static_cast<long>(count);
}

long pci_vpd_direct_write(pci_dev *dev, long pos, size_t count, const void *arg)
{
	pci_vpd *vpd = dev->vpd;
	if (pos < 0 || (pos & 3) || (count & 3) || static_cast<u32>(pos) > vpd->size ||
	    count > vpd->size - static_cast<u32>(pos))
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;
	const u8 *buf = static_cast<const u8 *>(arg);
	long end = pos + static_cast<long>(count);
	int ret = pci_vpd_wait(dev);
	while (ret == 0 && pos < end) {
		u32 val = buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<u32>(buf[3]) << 24;
		buf += 4;
		ret = pci_user_write_config_dword(dev, vpd->cap_pos + PCI_VPD_DATA, val);
		if (ret < 0)
			break;
		ret = pci_user_write_config_word(dev, vpd->cap_pos + PCI_VPD_ADDR, static_cast<u16>(pos | PCI_VPD_ADDR_F));
		if (ret < 0)
			break;
		vpd->pending = true;
		vpd->done_flag = 0;
		ret = pci_vpd_wait(dev);
		pos += 4;
	}
	mutex_unlock(&vpd->lock);
	return ret ? ret : static_cast<long>(count);
}

void pci_vpd_release_record(pci_dev *dev) { kfree(dev->vpd); }

const pci_vpd_ops pci_vpd_direct_ops = {pci_vpd_direct_read, pci_vpd_direct_write, pci_vpd_release_record};

// Function 0 of the same slot holds the VPD.
pci_dev *vpd_function0(pci_dev *dev)
{
	return pci_get_slot(dev->bus, dev->dev_fn & ~7u);
}

long pci_vpd_f0_read(pci_dev *dev, long pos, size_t count, void *buf)
{
	pci_dev *f0 = vpd_function0(dev);
	if (!f0)
		return -ENODEV;
	long ret = pci_read_vpd(f0, pos, count, buf);
	pci_dev_put(f0);
	return ret;
}

long pci_vpd_f0_write(pci_dev *dev, long pos, size_t count, const void *buf)
{
	pci_dev *f0 = vpd_function0(dev);
	if (!f0)
		return -ENODEV;
	long ret = pci_write_vpd(f0, pos, count, buf);
	pci_dev_put(f0);
	return ret;
}

const pci_vpd_ops pci_vpd_f0_ops = {pci_vpd_f0_read, pci_vpd_f0_write, pci_vpd_release_record};

}  // namespace

long pci_read_vpd(pci_dev *dev, long pos, size_t count, void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->read(dev, pos, count, buf);
}

long pci_write_vpd(pci_dev *dev, long pos, size_t count, const void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->write(dev, pos, count, buf);
}

int pci_vpd_init(pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
	if (!cap)
		return -ENODEV;
	pci_vpd *vpd = static_cast<pci_vpd *>(kzalloc(sizeof(pci_vpd), GFP_ATOMIC));
	if (!vpd)
		return -ENOMEM;
	vpd->size = PCI_VPD_SIZE;
	vpd->ops = (dev->device_flags & PCI_DEV_FLAGS_VPD_REF_F0) ? &pci_vpd_f0_ops : &pci_vpd_direct_ops;
	mutex_init(&vpd->lock);
	vpd->cap_pos = static_cast<u8>(cap);
	vpd->pending = false;
	dev->vpd = vpd;
	return 0;
}

void pci_vpd_release(pci_dev *dev)
{
	if (dev->vpd)
		dev->vpd->ops->release(dev);
	dev->vpd = nullptr;
}

}  // namespace quarn
