// The background thread of a writable YAFFS mount (deferred directory
// headers once a second, garbage collection ahead of need), the module
// parameters that steer YAFFS, and /proc/yaffs: a banner to read, trace-mask
// changes and two debugging commands to write.
#include "ctype.h"
#include "errno.h"
#include "err.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "kthread.h"
#include "moduleparam.h"
#include "printk.h"
#include "proc_fs.h"
#include "sched.h"
#include "seq_file.h"
#include "string.h"
#include "timer.h"
#include "uaccess.h"
#include "vsprintf.h"
#include "yaffs_mount.h"
#include "../yaffs_trace.h"

// Runs periodic work for a mounted YAFFS device and exposes its controls through module parameters
// and a proc file. The thread loops over two deadlines, one for directory updates and one for
// garbage collection, does what is due under the device's gross lock, then sleeps on a timer until
// the earlier deadline. Writes to the proc file either edit the global trace mask or, when they
// start with a dot, print details from each mounted device. The commands take the context lock
// before a device's gross lock.
#define MODULE_PARAM_PREFIX "yaffs."

namespace quarn {

// The thread reads this on each pass, so clearing it at run time pauses the work but leaves the
// thread alive.
unsigned int yaffs_bg_enable = 1;
unsigned int yaffs_gc_control = 1;
unsigned int yaffs_auto_checkpoint = 1;

module_param(yaffs_trace_mask, uint, 0644);
module_param(yaffs_wr_attempts, uint, 0644);
module_param(yaffs_auto_checkpoint, uint, 0644);
module_param(yaffs_gc_control, uint, 0644);
module_param(yaffs_bg_enable, uint, 0644);

namespace {

constexpr unsigned long DIR_UPDATE_TICKS = HZ;
// Adding 1 keeps the interval above zero for a small HZ. With HZ at 100 the three collection
// intervals are 6, 11 and 200 ticks.
constexpr unsigned long GC_TICKS_URGENT = HZ / 20 + 1;
constexpr unsigned long GC_TICKS_SOON = HZ / 10 + 1;
constexpr unsigned long GC_TICKS_IDLE = 2 * HZ;

void yaffs_bg_waker(unsigned long data) { wake_up_process(reinterpret_cast<task_struct *>(data)); }

}  // namespace

// Rates the need for collection from 0 to 2 by how much free space already sits in erased blocks.
// With 64 chunks per block and 2000 free chunks, 20 erased blocks (1280 chunks) exceed half and
// give 0, 10 (640) exceed a quarter and give 1, and 5 (320) give 2.
unsigned int yaffs_bg_gc_urgency(yaffs_dev *dev)
{
	int erased = dev->n_erased_blocks * dev->chunks_per_block;
	int scattered = dev->n_free_chunks - erased;
	if (scattered < 0)
		scattered = 0;
	// Scattered chunks are free ones outside erased blocks. Below two blocks' worth there is
	// little for a collection to gain, so the result is 0 however few blocks are erased.
	if (!yaffs_dev_to_lc(dev)->bg_running || scattered < 2 * dev->chunks_per_block ||
	    erased > dev->n_free_chunks / 2)
		return 0;
	if (erased > dev->n_free_chunks / 4)
		return 1;
	return 2;
}

int yaffs_background(void *data)
{
	auto *dev = static_cast<yaffs_dev *>(data);
	yaffs_mount_context *lc = yaffs_dev_to_lc(dev);
	yaffs_trace(YAFFS_TRACE_BACKGROUND, "yaffs_background starting for dev %p", dev);
	unsigned long next_dir_update = jiffies;
	unsigned long next_gc = next_dir_update;
	wheel_timer timer;
	while (lc->bg_running) {
		yaffs_trace(YAFFS_TRACE_BACKGROUND, "yaffs_background");
		if (kthread_should_stop())
			break;
		yaffs_gross_lock(dev);
		unsigned long now = jiffies;
		// A mount remounted read-only writes nothing: the work waits for
		// a remount to read-write.
		bool enabled = yaffs_bg_enable && !dev->read_only;
		// time_after compares correctly across a wrap of jiffies. It is strict, so work is due
		// only once the clock has passed the deadline, which is why the timer below is set to
		// expires + 1.
		if (time_after(now, next_dir_update) && enabled) {
			yaffs_dirty_dirs_update(dev);
			next_dir_update = now + DIR_UPDATE_TICKS;
		}
		if (time_after(now, next_gc) && enabled) {
			if (!dev->is_checkpointed) {
				unsigned int urgency = yaffs_bg_gc_urgency(dev);
				// Runs at urgency 0 too, only at the slowest pace.
				yaffs_gc_background(dev, urgency);
				next_gc = now + (urgency == 2 ? GC_TICKS_URGENT : urgency == 1 ? GC_TICKS_SOON : GC_TICKS_IDLE);
			} else {
				// A collection would destroy the checkpoint.
				next_gc = next_dir_update;
			}
		}
		yaffs_gross_unlock(dev);
		unsigned long expires = time_before(next_dir_update, next_gc) ? next_dir_update : next_gc;
		// While the work is disabled the deadlines stay in the past. Without this the timer would
		// fire at once and the thread would spin; instead it looks again after about a second.
		if (time_before(expires, now))
			expires = now + DIR_UPDATE_TICKS;
		setup_timer(&timer, yaffs_bg_waker, reinterpret_cast<unsigned long>(get_current()));
		// The state is set before the timer is armed and before the stop test. A wake-up that
		// arrives before schedule() then makes the task runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		mod_timer(&timer, expires + 1);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
		// The timer lives on this stack, so it must be inactive, with its handler finished, before
		// the next setup or the return.
		del_timer_sync(&timer);
	}
	return 0;
}

// ---- /proc/yaffs ----------------------------------------------------------------------------

namespace {

struct trace_class {
	const char *name;
	u32 bits;
};

// Maps the names accepted in a write to mask bits. Names may use only lower-case letters and
// underscores, since the parser stops at anything else, and at most MAX_CLASS_NAME characters.
const trace_class yaffs_trace_names[] = {
	{"allocate", YAFFS_TRACE_ALLOCATE},
	{"always", YAFFS_TRACE_ALWAYS},
	{"background", YAFFS_TRACE_BACKGROUND},
	{"bad_blocks", YAFFS_TRACE_BAD_BLOCKS},
	{"buffers", YAFFS_TRACE_BUFFERS},
	{"bug", YAFFS_TRACE_BUG},
	{"checkpt", YAFFS_TRACE_CHECKPOINT},
	{"deletion", YAFFS_TRACE_DELETION},
	{"erase", YAFFS_TRACE_ERASE},
	{"error", YAFFS_TRACE_ERROR},
	{"gc_detail", YAFFS_TRACE_GC_DETAIL},
	{"gc", YAFFS_TRACE_GC},
	{"lock", YAFFS_TRACE_LOCK},
	{"mtd", YAFFS_TRACE_MTD},
	{"nandaccess", YAFFS_TRACE_NANDACCESS},
	{"os", YAFFS_TRACE_OS},
	{"scan_debug", YAFFS_TRACE_SCAN_DEBUG},
	{"scan", YAFFS_TRACE_SCAN},
	{"mount", YAFFS_TRACE_MOUNT},
	{"tracing", YAFFS_TRACE_TRACING},
	{"sync", YAFFS_TRACE_SYNC},
	{"write", YAFFS_TRACE_WRITE},
	{"verify", YAFFS_TRACE_VERIFY},
	{"verify_nand", YAFFS_TRACE_VERIFY_NAND},
	{"verify_full", YAFFS_TRACE_VERIFY_FULL},
	{"verify_all", YAFFS_TRACE_VERIFY_ALL},
	{"all", 0xFFFFFFFF},
	{"none", 0},
};

constexpr int MAX_CLASS_NAME = 40;
constexpr size_t MAX_COMMAND = 99;
constexpr size_t MAX_WRITE = 1024;

int yaffs_proc_show(seq_file_state *m, void *)
{
	char buf[512];
	snprintf(buf, sizeof(buf), "Multi-version YAFFS.\n");
	seq_puts(m, buf);
	return 0;
}

int yaffs_proc_open(inode_cache *, filp *file) { return single_open(file, yaffs_proc_show, nullptr); }

// Runs one command on every mounted device. ".b12" prints the state of block 12, and ".c257,3" the
// flash chunk that holds chunk 3 of object 257. Base 0 lets numbers be given in hexadecimal or
// octal too.
void debug_command(const char *text)
{
	char cmd = text[1];
	char *end = nullptr;
	long a = simple_strtol(text + 2, &end, 0);
	const char *comma = strchr(text + 2, ',');
	long b = comma ? simple_strtol(comma + 1, nullptr, 0) : 0;

	// Keeps the list of mounts stable during the walk; the gross lock taken inside does the same
	// for the device being examined.
	mutex_lock(&yaffs_context_lock);
	list_link *p;
	list_for_each(p, &yaffs_context_list) {
		yaffs_mount_context *lc = container_of(p, &yaffs_mount_context::context_link);
		yaffs_dev *dev = lc->dev;
		yaffs_gross_lock(dev);
		if (cmd == 'b') {
			if (a < dev->int_first_block || a > dev->int_last_block) {
				yaffs_trace(YAFFS_TRACE_ERROR, "**>> get_block_info block %d is not valid",
					    static_cast<int>(a));
			} else {
				yaffs_block_info *bi = yaffs_get_block_info(dev, static_cast<int>(a));
				printk("Block %d: state %d, retire %d, use %d, seq %d\n", static_cast<int>(a),
				       bi->block_state, bi->needs_retiring, bi->pages_in_use,
				       static_cast<int>(bi->seq_number));
			}
		} else if (cmd == 'c') {
			yaffs_object *obj = yaffs_find_by_number(dev, static_cast<u32>(a));
			if (!obj) {
				printk("No obj %d\n", static_cast<int>(a));
			} else {
				// A missing or zero second number selects the object's header chunk.
				int chunk = b == 0 ? obj->hdr_chunk : yaffs_file_find_chunk(obj, static_cast<u32>(b), nullptr);
				printk("Nand chunk for %d:%d is %d\n", static_cast<int>(a), static_cast<int>(b), chunk);
			}
		}
		yaffs_gross_unlock(dev);
	}
	mutex_unlock(&yaffs_context_lock);
}

// Applies a series of changes from left to right. "=gc +os -lock" first sets the mask to the gc
// bits, then adds os, then removes lock. An item without a sign is added.
void trace_mask_change(const char *text, size_t count)
{
	u32 result = yaffs_trace_mask;
	size_t pos = 0;
	while (pos < count) {
		while (pos < count && isspace(static_cast<unsigned char>(text[pos])))
			pos++;
		if (pos >= count)
			break;
		char op = '+';
		if (text[pos] == '+' || text[pos] == '-' || text[pos] == '=')
			op = text[pos++];
		u32 bits;
		if (pos < count && isdigit(static_cast<unsigned char>(text[pos]))) {
			char *end;
			bits = static_cast<u32>(simple_strtoul(text + pos, &end, 0));
			pos = static_cast<size_t>(end - text);
		} else {
			char name[MAX_CLASS_NAME + 1];
			int n = 0;
			while (pos < count && (islower(static_cast<unsigned char>(text[pos])) || text[pos] == '_') &&
			       n < MAX_CLASS_NAME)
				name[n++] = text[pos++];
			name[n] = 0;
			const trace_class *found = nullptr;
			if (n)
				for (const auto &row : yaffs_trace_names)
					if (!strcmp(row.name, name))
						found = &row;
			// An unknown name ends the parsing, but the changes made before it are still applied.
			if (!found)
				break;
			bits = found->bits;
		}
		if (op == '-')
			result &= ~bits;
		else if (op == '=')
			result = bits;
		else
			result |= bits;
	}
	// The always class is put back whatever was asked for. The listing below tests result instead,
	// so "=none" changes the mask without printing the table.
	yaffs_trace_mask = result | YAFFS_TRACE_ALWAYS;
	printk(KERN_DEBUG "new trace = 0x%08X\n", yaffs_trace_mask);
	if (result & YAFFS_TRACE_ALWAYS) {
		// A row made of several bits is marked + only when all of them are set.
		for (const auto &row : yaffs_trace_names)
			printk(KERN_DEBUG "%c%s\n", (result & row.bits) == row.bits ? '+' : '-', row.name);
	}
}

ssize_t yaffs_proc_write(filp *, user_ptr<const char> buf, size_t count, loff_t *)
{
	char text[MAX_WRITE + 1];
	size_t n = count < MAX_WRITE ? count : MAX_WRITE;
	if (copy_from_user(text, buf, n))
		return count;
	text[n] = 0;
	if (n && text[0] == '.') {
		// Debugging commands are cut to 99 characters, while trace changes may use the full 1024.
		text[n < MAX_COMMAND ? n : MAX_COMMAND] = 0;
		debug_command(text);
	} else {
		trace_mask_change(text, strlen(text));
	}
	// Reports the whole count as consumed even when only the first 1024 bytes were used, so the
	// writer does not send the rest as a new command.
	return static_cast<ssize_t>(count);
}

const file_ops yaffs_proc_ops = {
	.read = seq_read,
	.write = yaffs_proc_write,
	.open = yaffs_proc_open,
	.release = single_release,
};

}  // namespace

int yaffs_proc_install() { return proc_create("yaffs", 0444, nullptr, &yaffs_proc_ops) ? 0 : -ENOMEM; }

void yaffs_proc_remove() { remove_proc_entry("yaffs", nullptr); }

}  // namespace quarn
