// The /proc/config.gz file: read-only, its size that of the stream.
#include "configs.h"
#include "errno.h"
#include "init.h"
#include "proc_fs.h"
#include "vfs.h"

namespace quarn {

namespace {

ssize_t ikconfig_file_read(filp *, user_ptr<char> buf, size_t count, loff_t *pos)
{
	return ikconfig_read(buf.cast<void>(), count, pos);
}

const file_ops ikconfig_file_ops = {
	.llseek = default_llseek,
	.read = ikconfig_file_read,
};

int ikconfig_init()
{
	proc_entry *entry = proc_create("config.gz", S_IFREG | 0444, nullptr, &ikconfig_file_ops);
	if (!entry)
		return -ENOMEM;
	proc_set_size(entry, IKCONFIG_GZ_SIZE);
	return 0;
}
device_initcall(ikconfig_init);

}  // namespace

}  // namespace quarn
