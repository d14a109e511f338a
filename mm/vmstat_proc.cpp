// /proc/vmstat: the 35 "name value" lines, from one snapshot per read
// pass, taken at start and freed at stop.
#include "err.h"
#include "init.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "vfs.h"
#include "vmstat.h"

namespace quarn {

namespace {

void *vmstat_seq_start(seq_file *m, loff_t *pos)
{
	int error;
	unsigned long *values = vmstat_start(static_cast<unsigned long>(*pos), &error);
	if (!values)
		return error ? ERR_PTR<void>(error) : nullptr;
	m->private_data = values;
	return values + *pos;
}

void *vmstat_seq_next(seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NR_VMSTAT_LINES)
		return nullptr;
	return static_cast<unsigned long *>(m->private_data) + *pos;
}

int vmstat_seq_show(seq_file *m, void *v)
{
	unsigned long *values = static_cast<unsigned long *>(m->private_data);
	unsigned long line_no = static_cast<unsigned long>(static_cast<unsigned long *>(v) - values);
	char line[64];
	int len = vmstat_line_format(values, line_no, line, sizeof(line));
	seq_write(m, line, static_cast<size_t>(len));
	return 0;
}

void vmstat_seq_stop(seq_file *m, void *)
{
	if (m->private_data)
		vmstat_stop(static_cast<unsigned long *>(m->private_data));
	m->private_data = nullptr;
}

const seq_iter_ops vmstat_seq_ops = {
	.start = vmstat_seq_start,
	.stop = vmstat_seq_stop,
	.next = vmstat_seq_next,
	.show = vmstat_seq_show,
};

int vmstat_proc_open(inode_cache *, filp *file) { return seq_open(file, &vmstat_seq_ops); }

const file_ops vmstat_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vmstat_proc_open,
	.release = seq_release,
};

}  // namespace

int vmstat_proc_create()
{
	proc_create("vmstat", 0444, nullptr, &vmstat_proc_fops);
	return 0;
}
device_initcall(vmstat_proc_create);

}  // namespace quarn
