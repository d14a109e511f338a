// block2mtd: a block device (a disk or a partition) as an MTD device of
// type "ram" whose reads and writes go through the device's page cache and
// whose erase fills the range with 0xFF, with an erase size the
// administrator chooses. Each value of the parameter "block2mtd" names one
// device: "<device>[,<erasesize>[,<mtd name>[,<timeout>]]]". Values given
// at boot wait for the late level, when every disk driver has run; later
// ones take effect at once. Devices stay until the system stops.
#include "block_dev.h"
#include "ctype.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "init.h"
#include "kdev.h"
#include "kstrtox.h"
#include "moduleparam.h"
#include "mount_root.h"
#include "mtd.h"
#include "mutex.h"
#include "page.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "timer.h"

#define MODULE_PARAM_PREFIX "block2mtd."

namespace quarn {

namespace {

struct block2mtd_device {
	list_link list;
	bdev_cache *block_device;  // open for reading and writing, exclusively
	mtd_device mtd;
	mutex write_mutex;	   // writes and erases
};

LIST_HEAD(block2mtd_devices);
char block2mtd_boot_value[92];
bool block2mtd_ready;

constexpr fmode_t BLOCK2MTD_MODE = FMODE_READ | FMODE_WRITE | FMODE_EXCL;
constexpr unsigned int PAGE_BYTES = 4096;
constexpr unsigned int PAGE_BITS = 12;

inline block2mtd_device *to_block2mtd(mtd_device *mtd) { return static_cast<block2mtd_device *>(mtd->driver_private); }

inline address_space *block2mtd_mapping(block2mtd_device *dev) { return dev->block_device->bd_inode.mapping; }

page *block2mtd_page(block2mtd_device *dev, unsigned long index)
{
	address_space *mapping = block2mtd_mapping(dev);
	return read_cache_page(mapping, index, reinterpret_cast<page_filler_fn>(mapping->a_ops->readpage), nullptr);
}

// Marks a page changed in place; called with the page locked.
void block2mtd_dirty(block2mtd_device *dev, page *pg)
{
	set_page_dirty(pg);
	unlock_page(pg);
	balance_dirty_pages_ratelimited(block2mtd_mapping(dev));
}

bool block2mtd_all_ff(const u8 *bytes, size_t len)
{
	const u32 *word = reinterpret_cast<const u32 *>(bytes);
	for (size_t i = 0; i < len / 4; i++)
		if (word[i] != 0xFFFFFFFFu)
			return false;
	for (size_t i = len / 4 * 4; i < len; i++)
		if (bytes[i] != 0xFF)
			return false;
	return true;
}

// Fills [offset, offset + len) with 0xFF, page by page. The range is the
// exact one asked for: an erase size that is not a multiple of the page
// size cuts pages, and those are filled in part.
int block2mtd_fill_erased(block2mtd_device *dev, u64 offset, u64 len)
{
	while (len) {
		unsigned long index = static_cast<unsigned long>(offset >> PAGE_BITS);
		u32 in_page = static_cast<u32>(offset & (PAGE_BYTES - 1));
		u32 piece = PAGE_BYTES - in_page < len ? PAGE_BYTES - in_page : static_cast<u32>(len);
		page *pg = block2mtd_page(dev, index);
		if (IS_ERR(pg))
			return static_cast<int>(PTR_ERR(pg));
		u8 *bytes = static_cast<u8 *>(page_address(pg)) + in_page;
		if (!block2mtd_all_ff(bytes, piece)) {
			lock_page(pg);
			memset(bytes, 0xFF, piece);
			block2mtd_dirty(dev, pg);
		}
		put_page(pg);
		offset += piece;
		len -= piece;
	}
	return 0;
}

int block2mtd_erase(mtd_device *mtd, mtd_erase_request *req)
{
	block2mtd_device *dev = to_block2mtd(mtd);
	req->state = MTD_ERASING;
	mutex_lock(&dev->write_mutex);
	int err = block2mtd_fill_erased(dev, req->address, req->length);
	mutex_unlock(&dev->write_mutex);
	if (err) {
		printk(KERN_ERR "block2mtd: erase failed err = %d\n", err);
		req->state = MTD_ERASE_FAILED;
		return err;
	}
	req->state = MTD_ERASE_DONE;
	mtd_erase_callback(req);
	return 0;
}

int block2mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *done, u8 *buf)
{
	block2mtd_device *dev = to_block2mtd(mtd);
	u64 offset = static_cast<u64>(from);
	while (len) {
		u32 in_page = static_cast<u32>(offset & (PAGE_BYTES - 1));
		size_t piece = PAGE_BYTES - in_page < len ? PAGE_BYTES - in_page : len;
		page *pg = block2mtd_page(dev, static_cast<unsigned long>(offset >> PAGE_BITS));
		if (IS_ERR(pg))
			return static_cast<int>(PTR_ERR(pg));
		memcpy(buf, static_cast<u8 *>(page_address(pg)) + in_page, piece);
		put_page(pg);
		buf += piece;
		offset += piece;
		len -= piece;
		*done += piece;
	}
	return 0;
}

// Pages whose bytes would not change stay clean.
int block2mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *done, const u8 *buf)
{
	block2mtd_device *dev = to_block2mtd(mtd);
	u64 offset = static_cast<u64>(to);
	int err = 0;
	mutex_lock(&dev->write_mutex);
	while (len) {
		u32 in_page = static_cast<u32>(offset & (PAGE_BYTES - 1));
		size_t piece = PAGE_BYTES - in_page < len ? PAGE_BYTES - in_page : len;
		page *pg = block2mtd_page(dev, static_cast<unsigned long>(offset >> PAGE_BITS));
		if (IS_ERR(pg)) {
			err = static_cast<int>(PTR_ERR(pg));
			break;
		}
		u8 *bytes = static_cast<u8 *>(page_address(pg)) + in_page;
		if (memcmp(bytes, buf, piece)) {
			lock_page(pg);
			memcpy(bytes, buf, piece);
			block2mtd_dirty(dev, pg);
		}
		put_page(pg);
		buf += piece;
		offset += piece;
		len -= piece;
		*done += piece;
	}
	mutex_unlock(&dev->write_mutex);
	return err;
}

