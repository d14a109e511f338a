// The firmware loader: images read whole from the search directories, or
// collected page by page from user space through a device of the class
// "firmware" (files "loading" and "data") that a uevent announces. A
// buffer per name is shared by every request for it until the last
// release.
//
// fw_lock guards the buffer list, the pending list, every buffer's status
// and the fallback files; waiters sleep on a buffer's completion outside it.
#include "firmware.h"

#include "capability.h"
#include "completion.h"
#include "device.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "init.h"
#include "jiffies.h"
#include "kmod.h"
#include "kstrtox.h"
#include "module.h"
#include "moduleparam.h"
#include "mutex.h"
#include "page.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "utsname.h"
#include "vfs.h"
#include "vmalloc.h"
#include "vsprintf.h"
#include "workqueue.h"

#define MODULE_PARAM_PREFIX "firmware_class."

namespace quarn {

namespace {

// Status bits of a buffer.
constexpr unsigned int FW_STATUS_LOADING = 0;
constexpr unsigned int FW_STATUS_DONE = 1;
constexpr unsigned int FW_STATUS_ABORT = 2;

// Request options.
constexpr unsigned int FW_OPT_UEVENT = 0x1;
constexpr unsigned int FW_OPT_NOWAIT = 0x2;
constexpr unsigned int FW_OPT_USERHELPER = 0x4;
constexpr unsigned int FW_OPT_NO_WARN = 0x8;

constexpr size_t PATH_BYTES = 4096;
// The largest image: a direct load reads files up to this size, and the
// fallback's writes end below it.
constexpr loff_t FW_IMAGE_MAX = 0x7fffffff;

struct fw_buffer {
	int refs;  // under fw_lock
	list_link cache_link;
	completion done;
	unsigned long status;
	void *data;
	size_t size;
	bool paged;
	bool announce;
	page **pages;
	int page_count;
	int page_slots;
	list_link pending_link;
	char name[];
};

// One fallback load: the device user space writes the image through.
struct fw_request_dev {
	bool nowait;
	device dev;
	fw_buffer *buf;	 // null once the load is aborted or done with
	firmware *fw;
};

struct fw_async_work {
	work_struct work;
	module *module;
	char *name;
	device *requester;
	void *context;
	void (*cont)(const firmware *fw, void *context);
	unsigned int opt_flags;
};

DEFINE_MUTEX(fw_lock);
LIST_HEAD(fw_buffers);
LIST_HEAD(pending_fw_head);
int fw_timeout_secs = 60;

// An extra directory searched first ("firmware_class.path").
char fw_path_para[256];
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

const char *const fw_path[] = {
	fw_path_para, "/lib/firmware/updates/" UTS_RELEASE, "/lib/firmware/updates", "/lib/firmware/" UTS_RELEASE,
	"/lib/firmware",
};

extern device_class firmware_class;

bool fw_test(const fw_buffer *buf, unsigned int bit) { return buf->status & (1ul << bit); }
void fw_set(fw_buffer *buf, unsigned int bit) { buf->status |= 1ul << bit; }
void fw_clear(fw_buffer *buf, unsigned int bit) { buf->status &= ~(1ul << bit); }

fw_request_dev *to_fw_request(device *dev) { return container_of(dev, &fw_request_dev::dev); }

unsigned long firmware_loading_timeout()
{
	return fw_timeout_secs > 0 ? static_cast<unsigned long>(fw_timeout_secs) * HZ : MAX_JIFFY_OFFSET;
}

// ---- Buffers --------------------------------------------------------------------------------

void fw_free_pages(fw_buffer *buf)
{
	for (int i = 0; i < buf->page_count; i++)
		__free_page(buf->pages[i]);
	kfree(buf->pages);
	buf->pages = nullptr;
	buf->page_slots = buf->page_count = 0;
}

void fw_free_buf(fw_buffer *buf)
{
	mutex_lock(&fw_lock);
	bool last = --buf->refs == 0;
	if (last)
		list_del(&buf->cache_link);
	mutex_unlock(&fw_lock);
	if (!last)
		return;
	if (buf->paged) {
		vunmap(buf->data);
		fw_free_pages(buf);
	} else {
		vfree(buf->data);
	}
	kfree(buf);
}

// The buffer of the name with a new reference (*buf set, 1 when it is
// new and must be loaded, 0 when another request has it), or -ENOMEM.
int fw_lookup_and_allocate_buf(const char *name, fw_buffer **out)
{
	mutex_lock(&fw_lock);
	fw_buffer *buf;
	list_for_each_entry(buf, &fw_buffers, cache_link) {
		if (!strcmp(buf->name, name)) {
			buf->refs++;
			mutex_unlock(&fw_lock);
			*out = buf;
			return 0;
		}
	}
	size_t len = strlen(name) + 1;
	buf = static_cast<fw_buffer *>(kzalloc(sizeof(fw_buffer) + len, GFP_ATOMIC));
	if (!buf) {
		mutex_unlock(&fw_lock);
		return -ENOMEM;
	}
	buf->refs = 1;
	memcpy(buf->name, name, len);
	init_completion(&buf->done);
	INIT_LIST_HEAD(&buf->pending_link);
	list_add(&buf->cache_link, &fw_buffers);
	mutex_unlock(&fw_lock);
	*out = buf;
	return 1;
}

void fw_set_page_data(fw_buffer *buf, firmware *fw)
{
	fw->priv = buf;
	fw->pages = buf->pages;
	fw->size = buf->size;
	fw->data = static_cast<const u8 *>(buf->data);
}

// Wakes everyone waiting for a buffer that will never be done. fw_lock held.
void fw_abort_buffer(fw_buffer *buf)
{
	if (fw_test(buf, FW_STATUS_DONE))
		return;
	list_del_init(&buf->pending_link);
	fw_set(buf, FW_STATUS_ABORT);
	complete_all(&buf->done);
}

// ---- Reading the file system -----------------------------------------------------------------

int fw_read_file_contents(filp *file, fw_buffer *buf)
{
	inode_cache *inode = file_inode(file);
	if (!S_ISREG(inode->mode))
		return -EINVAL;
	loff_t size = inode->size;
	if (size <= 0 || size > FW_IMAGE_MAX)
		return -EINVAL;
	char *data = static_cast<char *>(vmalloc(static_cast<unsigned long>(size)));
	if (!data)
		return -ENOMEM;
	ssize_t rc = kernel_read(file, 0, data, static_cast<unsigned long>(size));
	if (rc != size) {
		vfree(data);
		return rc < 0 ? static_cast<int>(rc) : -EIO;
	}
	buf->data = data;
	buf->size = static_cast<size_t>(size);
	return 0;
}

int fw_get_filesystem_firmware(device *dev, fw_buffer *buf)
{
	char *path = static_cast<char *>(kmalloc(PATH_BYTES, GFP_KERNEL));
	if (!path)
		return -ENOMEM;
	int rc = -ENOENT;
	for (const char *dir : fw_path) {
		if (!dir[0])
			continue;
		snprintf(path, PATH_BYTES, "%s/%s", dir, buf->name);
		filp *file = filp_open(path, O_RDONLY, 0);
		if (IS_ERR(file))
			continue;
		rc = fw_read_file_contents(file, buf);
		filp_close(file, nullptr);
		if (!rc)
			break;
		dev_warn(dev, "firmware, attempted to load %s, but failed with error %d\n", path, rc);
	}
	kfree(path);
	if (!rc) {
		mutex_lock(&fw_lock);
		fw_set(buf, FW_STATUS_DONE);
		complete_all(&buf->done);
		mutex_unlock(&fw_lock);
	}
	return rc;
}

// ---- The fallback through user space ------------------------------------------------------------

// Detaches the buffer, aborting it unless it was done. fw_lock held.
void fw_load_abort(fw_request_dev *fw_priv)
{
	if (fw_buffer *buf = fw_priv->buf)
		fw_abort_buffer(buf);
	fw_priv->buf = nullptr;
}

int fw_map_pages_buf(fw_buffer *buf)
{
	if (!buf->paged)
		return 0;
	vunmap(buf->data);
	pte_t prot = kernel_page_prot() & ~(_PAGE_WRITE | _PAGE_DIRTY);
	buf->data = vmap(buf->pages, static_cast<unsigned int>(buf->page_count), 0, prot);
	return buf->data ? 0 : -ENOMEM;
}

long timeout_show(device_class *, class_attr *, char *buf) { return sprintf(buf, "%d\n", fw_timeout_secs); }

// Applies to loads started afterwards; a negative value is 0 (no limit).
long timeout_store(device_class *, class_attr *, const char *buf, size_t count)
{
	int value = static_cast<int>(simple_strtol(buf, nullptr, 10));
	fw_timeout_secs = value < 0 ? 0 : value;
	return static_cast<long>(count);
}

class_attr firmware_class_attrs[] = {
	{{"timeout", 0644}, timeout_show, timeout_store},
	{{nullptr, 0}, nullptr, nullptr},
};

void fw_dev_release(device *dev) { kfree(to_fw_request(dev)); }

int firmware_uevent(device *dev, uevent_env_buffer *env)
{
	fw_request_dev *fw_priv = to_fw_request(dev);
	int err = 0;
	mutex_lock(&fw_lock);
	if (fw_priv->buf &&
	    (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->name) ||
	     add_uevent_var(env, "TIMEOUT=%i", fw_timeout_secs) || add_uevent_var(env, "ASYNC=%d", fw_priv->nowait)))
		err = -ENOMEM;
	mutex_unlock(&fw_lock);
	return err;
}

device_class firmware_class = {
	.name = "firmware",
	.class_attrs = firmware_class_attrs,
	.dev_uevent = firmware_uevent,
	.dev_release = fw_dev_release,
};

long firmware_loading_show(device *dev, device_attr *, char *buf)
{
	fw_request_dev *fw_priv = to_fw_request(dev);
	mutex_lock(&fw_lock);
	int loading = fw_priv->buf ? fw_test(fw_priv->buf, FW_STATUS_LOADING) : 0;
	mutex_unlock(&fw_lock);
	return sprintf(buf, "%d\n", loading);
}

// 1 starts (again) from nothing, 0 finishes, -1 aborts; anything else is
// reported and aborts.
long firmware_loading_store(device *dev, device_attr *, const char *buf, size_t count)
{
	fw_request_dev *fw_priv = to_fw_request(dev);
	int loading = static_cast<int>(simple_strtol(buf, nullptr, 10));
	long written = static_cast<long>(count);
	mutex_lock(&fw_lock);
	fw_buffer *fw_buf = fw_priv->buf;
	if (!fw_buf)
		goto out;
	switch (loading) {
	case 1:
		if (!fw_test(fw_buf, FW_STATUS_DONE)) {
			fw_free_pages(fw_buf);
			fw_set(fw_buf, FW_STATUS_LOADING);
		}
		break;
	case 0:
		if (fw_test(fw_buf, FW_STATUS_LOADING)) {
			fw_set(fw_buf, FW_STATUS_DONE);
			fw_clear(fw_buf, FW_STATUS_LOADING);
			int rc = fw_map_pages_buf(fw_buf);
			if (rc) {
				dev_err(dev, "%s: map pages failed\n", "firmware_loading_store");
				written = rc;
				fw_set(fw_buf, FW_STATUS_ABORT);
			}
			list_del_init(&fw_buf->pending_link);
			complete_all(&fw_buf->done);
			break;
		}
		[[fallthrough]];
	default:
		dev_err(dev, "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
		[[fallthrough]];
	case -1:
		fw_load_abort(fw_priv);
		break;
	}
out:
	mutex_unlock(&fw_lock);
	return written;
}
device_attr dev_attr_loading = {{"loading", 0644}, firmware_loading_show, firmware_loading_store};

// Bytes between the image at pos and bytes, page by page. fw_lock held.
void fw_copy_pages(fw_buffer *buf, size_t pos, char *bytes, size_t count, bool to_pages)
{
	while (count) {
		size_t page_ofs = pos & (PAGE_SIZE - 1);
		size_t n = count < PAGE_SIZE - page_ofs ? count : PAGE_SIZE - page_ofs;
		char *in_page = static_cast<char *>(page_address(buf->pages[pos >> PAGE_SHIFT])) + page_ofs;
		if (to_pages)
			memcpy(in_page, bytes, n);
		else
			memcpy(bytes, in_page, n);
		bytes += n;
		pos += n;
		count -= n;
	}
}

ssize_t firmware_data_read(filp *, kobject *kobj, sysfs_bin_attr *, char *buffer, loff_t offset, size_t count)
{
	fw_request_dev *fw_priv = to_fw_request(kobj_to_dev(kobj));
	ssize_t ret;
	mutex_lock(&fw_lock);
	fw_buffer *buf = fw_priv->buf;
	if (!buf || fw_test(buf, FW_STATUS_DONE)) {
		ret = -ENODEV;
	} else if (offset > static_cast<loff_t>(buf->size)) {
		ret = 0;
	} else {
		if (count > buf->size - static_cast<size_t>(offset))
			count = buf->size - static_cast<size_t>(offset);
		ret = static_cast<ssize_t>(count);
		fw_copy_pages(buf, static_cast<size_t>(offset), buffer, count, false);
	}
	mutex_unlock(&fw_lock);
	return ret;
}

// Grows the page array (to twice its length at least) and allocates the
// pages up to min_size. fw_lock held; a failure aborts the load.
int fw_realloc_buffer(fw_request_dev *fw_priv, size_t min_size)
{
	fw_buffer *buf = fw_priv->buf;
	int pages_needed = static_cast<int>((min_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (buf->page_slots < pages_needed) {
		int new_slots = pages_needed > 2 * buf->page_slots ? pages_needed : 2 * buf->page_slots;
		auto **new_pages = static_cast<page **>(kmalloc(static_cast<size_t>(new_slots) * sizeof(page *), GFP_KERNEL));
		if (!new_pages) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		if (buf->page_count)
			memcpy(new_pages, buf->pages, static_cast<size_t>(buf->page_count) * sizeof(page *));
		memset(new_pages + buf->page_count, 0, static_cast<size_t>(new_slots - buf->page_count) * sizeof(page *));
		kfree(buf->pages);
		buf->pages = new_pages;
		buf->page_slots = new_slots;
	}
	// Zeroed: the holes a writer leaves must not show old memory to the
	// readers of "data" or to the driver.
	while (buf->page_count < pages_needed) {
		page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!pg) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		buf->pages[buf->page_count++] = pg;
	}
	return 0;
}

ssize_t firmware_data_write(filp *, kobject *kobj, sysfs_bin_attr *, char *buffer, loff_t offset, size_t count)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	fw_request_dev *fw_priv = to_fw_request(kobj_to_dev(kobj));
	ssize_t ret;
	mutex_lock(&fw_lock);
	fw_buffer *buf = fw_priv->buf;
	if (!buf || fw_test(buf, FW_STATUS_DONE)) {
		ret = -ENODEV;
	} else if (offset > FW_IMAGE_MAX || static_cast<loff_t>(count) > FW_IMAGE_MAX - offset) {
		// No image reaches past 2 GiB, and the page array is sized in
		// 32 bits: a write ending beyond is refused whole.
		ret = -EFBIG;
	} else if (int err = fw_realloc_buffer(fw_priv, static_cast<size_t>(offset) + count)) {
		ret = err;
	} else {
		ret = static_cast<ssize_t>(count);
		fw_copy_pages(buf, static_cast<size_t>(offset), buffer, count, true);
		if (offset + count > buf->size)
			buf->size = static_cast<size_t>(offset) + count;
	}
	mutex_unlock(&fw_lock);
	return ret;
}

sysfs_bin_attr firmware_attr_data = {{"data", 0644}, 0, nullptr, firmware_data_read, firmware_data_write, nullptr};
sysfs_attr *fw_dev_attrs[] = {&dev_attr_loading.attr, nullptr};
sysfs_bin_attr *fw_dev_bin_attrs[] = {&firmware_attr_data, nullptr};
const sysfs_attr_group fw_dev_attr_group = {nullptr, nullptr, fw_dev_attrs, fw_dev_bin_attrs};
const sysfs_attr_group *fw_dev_attr_groups[] = {&fw_dev_attr_group, nullptr};

// Announces the buffer's name and waits for user space to write the
// image; the result replaces the direct load's error.
int fw_load_from_user_helper(firmware *fw, const char *name, device *requester, unsigned int opt_flags,
			     unsigned long timeout)
{
	auto *fw_priv = static_cast<fw_request_dev *>(kzalloc(sizeof(fw_request_dev), GFP_KERNEL));
	if (!fw_priv)
		return -ENOMEM;
	fw_priv->nowait = opt_flags & FW_OPT_NOWAIT;
	fw_priv->fw = fw;
	fw_buffer *buf = static_cast<fw_buffer *>(fw->priv);
	fw_priv->buf = buf;
	device *f_dev = &fw_priv->dev;
	device_initialize(f_dev);
	dev_set_name(f_dev, "%s", name);
	f_dev->parent = requester;
	f_dev->cls = &firmware_class;
	f_dev->groups = fw_dev_attr_groups;

	buf->paged = true;
	kobject_suppress_events(&f_dev->kobj, true);
	int retval = device_add(f_dev);
	if (retval) {
		dev_err(f_dev, "%s: device_register failed\n", "_request_firmware_load");
		put_device(f_dev);
		return retval;
	}
	mutex_lock(&fw_lock);
	list_add(&buf->pending_link, &pending_fw_head);
	mutex_unlock(&fw_lock);

	if (opt_flags & FW_OPT_UEVENT) {
		buf->announce = true;
		kobject_suppress_events(&f_dev->kobj, false);
		kobject_uevent(&f_dev->kobj, KOBJ_ADD);
	} else {
		timeout = MAX_JIFFY_OFFSET;
	}

	long left = wait_for_completion_interruptible_timeout(&buf->done, timeout);
	if (left <= 0) {
		mutex_lock(&fw_lock);
		fw_load_abort(fw_priv);
		mutex_unlock(&fw_lock);
	}
	mutex_lock(&fw_lock);
	retval = fw_test(buf, FW_STATUS_ABORT) ? -EAGAIN : !buf->data ? -ENOMEM : 0;
	mutex_unlock(&fw_lock);
	device_del(f_dev);
	put_device(f_dev);
	return retval;
}

// ---- Requests ----------------------------------------------------------------------------------

// A new record and the shared buffer: 1 when the buffer must be loaded
// (this request is its loader), 0 when another request's finished load
// fills it, or an error.
int _request_firmware_prepare(firmware **firmware_p, const char *name, device *requester)
{
	auto *fw = static_cast<firmware *>(kzalloc(sizeof(firmware), GFP_KERNEL));
	if (!fw) {
		dev_err(requester, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
		return -ENOMEM;
	}
	*firmware_p = fw;
	fw_buffer *buf;
	int ret = fw_lookup_and_allocate_buf(name, &buf);
	if (ret < 0)
		return ret;
	fw->priv = buf;
	if (ret > 0)
		return 1;
	// Shared: wait for the load under way.
	ret = wait_for_completion_interruptible(&buf->done);
	if (ret)
		return ret;
	mutex_lock(&fw_lock);
	if (fw_test(buf, FW_STATUS_ABORT))
		ret = -ENOENT;
	else
		fw_set_page_data(buf, fw);
	mutex_unlock(&fw_lock);
	return ret;
}

int _request_firmware(const firmware **firmware_p, const char *name, device *requester, unsigned int opt_flags)
{
	if (!firmware_p || !name || !name[0])
		return -EINVAL;
	firmware *fw = nullptr;
	int ret = _request_firmware_prepare(&fw, name, requester);
	bool loader = ret > 0;
	if (ret <= 0)
		goto out;

	{
		unsigned long timeout = firmware_loading_timeout();
		if (opt_flags & FW_OPT_NOWAIT) {
			long left = usermodehelper_read_lock_wait(static_cast<long>(timeout));
			if (left <= 0) {
				ret = left < 0 ? static_cast<int>(left) : -EBUSY;
				goto out;
			}
			timeout = static_cast<unsigned long>(left);
		} else {
			ret = usermodehelper_read_trylock();
			if (ret) {
				dev_err(requester, "firmware: %s will not be loaded\n", name);
				goto out;
			}
		}

		fw_buffer *buf = static_cast<fw_buffer *>(fw->priv);
		ret = fw_get_filesystem_firmware(requester, buf);
		if (ret) {
			if (!(opt_flags & FW_OPT_NO_WARN))
				dev_warn(requester, "Direct firmware load for %s failed with error %d\n", name, ret);
			if (opt_flags & FW_OPT_USERHELPER) {
				dev_warn(requester, "Falling back to user helper\n");
				ret = fw_load_from_user_helper(fw, name, requester, opt_flags, timeout);
			}
		}
		if (!ret) {
			mutex_lock(&fw_lock);
			if (!buf->size || fw_test(buf, FW_STATUS_ABORT))
				ret = -ENOENT;
			else
				fw_set_page_data(buf, fw);
			mutex_unlock(&fw_lock);
		}
		usermodehelper_read_unlock();
	}

out:
	if (ret < 0) {
		// A request sharing this buffer must not wait for a load that
		// will never come.
		if (loader) {
			mutex_lock(&fw_lock);
			fw_abort_buffer(static_cast<fw_buffer *>(fw->priv));
			mutex_unlock(&fw_lock);
		}
		release_firmware(fw);
		fw = nullptr;
	}
	if (firmware_p)
		*firmware_p = fw;
	return ret < 0 ? ret : 0;
}

void request_firmware_work_func(work_struct *work)
{
	fw_async_work *fw_work = container_of(work, &fw_async_work::work);
	const firmware *fw;
	_request_firmware(&fw, fw_work->name, fw_work->requester, fw_work->opt_flags);
	fw_work->cont(fw, fw_work->context);
	put_device(fw_work->requester);
	module_put(fw_work->module);
	kfree(fw_work->name);
	kfree(fw_work);
}

// At reboot nothing waits for user space any more.
int fw_shutdown_notify(notifier_entry *, unsigned long, void *)
{
	mutex_lock(&fw_lock);
	while (!list_empty(&pending_fw_head))
		fw_abort_buffer(container_of(pending_fw_head.next, &fw_buffer::pending_link));
	mutex_unlock(&fw_lock);
	return NOTIFY_DONE;
}
notifier_entry fw_shutdown_nb = {fw_shutdown_notify, nullptr, 0};

int firmware_class_init()
{
	register_reboot_notifier(&fw_shutdown_nb);
	return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

}  // namespace

int request_firmware(const firmware **fw, const char *name, device *dev)
{
	return _request_firmware(fw, name, dev, FW_OPT_UEVENT | FW_OPT_USERHELPER);
}

int request_firmware_direct(const firmware **fw, const char *name, device *dev)
{
	return _request_firmware(fw, name, dev, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev, gfp_t gfp, void *context,
			    void (*cont)(const firmware *fw, void *context))
{
	auto *fw_work = static_cast<fw_async_work *>(kzalloc(sizeof(fw_async_work), gfp));
	if (!fw_work)
		return -ENOMEM;
	fw_work->module = owner;
	// The caller's string need not outlive the call.
	fw_work->name = kstrdup(name, gfp);
	if (!fw_work->name) {
		kfree(fw_work);
		return -ENOMEM;
	}
	fw_work->requester = dev;
	fw_work->context = context;
	fw_work->cont = cont;
	fw_work->opt_flags = FW_OPT_NOWAIT | FW_OPT_USERHELPER | (uevent ? FW_OPT_UEVENT : 0);
	if (!try_module_get(owner)) {
		kfree(fw_work->name);
		kfree(fw_work);
		return -EFAULT;
	}
	get_device(fw_work->requester);
	INIT_WORK(&fw_work->work, request_firmware_work_func);
	schedule_work(&fw_work->work);
	return 0;
}

void release_firmware(const firmware *fw)
{
	if (!fw)
		return;
	if (fw->priv)
		fw_free_buf(static_cast<fw_buffer *>(fw->priv));
	else
		vfree(fw->data);
	kfree(fw);
}

}  // namespace quarn
