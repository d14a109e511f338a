// Per-process directories and files: a subject process with an address
// space (an anonymous area, its stack, a second thread's stack and the
// vDSO) and open descriptors sleeps while the test reads /proc/<pid>.
#include "proc_test.h"

#include "../../../fs/proc/internal.h"
#include "../common/capture_console.h"
#include "completion.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "exit.h"
#include "kstrtox.h"
#include "mm.h"
#include "mutex.h"
#include "mm_types.h"
#include "mmap_layout.h"
#include "mmu_context.h"
#include "pid.h"
#include "printk.h"
#include "process.h"
#include "signal.h"
#include "task.h"
#include "thread_info.h"
#include "vsprintf.h"

// The tracing code's permission, wrapped: test_ptrace_deny refuses every
// process but the caller's own.
namespace proctest {
// Tests raise this flag just around the accesses that should be refused and lower it again, since
// it affects every caller in the kernel.
bool test_ptrace_deny;
}

// With the linker's --wrap, calls to the mangled symbol land in the __wrap_ function and __real_
// reaches the original. The mangled name encodes the namespace, the function name and the
// parameter types, so a change to any of them must be carried over to both declarations here.
extern "C" bool __real__ZN5quarn23ptrace_access_permittedEPNS_11task_structEj(quarn::task_struct *task,
									    unsigned int mode);
extern "C" bool __wrap__ZN5quarn23ptrace_access_permittedEPNS_11task_structEj(quarn::task_struct *task,
									    unsigned int mode)
{
	if (proctest::test_ptrace_deny && !quarn::same_thread_group(task, quarn::get_current()))
		return false;
	return __real__ZN5quarn23ptrace_access_permittedEPNS_11task_structEj(task, mode);
}