void block2mtd_sync(mtd_device *mtd) { sync_blockdev(to_block2mtd(mtd)->block_device); }

// The lowest number registered for the device: its own or its first
// partition's.
int block2mtd_first_number(mtd_device *master)
{
	int number = -1;
	mtd_table_lock();
	for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->number + 1)) {
		if (m == master || (mtd_is_partition(m) && mtdpart_get_master(m) == master)) {
			number = m->number;
			break;
		}
	}
	mtd_table_unlock();
	return number;
}

void block2mtd_free(block2mtd_device *dev)
{
	kfree(const_cast<char *>(dev->mtd.name));
	if (dev->block_device) {
		invalidate_mapping_pages(block2mtd_mapping(dev), 0, ~0ul);
		blkdev_put(dev->block_device, BLOCK2MTD_MODE);
	}
	kfree(dev);
}

void block2mtd_add(const char *devname, u32 erase_size, const char *mtdname, int timeout)
{
	auto *dev = static_cast<block2mtd_device *>(kzalloc(sizeof(block2mtd_device), GFP_KERNEL));
	if (!dev)
		return;

	bdev_cache *bdev = blkdev_get_by_path(devname, BLOCK2MTD_MODE, dev);
	for (int i = 0; IS_ERR(bdev) && i <= timeout; i++) {
		if (i)
			msleep(1000);
		wait_for_device_probe();
		dev_t devt = name_to_dev_t(devname);
		if (devt)
			bdev = blkdev_get_by_dev(devt, BLOCK2MTD_MODE, dev);
	}
	if (IS_ERR(bdev)) {
		printk(KERN_ERR "block2mtd: error: cannot open device %s\n", devname);
		kfree(dev);
		return;
	}
	dev->block_device = bdev;

	mtd_partition_spec *part = nullptr;
	s32 bytes = static_cast<s32>(bdev->bd_inode.size);
	if (MAJOR(bdev->bd_devt) == 31) {
		printk(KERN_ERR "block2mtd: attempting to use an MTD device as a block device\n");
		goto abandon;
	}
	if (bytes % static_cast<s32>(erase_size)) {
		printk(KERN_ERR "block2mtd: erasesize must be a divisor of device size\n");
		goto abandon;
	}

	mutex_init(&dev->write_mutex);
	dev->mtd.name = kstrdup(mtdname, GFP_KERNEL);
	if (!dev->mtd.name)
		goto abandon;
	dev->mtd.type = MTD_RAM;
	dev->mtd.flags = MTD_WRITABLE | MTD_BIT_WRITABLE | MTD_NO_ERASE;
	dev->mtd.size = static_cast<u64>(bdev->bd_inode.size) & ~static_cast<u64>(PAGE_BYTES - 1) &
			~static_cast<u64>(erase_size - 1);
	dev->mtd.erasesize = erase_size;
	dev->mtd.writesize = 1;
	dev->mtd.write_buffer_size = PAGE_BYTES;
	dev->mtd.erase = block2mtd_erase;
	dev->mtd.read = block2mtd_read;
	dev->mtd.write = block2mtd_write;
	dev->mtd.sync = block2mtd_sync;
	dev->mtd.driver_private = dev;

	part = static_cast<mtd_partition_spec *>(kzalloc(sizeof(*part), GFP_KERNEL));
	if (!part)
		goto abandon;
	part->name = dev->mtd.name;
	part->offset = 0;
	part->size = dev->mtd.size;
	if (mtd_device_parse_register(&dev->mtd, nullptr, nullptr, part, 1)) {
		// A list that failed part-way leaves its first partitions
		// registered: they go before the device they show does.
		mtd_device_unregister(&dev->mtd);
		kfree(part);
		goto abandon;
	}
	kfree(part);

	list_add(&dev->list, &block2mtd_devices);
	printk(KERN_INFO "block2mtd: mtd%d: [%s] erase_size = %dKiB [%d]\n", block2mtd_first_number(&dev->mtd),
	       dev->mtd.name, static_cast<int>(erase_size >> 10), static_cast<int>(erase_size));
	return;

abandon:
	block2mtd_free(dev);
}

