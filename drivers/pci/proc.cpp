// /proc/bus/pci: the "devices" list of every function, and one file per
// function (BB/DD.F) that reads, writes, seeks, maps and takes ioctls on
// its configuration space.
#include "capability.h"
#include "errno.h"
#include "fs.h"
#include "init.h"
#include "mm.h"
#include "pci_internal.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "uaccess.h"
#include "vfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

proc_entry *proc_bus_pci_dir;
bool pci_proc_ready;

// What an open function file maps: I/O (0) or memory (1).
struct pci_proc_file_state {
	int mmap_kind;
	int write_combine;
};

constexpr unsigned int PCIIOC_BASE = 0x50434900;  // 'P' 'C' 'I'
constexpr unsigned int PCIIOC_CONTROLLER = PCIIOC_BASE | 0x00;
constexpr unsigned int PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 0x01;
constexpr unsigned int PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 0x02;
constexpr unsigned int PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 0x03;

pci_dev *file_pci_dev(const filp *file) { return static_cast<pci_dev *>(PDE_DATA(file_inode(file))); }

loff_t proc_bus_pci_lseek(filp *file, loff_t off, int whence)
{
	return fixed_size_llseek(file, off, whence, file_pci_dev(file)->config_size);
}

// The configuration bytes between *ppos and limit through a bounce buffer,
// in the pieces the user accessors take.
ssize_t proc_bus_pci_transfer(filp *file, user_ptr<char> user, size_t nbytes, loff_t *ppos, u32 limit, bool write)
{
	pci_dev *dev = file_pci_dev(file);
	loff_t pos = *ppos;
	if (pos >= limit)
		return 0;
	if (nbytes >= limit)
		nbytes = limit;
	if (pos + static_cast<loff_t>(nbytes) > limit)
		nbytes = static_cast<size_t>(limit - pos);
	if (!access_ok(user, nbytes))
		return -EINVAL;
	u8 *bounce = static_cast<u8 *>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
	if (!bounce)
		return -ENOMEM;
	ssize_t ret = static_cast<ssize_t>(nbytes);
	if (write) {
		if (copy_from_user(bounce, user, nbytes))
			ret = -EFAULT;
		else if (int err = pci_config_pieces(dev, static_cast<u32>(pos), nbytes, bounce, true))
			ret = err;
	} else {
		if (int err = pci_config_pieces(dev, static_cast<u32>(pos), nbytes, bounce, false))
			ret = err;
		else if (copy_to_user(user, bounce, nbytes))
			ret = -EFAULT;
	}
	kfree(bounce);
	if (ret > 0)
		*ppos = pos + ret;
	return ret;
}

ssize_t proc_bus_pci_read(filp *file, user_ptr<char> buf, size_t nbytes, loff_t *ppos)
{
	pci_dev *dev = file_pci_dev(file);
	// Several devices lock up when their undefined registers are read.
	u32 size = capable(CAP_SYS_ADMIN)		       ? static_cast<u32>(dev->config_size)
		   : dev->header_type == PCI_HEADER_TYPE_CARDBUS ? 128
								 : 64;
	return proc_bus_pci_transfer(file, buf, nbytes, ppos, size, false);
}

ssize_t proc_bus_pci_write(filp *file, user_ptr<const char> buf, size_t nbytes, loff_t *ppos)
{
	pci_dev *dev = file_pci_dev(file);
	// The bounce buffer is only read from user memory on this path.
	ssize_t ret = proc_bus_pci_transfer(file, user_ptr<char>(buf.addr), nbytes, ppos,
					    static_cast<u32>(dev->config_size), true);
	if (dev->proc_entry)
		proc_set_size(dev->proc_entry, dev->config_size);
	return ret;
}

long proc_bus_pci_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	pci_dev *dev = file_pci_dev(file);
	auto *fpriv = static_cast<pci_proc_file_state *>(file->private_data);
	switch (cmd) {
	case PCIIOC_CONTROLLER: return pci_domain_nr(dev->bus);
	case PCIIOC_MMAP_IS_IO: fpriv->mmap_kind = 0; return 0;
	case PCIIOC_MMAP_IS_MEM: fpriv->mmap_kind = 1; return 0;
	case PCIIOC_WRITE_COMBINE: fpriv->write_combine = arg != 0; return 0;
	default: return -EINVAL;
	}
}