namespace proctest {

namespace {

constexpr unsigned long AREA_A = 0x10000000;
constexpr unsigned long STACK_LOW = 0x7f000000, STACK_HIGH = 0x7f008000;
constexpr unsigned long THREAD_LOW = 0x7e000000, THREAD_HIGH = 0x7e004000;
const char pattern[] = "proc mem pattern";

// Two handshakes, one inside the other. The thread signals thread_ready, then the subject signals
// ready and the test starts reading. At the end the test completes release, and the subject passes
// that on through thread_release. The plain fields are written before ready is completed, so the
// test may read them once its wait returns.
struct subject_control {
	completion ready;
	completion release;
	completion thread_ready;
	completion thread_release;
	long tid;
	long fd_cloexec;
	int setup_error;
};
subject_control subject;
long subject_pid;

int subject_thread(void *)
{
	// Without PF_KTHREAD the task counts as a user thread. Register 29 is the MIPS stack pointer;
	// the value stored in the saved frame, 0x7e003f00, lies inside the thread's area and is what
	// lets maps name that area after this thread. Both are set before thread_ready is completed.
	get_current()->flags &= ~PF_KTHREAD;
	task_stack_frame(get_current()->stack)->regs[29] = THREAD_HIGH - 0x100;
	complete(&subject.thread_ready);
	// An interruptible sleep is reported as state S, which the stat checks expect of both tasks.
	wait_for_completion_interruptible(&subject.thread_release);
	do_exit(0);
}

// Turns a kernel thread into something that looks like a user process: it attaches a new address
// space, maps fixed areas, fakes the saved user stack pointer, opens descriptors and starts a
// second thread. Then it sleeps until test_release lets it go. Problems with the mappings or the
// copy are recorded in setup_error, which test_processes checks first.
int subject_fn(void *)
{
	task_struct *me = get_current();
	strlcpy(me->comm, "subject", sizeof(me->comm));
	mm_struct *mm = mm_allocate_initialised();
	mm_struct *old = me->active_mm;
	me->mm = me->active_mm = mm;
	me->flags &= ~PF_KTHREAD;
	mips_choose_mmap_layout(mm);
	// The new space has to be the active one before the mappings and the copy to user memory
	// below, which act on the current process.
	mips_switch_mm(old, mm);
	mm->flags = (mm->flags & ~MMF_DUMPABLE_MASK) | 1;
	unsigned long a = vm_mmap(nullptr, AREA_A, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	// The growsdown area has its lowest page hidden as a guard, so maps shows it from 7f001000 and
	// not from STACK_LOW, 7f000000.
	unsigned long s = vm_mmap(nullptr, STACK_LOW, STACK_HIGH - STACK_LOW, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, 0);
	unsigned long t = vm_mmap(nullptr, THREAD_LOW, THREAD_HIGH - THREAD_LOW, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	int v = mips_map_vdso_pages(false);
	subject.setup_error = (a != AREA_A) || (s != STACK_LOW) || (t != THREAD_LOW) || v;
	// The two values differ on purpose: the stack start 0x7f007ff0 must come back as stat field
	// 28, and the saved stack pointer 0x7f007f00 as field 29.
	mm->stack_start = STACK_HIGH - 0x10;
	task_stack_frame(me->stack)->regs[29] = STACK_HIGH - 0x100;
	// The user limit applies to this one copy. The old limit has to return before the opens below,
	// which pass a path held on the kernel stack.
	u32 old_limit = set_addr_limit(USER_ADDR_LIMIT);
	if (copy_to_user(user_ptr<char>(AREA_A + 100), pattern, sizeof(pattern)))
		subject.setup_error = 1;
	set_addr_limit(old_limit);

	// Descriptors 0, 1, 2 and 5: read-only, write-only, read-write, and
	// read-only with close-on-exec.
	char path[32];
	snprintf(path, sizeof(path), "/%d/comm", me->pid);
	open_path(path, O_RDONLY);
	open_path(path, O_WRONLY);
	open_path(path, O_RDWR);
	// This open gets descriptor 3, the lowest free one. It is duplicated to 5 and then closed,
	// leaving a gap at 3 and 4 that the directory listings must step over. dup2 does not carry
	// close-on-exec to the copy, so the flag is set again on 5.
	subject.fd_cloexec = syscall_open(uptr(path), O_RDONLY | O_CLOEXEC, 0);
	syscall_dup2(static_cast<unsigned int>(subject.fd_cloexec), 5);
	fd_set_close_on_exec(5, true);
	close_fd(subject.fd_cloexec);

	// A thread is started the kernel-thread way, then runs in the space.
	me->flags |= PF_KTHREAD;
	// PF_KTHREAD is put back just for the spawn and cleared again after it. The new thread shares
	// this mm and belongs to the same thread group, so it shows up in the subject's task
	// directory.
	subject.tid = spawn_kernel_thread_task(subject_thread, nullptr, CF_THREAD | CF_SHARE_HANDLERS | CF_SHARE_MM);
	me->flags &= ~PF_KTHREAD;
	wait_for_completion(&subject.thread_ready);
	complete(&subject.ready);
	wait_for_completion_interruptible(&subject.release);
	complete(&subject.thread_release);
	do_exit(0);
}

// Shared by the test functions; each read replaces the contents, so a text needed later must be
// compared before the next read or go into another buffer.
char buf[8192];
char path[64];

// Formats into one static buffer, so a result lasts until the next call. The arguments are longs;
// a string can be passed for %s by casting its pointer, as the oom loop does, because both have
// the same size here.
const char *P(const char *fmt, long a = 0, long b = 0)
{
	snprintf(path, sizeof(path), fmt, a, b);
	return path;
}

// The n-th space-separated field after the ") " of a stat line (field 3
// is the state).
long stat_field(const char *line, int n)
{
	const char *p = strrchr(line, ')');
	if (!p)
		return -999;
	p += 2;
	for (int i = 3; i < n; i++) {
		p = strchr(p, ' ');
		if (!p)
			return -999;
		p++;
	}
	return simple_strtol(p, nullptr, 10);
}

int stat_field_count(const char *line)
{
	const char *p = strrchr(line, ')');
	// The pid and the name are the first two fields, and each space after the ')' starts another,
	// so 52 fields mean 50 spaces.
	return p ? 2 + count_char(p + 1, ' ') : 0;
}

// Copies the whole line around the first match, without its newline, and cuts it to size - 1
// characters. With no match the result is null and out is left as it was.
const char *line_with(const char *text, const char *needle, char *out, size_t size)
{
	const char *at = strstr(text, needle);
	if (!at)
		return nullptr;
	const char *start = at;
	while (start > text && start[-1] != '\n')
		start--;
	const char *end = strchr(at, '\n');
	size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
	if (len >= size)
		len = size - 1;
	memcpy(out, start, len);
	out[len] = '\0';
	return out;
}

void test_directories()
{
	check_eq(-ENOENT, mode_of("/0123"), "/proc/0123 is not a process");
	check_eq(S_IFDIR | 0555, mode_of(P("/%ld", subject_pid)), "/proc/<pid> is a directory");
	// Two links for the directory itself plus one for each of its five subdirectories: task, fd,
	// fdinfo, ns and net.
	check_eq(7, nlink_of(P("/%ld", subject_pid)), "with 7 links");
	static listing l;
	list_dir(P("/%ld", subject_pid), &l);
	check_text(". .. task fd fdinfo ns net environ auxv status personality limits comm syscall cmdline stat statm "
		   "maps mem cwd root exe mounts mountinfo mountstats oom_score oom_adj oom_score_adj ",
		   l.names, "the 26 entries in table order");
	list_dir(P("/%ld", subject_pid), &l, 3);
	// The 26 entries plus "." and "..". The small step makes the listing stop and resume many
	// times, so a wrong resume position would show as a lost or repeated entry.
	check_eq(28, l.count, "a listing in pieces of three gives each entry once");
	list_dir(P("/%ld/task/%ld", subject_pid, subject.tid), &l);
	// The count includes "." and "..": 26 entries less task and mountstats is 24, plus 2.
	check_eq(26, l.count, "a thread directory has 24 entries");
	check(!listed(&l, "task") && !listed(&l, "mountstats"), "without task and mountstats", 1, 0);

	list_dir(P("/%ld/task", subject_pid), &l);
	static char expected[64];
	snprintf(expected, sizeof(expected), ". .. %ld %ld ", subject_pid, subject.tid);
	check_text(expected, l.names, "the task directory lists both threads");
	list_dir(P("/%ld/task", subject_pid), &l, 1);
	check_text(expected, l.names, "one thread per call");
	list_dir("/", &l);
	snprintf(expected, sizeof(expected), "%ld", subject_pid);
	check(listed(&l, expected), "the root lists the process", 1, 0);
	snprintf(expected, sizeof(expected), "%ld", subject.tid);
	check(!listed(&l, expected), "but not its second thread", 1, 0);
	check(listed(&l, "1") && listed(&l, "2"), "init and kthreadd are listed", 1, 0);
	// Lookup and listing differ: a thread's id can be opened by name in the root although the
	// listing above leaves it out.
	check_eq(S_IFDIR | 0555, mode_of(P("/%ld", subject.tid)), "a thread id resolves in the root");
	check_eq(-ENOENT, mode_of(P("/%ld/task/2", subject_pid)), "another process's id is not in task");
	check_eq(S_IFREG | 0444, mode_of("/self/stat"), "/self leads to the caller's directory");
	check_eq(S_IFDIR | 0555, mode_of("/thread-self/."), "and /thread-self to its thread's");

	static char text[128];
	check_eq(1, read_link(P("/%ld/cwd", subject_pid), text, sizeof(text)), "readlink cwd");
	check_text("/", text, "the working directory is the proc root");
	check_eq(-ENOENT, read_link("/2/exe", text, sizeof(text)), "a kernel thread has no exe");

	vfs_path p;
	if (!kern_path(P("/%ld/status", subject_pid), 0, &p)) {
		attr_change_request attr = {};
		attr.valid = ATTR_MODE;
		attr.mode = S_IFREG | 0666;
		// The chmod calls the inode's own setattr operation, while the chown goes through
		// notify_change, which expects i_mutex to be held. The attr structure is reused with its
		// old mode in it; valid now names just the two ids, so the mode is ignored.
		check_eq(-EPERM, p.dentry->inode->ops->setattr(p.dentry, &attr), "chmod of a per-process file");
		attr.valid = ATTR_UID | ATTR_GID;
		attr.uid = attr.gid = 5;
		mutex_lock(&p.dentry->inode->i_mutex);
		check_eq(0, notify_change(p.dentry, &attr, nullptr), "root may chown it");
		mutex_unlock(&p.dentry->inode->i_mutex);
		check_eq(5, p.dentry->inode->uid, "the owner changes");
		path_put(&p);
	}
	file_attributes st = {};
	check_eq(0, vfs_stat(uptr(P("/%ld/status", subject_pid)), &st), "stat of status");
	// The chown changed the cached inode alone. Looking the path up again revalidates it and
	// resets the owner from the process, which runs as user 0.
	check_eq(0, st.uid, "the chown does not survive revalidation");
	check_eq(0, vfs_stat(uptr(P("/%ld", subject_pid)), &st), "stat of /proc/<pid>");
	check_eq(7, st.nlink, "its link count is 7");
	check_eq(0, vfs_stat(uptr(P("/%ld/task", subject_pid)), &st), "stat of task");
	check_eq(4, st.nlink, "task: the base count plus the two threads");
}

void test_stat_status()
{
	read_all(P("/%ld/stat", subject_pid), buf, sizeof(buf));
	static char prefix[64];
	snprintf(prefix, sizeof(prefix), "%ld (subject) S ", subject_pid);
	check_prefix(prefix, buf, "stat begins \"%d (%s) %c\"");
	check_eq(52, stat_field_count(buf), "stat has 52 fields");
	check_eq(1, stat_field(buf, 4), "ppid");
	check_eq(2, stat_field(buf, 20), "num_threads");
	check(stat_field(buf, 23) > 0, "vsize of a process with memory", 1, stat_field(buf, 23));
	check_eq(STACK_HIGH - 0x10, static_cast<unsigned long>(stat_field(buf, 28)), "startstack");
	check_eq(STACK_HIGH - 0x100, static_cast<unsigned long>(stat_field(buf, 29)), "kstkesp from the user frame");
	// A wait channel is reported for a single thread. The process-wide stat covers two threads and
	// gives 0, while the thread's own stat further down gives 1.
	check_eq(0, stat_field(buf, 35), "no wchan for a process of two threads");

	// This task is not in the subject's thread group, so the wrapper refuses it. The file must
	// still open and read, with the addresses masked: code bounds as 1, stack values and data
	// fields as 0.
	test_ptrace_deny = true;
	read_all(P("/%ld/stat", subject_pid), buf, sizeof(buf));
	test_ptrace_deny = false;
	check_eq(1, stat_field(buf, 26), "startcode 1 for a caller that may not trace");
	check_eq(1, stat_field(buf, 27), "endcode 1");
	check_eq(0, stat_field(buf, 28), "startstack 0");
	check_eq(0, stat_field(buf, 29), "kstkesp 0");
	check(strstr(buf, " 0 0 0 0 0 0 0 0\n") != nullptr, "data fields and exit code 0", 1, 0);

	read_all(P("/%ld/task/%ld/stat", subject_pid, subject.tid), buf, sizeof(buf));
	snprintf(prefix, sizeof(prefix), "%ld (subject) S ", subject.tid);
	check_prefix(prefix, buf, "a thread's stat");
	check_eq(1, stat_field(buf, 35), "wchan 1 for one sleeping thread");

	read_all("/2/stat", buf, sizeof(buf));
	check_prefix("2 (kthreadd) S ", buf, "kthreadd's stat");
	check_eq(0, stat_field(buf, 23), "a kernel thread's vsize is 0");
	check_eq(0, stat_field(buf, 24), "rss 0");
	check_eq(0, stat_field(buf, 26), "startcode 0 without memory");
	check(strstr(buf, " 0 0 0 0 0 0 0 ") != nullptr, "the seven data fields are zeros", 1, 0);
	read_all("/self/stat", buf, sizeof(buf));
	check_eq('R', buf[strrchr(buf, ')') - buf + 2], "the caller runs");
	check_eq(0, stat_field(buf, 35), "wchan 0 for a running task");
	read_all("/2/statm", buf, sizeof(buf));
	check_text("0 0 0 0 0 0 0\n", buf, "a kernel thread's statm");

	// status
	task_struct *task = find_task_by_vpid(static_cast<int>(subject_pid));
	// The pending bit is set directly instead of sending a signal, so the subject is not woken
	// from its interruptible sleep. The mask prints its highest word first: bit 0 of word 0 is
	// signal 1, the last digit, and bit 31 of word 3 is 3 * 32 + 32 = 128, the first digit. Both
	// words are cleared again afterwards.
	task->pending.signal.sig[0] = 1;
	read_all(P("/%ld/status", subject_pid), buf, sizeof(buf));
	static char line[128];
	snprintf(prefix, sizeof(prefix), "Name:\tsubject\nState:\tS (sleeping)\nTgid:\t%ld\nNgid:\t0\nPid:\t%ld\nPPid:\t1\n",
		 subject_pid, subject_pid);
	check_prefix(prefix, buf, "status begins with the names and ids");
	check(strstr(buf, "\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t32\nGroups:\t\n") != nullptr,
	      "ids, FDSize and Groups", 1, 0);
	check(strstr(buf, "\nVmPeak:\t") && strstr(buf, "\nVmSwap:\t       0 kB\n"), "Vm lines for a process with memory", 1,
	      0);
	check(strstr(buf, "\nThreads:\t2\nSigQ:\t0/") != nullptr, "Threads and SigQ", 1, 0);
	check_text("SigPnd:\t00000000000000000000000000000001", line_with(buf, "SigPnd:", line, sizeof(line)),
		   "signal 1 pending");
	task->pending.signal.sig[0] = 0;
	task->pending.signal.sig[3] = 0x80000000;
	read_all(P("/%ld/status", subject_pid), buf, sizeof(buf));
	check_text("SigPnd:\t80000000000000000000000000000000", line_with(buf, "SigPnd:", line, sizeof(line)),
		   "signal 128 pending");
	task->pending.signal.sig[3] = 0;
	// 38 set bits: six in the 3f and 32 in the eight digits after it.
	check_text("CapEff:\t0000003fffffffff", line_with(buf, "CapEff:", line, sizeof(line)), "CapEff");
	check(strstr(buf, "\nCpus_allowed:\t1\nCpus_allowed_list:\t0\nvoluntary_ctxt_switches:\t") != nullptr,
	      "the CPU mask and switch counts", 1, 0);

	// A name with a newline: escaped in status, raw in stat.
	char saved[16];
	memcpy(saved, task->comm, sizeof(saved));
	// The name is five bytes: a, newline, b, backslash, c. In status a raw newline would split the
	// Name line, so it is escaped there, whereas stat keeps the bytes and relies on the
	// parentheses. The saved name goes back afterwards.
	strlcpy(task->comm, "a\nb\\c", sizeof(task->comm));
	read_all(P("/%ld/status", subject_pid), buf, sizeof(buf));
	check_prefix("Name:\ta\\nb\\\\c\n", buf, "status escapes newline and backslash");
	read_all(P("/%ld/stat", subject_pid), buf, sizeof(buf));
	snprintf(prefix, sizeof(prefix), "%ld (a\nb\\c) S", subject_pid);
	check_prefix(prefix, buf, "stat shows the name raw");
	memcpy(task->comm, saved, sizeof(saved));

	read_all(P("/%ld/statm", subject_pid), buf, sizeof(buf));
	unsigned long size = simple_strtoul(buf, nullptr, 10);
	check_eq(task->mm->total_vm, size, "statm's size is the mapped pages");
	check_eq(6, count_char(buf, ' '), "statm has seven numbers");
}

void test_maps()
{
	// The full text stays in buf until the comparison with the piecewise read below.
	long n = read_all(P("/%ld/maps", subject_pid), buf, sizeof(buf));
	check(n > 0, "maps reads", 1, n);
	static char line[160];
	check_text("10000000-10003000 rw-p 00000000 00:00 0 ", line_with(buf, "10000000-", line, sizeof(line)),
		   "an anonymous area's line");
	const char *stack = line_with(buf, "[stack]", line, sizeof(line));
	check(stack != nullptr, "maps names [stack]", 1, 0);
	if (stack) {
		check_prefix("7f001000-7f008000 rw-p 00000000 00:00 0 ", stack, "the guard page is hidden");
		check_eq(49, strstr(stack, "[stack]") - stack, "the name starts after column 48 and a space");
	}
	check(strstr(buf, "[vdso]\n") != nullptr, "maps names [vdso]", 1, 0);
	static char expected[32];
	// The owner is found from the stack pointer that subject_thread put in its saved frame. Seen
	// from that thread's own directory, the same area is plain [stack] and the main stack has no
	// name.
	snprintf(expected, sizeof(expected), "[stack:%ld]\n", subject.tid);
	check(strstr(buf, expected) != nullptr, "another thread's stack names the thread", 1, 0);

	// In pieces of 100 bytes: complete lines, each once.
	static char pieces[8192];
	// Reads of 100 bytes end in the middle of the listing, so a resume that dropped or repeated a
	// line would make the two texts differ.
	read_all(P("/%ld/maps", subject_pid), pieces, sizeof(pieces), 100);
	check_text(buf, pieces, "maps read in 100-byte pieces");

	read_all(P("/%ld/task/%ld/maps", subject_pid, subject.tid), buf, sizeof(buf));
	check(line_with(buf, "7e000000-", line, sizeof(line)) && strstr(line, "[stack]"),
	      "a thread's maps names its own stack", 1, 0);
	check(line_with(buf, "7f001000-", line, sizeof(line)) && !strchr(line, '['), "and not the other one", 1, 0);
	check_eq(0, read_all("/2/maps", buf, sizeof(buf)), "a kernel thread's maps is empty");
}

void test_fd_dirs()
{
	static listing l;
	list_dir(P("/%ld/fd", subject_pid), &l);
	check_text(". .. 0 1 2 5 ", l.names, "fd lists the open descriptors");
	list_dir(P("/%ld/fdinfo", subject_pid), &l, 1);
	check_text(". .. 0 1 2 5 ", l.names, "fdinfo one per call, over the empty slots");
	// The link's permission bits mirror how the file was opened: the owner's execute bit is
	// present in each, with 0400 added for reading and 0200 for writing. Write-only is thus 0300,
	// and read-write 0700.
	struct {
		int fd;
		long mode;
	} modes[] = {{0, S_IFLNK | 0500}, {1, S_IFLNK | 0300}, {2, S_IFLNK | 0700}};
	for (auto &c : modes)
		check_eq(c.mode, mode_of(P("/%ld/fd/%ld", subject_pid, c.fd)), "an fd link's mode follows the open mode");
	static char text[64], expected[64];
	snprintf(expected, sizeof(expected), "/%ld/comm", subject_pid);
	read_link(P("/%ld/fd/1", subject_pid), text, sizeof(text));
	check_text(expected, text, "an fd link reads the file's path");
	vfs_path p;
	if (!kern_path(P("/%ld/fd/1", subject_pid), 0, &p)) {
		check_eq(64, p.dentry->inode->size, "the link size is 64");
		path_put(&p);
	}
	// WALK_FOLLOW goes through the link to the comm file itself; the lookup above with flags 0
	// stopped at the link's own inode.
	if (!kern_path(P("/%ld/fd/2", subject_pid), WALK_FOLLOW, &p)) {
		check_eq(S_IFREG | 0644, p.dentry->inode->mode, "an fd link leads to the file");
		path_put(&p);
	}
	check_eq(-ENOENT, mode_of(P("/%ld/fd/3", subject_pid)), "a closed descriptor");
	check_eq(-ENOENT, mode_of(P("/%ld/fd/03", subject_pid)), "a name that is not a number");

	task_struct *task = find_task_by_vpid(static_cast<int>(subject_pid));
	// Close-on-exec belongs to the descriptor and not to the open file, so it is absent from
	// file->flags and has to be added for the expected text. The table can be read directly
	// because the subject is asleep.
	filp *file = task->files->fdt->fd[5];
	read_all(P("/%ld/fdinfo/5", subject_pid), buf, sizeof(buf));
	snprintf(expected, sizeof(expected), "pos:\t0\nflags:\t0%o\nmnt_id:\t", file->flags | O_CLOEXEC);
	check_prefix(expected, buf, "fdinfo of a close-on-exec descriptor");
	check(strstr(buf, "flags:\t02") != nullptr, "shows the 02000000 bit", 1, 0);
	check_eq(3, count_lines(buf), "three lines");
}

// --- As another user ------------------------------------------------------

struct user_view {
	long fd_dir;
	long own_fd_dir;
	long status_open;
	long getattr;
	bool listed;
	long comm_write;
	completion done;
};
user_view view;

// The ids alone would not be enough: with its capabilities left in place the task could still pass
// permission checks as root does. The new credentials are changed in a private copy and take
// effect at commit_creds.
void become_user(u32 uid)
{
	cred_jar *c = prepare_creds();
	c->uid = c->euid = c->suid = c->fsuid = uid;
	c->gid = c->egid = c->sgid = c->fsgid = uid;
	c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
	commit_creds(c);
}

// Runs in a task of its own because the switch to user 1000 would otherwise stick to the test. It
// shares the path buffer of P with the test, which is waiting in run_as_user at that time.
int as_user(void *)
{
	become_user(1000);
	long fd = open_path(P("/%ld/fd", subject_pid), O_RDONLY | O_DIRECTORY);
	view.fd_dir = fd;
	if (fd >= 0)
		close_fd(fd);
	fd = open_path("/self/fd", O_RDONLY | O_DIRECTORY);
	view.own_fd_dir = fd;
	if (fd >= 0)
		close_fd(fd);
	fd = open_path(P("/%ld/status", subject_pid), O_RDONLY);
	view.status_open = fd;
	if (fd >= 0)
		close_fd(fd);
	file_attributes st = {};
	view.getattr = vfs_stat(uptr(P("/%ld", subject_pid)), &st);
	static listing l;
	list_dir("/", &l);
	char name[16];
	snprintf(name, sizeof(name), "%ld", subject_pid);
	view.listed = listed(&l, name);
	view.comm_write = write_text(P("/%ld/comm", subject_pid), "x");
	complete(&view.done);
	do_exit(0);
}

// The completion is initialised anew for each run, since the previous run has used it up. The
// wait4 reaps the child, so no dead process is left to appear in later listings.
void run_as_user()
{
	init_completion(&view.done);
	long pid = spawn_kernel_thread_task(as_user, nullptr, SIGCHLD);
	wait_for_completion(&view.done);
	int status;
	syscall_wait4(static_cast<int>(pid), uptr(&status), 0, user_ptr<void>());
}

// The options act on the instance that the mounts share, so the setting outlives the mntput here
// and stays until another call changes it.
long set_hidepid(const char *options)
{
	static char data[32];
	strlcpy(data, options, sizeof(data));
	vfs_mount *mnt = vfs_kern_mount(get_fs_type("proc"), 0, "proc", data);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	mntput(mnt);
	return 0;
}

void test_other_user()
{
	run_as_user();
	check_eq(-EACCES, view.fd_dir, "another user's fd directory");
	check(view.own_fd_dir >= 0, "a process lists its own fd directory", 0, view.own_fd_dir);
	check(view.status_open >= 0, "status of another user's process opens", 0, view.status_open);
	check(view.listed, "without hidepid the process is listed", 1, 0);
	// Both refusals count: -EACCES if the open is denied by the file mode, -EINVAL if the write
	// itself finds a foreign process.
	check(view.comm_write == -EACCES || view.comm_write == -EINVAL, "comm of another process", -22,
	      view.comm_write);

	// hidepid=2, given to a second mount, applies to the first.
	test_ptrace_deny = true;
	// hidepid hides processes the caller may not trace, which the raised flag guarantees for the
	// subject. The wrapper lets a task through for its own thread group, so /self stays visible.
	check_eq(0, set_hidepid("hidepid=2"), "hidepid=2 on a second mount");
	run_as_user();
	check(!view.listed, "with hidepid=2 a foreign process is not listed", 1, 0);
	check_eq(-ENOENT, view.getattr, "its stat gives ENOENT");
	check_eq(-ENOENT, view.status_open, "and opening its status ENOENT");
	check(view.own_fd_dir >= 0, "the caller's own process stays visible", 0, view.own_fd_dir);
	check_eq(0, set_hidepid("hidepid=1"), "hidepid=1");
	// Level 1 blocks entry but not sight: the process is listed and can be stat'ed, and opening
	// something below it gives -EPERM instead of the -ENOENT of level 2.
	run_as_user();
	check(view.listed, "with hidepid=1 it is listed", 1, 0);
	check_eq(0, view.getattr, "stat works");
	check_eq(-EPERM, view.status_open, "entering it gives EPERM");
	// The option and the flag must both go back, because test_access_files opens the subject's
	// files next.
	check_eq(0, set_hidepid("hidepid=0"), "hidepid=0 again");
	test_ptrace_deny = false;
}

// --- Access files ---------------------------------------------------------

void test_access_files()
{
	// comm
	task_struct *me = get_current();
	char saved[16];
	memcpy(saved, me->comm, sizeof(saved));
	// The write reports all 20 bytes as consumed, though the 16-byte name keeps 15 characters and
	// the terminator.
	check_eq(20, write_text("/self/comm", "abcdefghijklmnopqrst"), "a 20-byte comm write returns 20");
	read_all("/self/comm", buf, sizeof(buf));
	check_text("abcdefghijklmno\n", buf, "and sets 15 characters");
	memcpy(me->comm, saved, sizeof(saved));
	check_eq(-EINVAL, write_text(P("/%ld/comm", subject_pid), "x"), "comm of another process");

	// oom settings
	task_struct *task = find_task_by_vpid(static_cast<int>(subject_pid));
	// The rows run in order and build on each other: after a refused write, adj is the value the
	// earlier row left. An oom_adj is scaled by 1000/17, so -16 gives -16000 / 17 = -941, rounded
	// toward zero. The top value 15 is mapped straight to 1000, where scaling would give 882.
	struct {
		const char *file;
		const char *text;
		long result;
		int adj;
	} oom[] = {
		{"oom_score_adj", "100", 3, 100},   {"oom_score_adj", "0x10", 4, 16},
		{"oom_score_adj", "-1001", -EINVAL, 16}, {"oom_score_adj", "1001", -EINVAL, 16},
		{"oom_adj", "15", 2, 1000},	    {"oom_adj", "-17", 3, -1000},
		{"oom_adj", "-18", -EINVAL, -1000}, {"oom_adj", "16", -EINVAL, -1000},
		{"oom_adj", "-16", 3, -941},
	};
	for (auto &c : oom) {
		check_eq(c.result, write_text(P("/%ld/%s", subject_pid, reinterpret_cast<long>(c.file)), c.text), c.text);
		check_eq(c.adj, task->signal->oom_score_adj, c.text);
	}
	check(captured_has(" (1): /proc/"), "the oom_adj deprecation warning", 1, 0);
	write_text(P("/%ld/oom_score_adj", subject_pid), "500");
	read_all(P("/%ld/oom_adj", subject_pid), buf, sizeof(buf));
	// The way back is 500 * 17 / 1000 = 8.5, cut to 8.
	check_text("8\n", buf, "oom_adj of 500 reads 8");
	read_all(P("/%ld/oom_score_adj", subject_pid), buf, sizeof(buf));
	check_text("500\n", buf, "oom_score_adj reads its value");
	write_text(P("/%ld/oom_score_adj", subject_pid), "0");
	check_eq(-EINVAL, write_text("/2/oom_score_adj", "1"), "a task without memory");
	read_all("/self/oom_score", buf, sizeof(buf));
	check_text("0\n", buf, "oom_score");

	// limits
	read_all(P("/%ld/limits", subject_pid), buf, sizeof(buf));
	check_eq(17, count_lines(buf), "limits: a header and 16 rows");
	static char line[128], expected[128];
	snprintf(expected, sizeof(expected), "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	check_prefix(expected, buf, "the limits header");
	rlimit_pair *r = &task->signal->rlim[13];
	snprintf(expected, sizeof(expected), "%-25s %-20lu %-20lu ", "Max nice priority",
		 static_cast<unsigned long>(r->rlim_cur), static_cast<unsigned long>(r->rlim_max));
	check_text(expected, line_with(buf, "Max nice priority", line, sizeof(line)), "a row without a unit");
	// The raised limit is not put back; the subject lives only until test_release.
	task->signal->rlim[15] = {RLIM_INFINITY, RLIM_INFINITY};
	read_all(P("/%ld/limits", subject_pid), buf, sizeof(buf));
	snprintf(expected, sizeof(expected), "%-25s %-20s %-20s %-10s", "Max realtime timeout", "unlimited", "unlimited",
		 "us");
	check_text(expected, line_with(buf, "Max realtime timeout", line, sizeof(line)), "unlimited values");

	// syscall, personality, environ, cmdline, auxv
	read_all("/self/syscall", buf, sizeof(buf));
	check_text("running\n", buf, "the caller's own syscall file");
	read_all(P("/%ld/syscall", subject_pid), buf, sizeof(buf));
	// Three forms are accepted, as the result depends on how the task is sleeping: running, -1
	// when it is in no system call, or a call number, which starts with 4 because MIPS o32 numbers
	// begin at 4000.
	check(!strcmp(buf, "running\n") || !strncmp(buf, "-1 0x", 5) || buf[0] == '4', "a sleeping task's syscall", 1, 0);
	read_all(P("/%ld/personality", subject_pid), buf, sizeof(buf));
	check_text("00000000\n", buf, "personality");
	check_eq(0, read_all(P("/%ld/environ", subject_pid), buf, sizeof(buf)), "an empty environment");
	check_eq(0, read_all(P("/%ld/cmdline", subject_pid), buf, sizeof(buf)), "an empty command line");
	// One pair of 32-bit words, 2 * 4 bytes.
	check_eq(8, read_all(P("/%ld/auxv", subject_pid), buf, sizeof(buf)), "auxv ends with the zero pair");

	// mem: the subject's bytes, unsigned offsets, no SEEK_END.
	long fd = open_path(P("/%ld/mem", subject_pid), O_RDONLY);
	check(fd >= 0, "mem opens", 0, fd);
	loff_t result;
	// As a signed 32-bit offset 0x80000000 would be negative, so the seek passes it as the low
	// half of a 64-bit position with a high half of 0.
	check_eq(0, syscall_llseek(static_cast<unsigned int>(fd), 0, 0x80000000, uptr(&result), SEEK_SET),
		 "mem seeks above 0x80000000");
	check_eq(0x80000000ll, result, "the new position");
	check_eq(-EINVAL, syscall_lseek(static_cast<unsigned int>(fd), 0, SEEK_END), "mem refuses whence 2");
	// The address where subject_fn copied the pattern. The comparison covers 17 bytes, the text
	// and its terminator.
	syscall_lseek(static_cast<unsigned int>(fd), static_cast<long>(AREA_A + 100), SEEK_SET);
	long n = read_fd(fd, buf, sizeof(pattern));
	check_eq(static_cast<long>(sizeof(pattern)), n, "mem reads the subject's memory");
	check(n > 0 && !memcmp(buf, pattern, sizeof(pattern)), "the subject's bytes", 1, 0);
	syscall_lseek(static_cast<unsigned int>(fd), 0x20000000, SEEK_SET);
	check_eq(-EIO, read_fd(fd, buf, 16), "an unmapped address");
	close_fd(fd);

	static listing l;
	list_dir(P("/%ld/ns", subject_pid), &l);
	check(l.count >= 2 && !strncmp(l.names, ". .. ", 5), "ns lists its links", 1, l.count);
	check_eq(S_IFREG | 0444, mode_of(P("/%ld/net/dev", subject_pid)), "net is the namespace's: its dev");
}

// The file is opened while the subject lives and read after wait4 has reaped it, so the open file
// outlasts its process and must report -ESRCH. This has to be the last test, because completing
// release ends both the subject and its thread.
void test_release()
{
	long fd = open_path(P("/%ld/stat", subject_pid), O_RDONLY);
	complete(&subject.release);
	int status;
	syscall_wait4(static_cast<int>(subject_pid), uptr(&status), 0, user_ptr<void>());
	check_eq(-ESRCH, read_fd(fd, buf, sizeof(buf)), "a stat file of a reaped process");
	close_fd(fd);
	check_eq(-ENOENT, mode_of(P("/%ld", subject_pid)), "the process directory is gone");
	check_eq(-ENOENT, mode_of(P("/%ld", subject.tid)), "and its thread's");
	static listing l;
	list_dir("/", &l);
	char name[16];
	snprintf(name, sizeof(name), "%ld", subject_pid);
	check(!listed(&l, name), "the root no longer lists it", 1, 0);
}

}  // namespace

// The completions are initialised before the spawn, since the subject may use them as soon as it
// runs. Waiting for ready ensures that the mappings, descriptors and second thread exist before
// the first check.
void test_processes()
{
	captured_reset();
	init_completion(&subject.ready);
	init_completion(&subject.release);
	init_completion(&subject.thread_ready);
	init_completion(&subject.thread_release);
	subject_pid = spawn_kernel_thread_task(subject_fn, nullptr, SIGCHLD);
	wait_for_completion(&subject.ready);
	check_eq(0, subject.setup_error, "the subject's address space is set up");
	test_directories();
	test_stat_status();
	test_maps();
	test_fd_dirs();
	test_other_user();
	test_access_files();
	test_release();
}

}  // namespace proctest