// An unsigned number with an optional binary multiplier: "K", "k", "M"
// or "G" followed by "i" or "iB". A bare letter is refused.
int block2mtd_parse_size(const char *text, u32 *out)
{
	char *end;
	unsigned long long value = simple_strtoull(text, &end, 0);
	if (end == text)
		return -EINVAL;
	unsigned int shift = 0;
	switch (*end) {
	case 'G':
		shift += 10;
		[[fallthrough]];
	case 'M':
		shift += 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		shift += 10;
		end++;
		if (*end != 'i')
			return -EINVAL;
		end++;
		if (*end == 'B')
			end++;
		break;
	default:
		break;
	}
	if (*end)
		return -EINVAL;
	value <<= shift;
	if (value > 0xFFFFFFFFull)
		return -EINVAL;
	*out = static_cast<u32>(value);
	return 0;
}

constexpr size_t VALUE_MAX = 180;
constexpr size_t NAME_MAX_LEN = 80;

}  // namespace

// One value of the parameter, "<device>[,<erase size>[,<name>[,<timeout>]]]":
// adds that device. Every problem is reported in the log; nothing is
// added then.
int block2mtd_setup(const char *value)
{
	char copy[VALUE_MAX];
	size_t len = strnlen(value, VALUE_MAX);
	if (len >= VALUE_MAX) {
		printk(KERN_ERR "block2mtd: parameter too long\n");
		return 0;
	}
	memcpy(copy, value, len + 1);
	if (len && copy[len - 1] == '\n')
		copy[len - 1] = 0;

	char *fields[4] = {};
	char *cursor = copy;
	for (int i = 0; i < 4 && cursor; i++)
		fields[i] = strsep(&cursor, ",");
	if (cursor) {
		printk(KERN_ERR "block2mtd: too many arguments\n");
		return 0;
	}
	if (strnlen(fields[0], NAME_MAX_LEN) >= NAME_MAX_LEN) {
		printk(KERN_ERR "block2mtd: device name too long\n");
		return 0;
	}

	u32 erase_size = PAGE_BYTES;
	if (fields[1] && block2mtd_parse_size(fields[1], &erase_size)) {
		printk(KERN_ERR "block2mtd: illegal erase size\n");
		return 0;
	}
	// The divisibility test and the size mask mean nothing for 0.
	if (!erase_size) {
		printk(KERN_ERR "block2mtd: illegal erase size\n");
		return 0;
	}
	const char *mtdname = fields[2] ? fields[2] : fields[0];
	if (fields[2] && strnlen(fields[2], NAME_MAX_LEN) >= NAME_MAX_LEN)
		printk(KERN_ERR "block2mtd: mtd device name too long\n");
	int timeout = 3;
	if (fields[3]) {
		unsigned long t;
		if (kstrtoul(fields[3], 0, &t) || t > 0x7FFFFFFF)
			printk(KERN_ERR "block2mtd: invalid timeout\n");
		else
			timeout = static_cast<int>(t);
	}
	block2mtd_add(fields[0], erase_size, mtdname, timeout);
	return 0;
}

namespace {

int block2mtd_param_set(char *value, const module_param_entry *)
{
	if (block2mtd_ready)
		return block2mtd_setup(value);
	// Before the late level only the last value is kept, shortened to fit.
	strlcpy(block2mtd_boot_value, value, sizeof(block2mtd_boot_value));
	return 0;
}

const module_param_ops block2mtd_param_ops = {.flags = 0, .set = block2mtd_param_set, .get = nullptr, .free = nullptr};
module_param_cb(block2mtd, &block2mtd_param_ops, nullptr, 0200);

int block2mtd_init()
{
	if (block2mtd_boot_value[0])
		block2mtd_setup(block2mtd_boot_value);
	block2mtd_ready = true;
	return 0;
}
late_initcall(block2mtd_init);

}  // namespace

}  // namespace quarn