// The window in absolute page numbers must lie inside one of the BARs.
int proc_bus_pci_mmap(filp *file, vm_area_struct *vma)
{
	pci_dev *dev = file_pci_dev(file);
	auto *fpriv = static_cast<pci_proc_file_state *>(file->private_data);
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	unsigned long nr = (vma->end - vma->start) >> 12;
	unsigned long start = vma->page_offset;
	bool fits = false;
	for (int i = PCI_STD_RESOURCES; i <= PCI_STD_RESOURCE_END && !fits; i++) {
		u32 len = pci_resource_len(dev, i);
		if (!len)
			continue;
		unsigned long first = dev->resource[i].start >> 12;
		unsigned long pages = ((len - 1) >> 12) + 1;
		fits = start >= first && start < first + pages && nr <= first + pages - start;
	}
	if (!fits)
		return -ENODEV;
	int ret = pci_host_mmap_uncached(dev, vma, fpriv->mmap_kind, fpriv->write_combine);
	return ret < 0 ? ret : 0;
}

int proc_bus_pci_open(inode_cache *, filp *file)
{
	auto *fpriv = static_cast<pci_proc_file_state *>(kzalloc(sizeof(pci_proc_file_state), GFP_KERNEL));
	if (!fpriv)
		return -ENOMEM;
	file->private_data = fpriv;
	return 0;
}

int proc_bus_pci_release(inode_cache *, filp *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

const file_ops proc_bus_pci_operations = {
	.llseek = proc_bus_pci_lseek,
	.read = proc_bus_pci_read,
	.write = proc_bus_pci_write,
	.ioctl = proc_bus_pci_ioctl,
	.mmap = proc_bus_pci_mmap,
	.open = proc_bus_pci_open,
	.release = proc_bus_pci_release,
};

// ---- "devices" -------------------------------------------------------------------------------

void *pci_seq_start(seq_file_state *, loff_t *pos)
{
	pci_dev *dev = nullptr;
	for (loff_t n = *pos; (dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr && n > 0; n--) {
	}
	return dev;
}

void *pci_seq_next(seq_file_state *, void *v, loff_t *pos)
{
	(*pos)++;
	// The reference passes from this device to the next.
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<pci_dev *>(v));
}

void pci_seq_stop(seq_file_state *, void *v) { pci_dev_put(static_cast<pci_dev *>(v)); }

int show_device(seq_file_state *m, void *v)
{
	const pci_dev *dev = static_cast<const pci_dev *>(v);
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->dev_fn, dev->vendor, dev->device, dev->irq);
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const resource *r = &dev->resource[i];
		seq_printf(m, "\t%16llx", static_cast<unsigned long long>(r->start | (r->flags & 0xf)));
	}
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		const resource *r = &dev->resource[i];
		u32 size = r->start < r->end ? r->end - r->start + 1 : 0;
		seq_printf(m, "\t%16llx", static_cast<unsigned long long>(size));
	}
	seq_putc(m, '\t');
	if (const pci_driver_descriptor *drv = pci_dev_driver(dev))
		seq_printf(m, "%s", drv->name);
	seq_putc(m, '\n');
	return 0;
}

const seq_iter_ops proc_bus_pci_devices_op = {pci_seq_start, pci_seq_stop, pci_seq_next, show_device};

int proc_bus_pci_dev_open(inode_cache *, filp *file) { return seq_open(file, &proc_bus_pci_devices_op); }

const file_ops proc_bus_pci_dev_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_bus_pci_dev_open,
	.release = seq_release,
};

int pci_proc_init()
{
	proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
	proc_create("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
	pci_proc_ready = true;
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		pci_proc_attach_device(dev);
	return 0;
}
device_initcall(pci_proc_init);

}  // namespace

int pci_proc_attach_device(pci_dev *dev)
{
	if (!pci_proc_ready)
		return -EACCES;
	pci_bus *bus = dev->bus;
	char name[16];
	if (!bus->proc_dir) {
		if (bus->host_data && bus->host_data->need_domain_info)
			snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
		else
			snprintf(name, sizeof(name), "%02x", bus->number);
		bus->proc_dir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->proc_dir)
			return -ENOMEM;
	}
	snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->dev_fn), PCI_FUNC(dev->dev_fn));
	proc_entry *e = proc_create_data(name, S_IFREG | 0644, bus->proc_dir, &proc_bus_pci_operations, dev);
	if (!e)
		return -ENOMEM;
	proc_set_size(e, dev->config_size);
	dev->proc_entry = e;
	return 0;
}

int pci_proc_detach_device(pci_dev *dev)
{
	proc_remove(dev->proc_entry);
	dev->proc_entry = nullptr;
	return 0;
}

int pci_proc_detach_bus(pci_bus *bus)
{
	proc_remove(bus->proc_dir);
	bus->proc_dir = nullptr;
	return 0;
}

}  // namespace quarn
