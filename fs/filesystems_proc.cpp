// The /proc/filesystems file: one line per registered type.
#include "init.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "vfs.h"

namespace quarn {

namespace {

const file_ops fs_type_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fs_type_proc_open,
	.release = single_release,
};

}  // namespace

int fs_type_proc_init()
{
	proc_create("filesystems", 0, nullptr, &fs_type_proc_fops);
	return 0;
}
device_initcall(fs_type_proc_init);

}  // namespace quarn
