/*
 * The file tree of a batch, built by the supervisor (as root, chrooted
 * into the sandbox) before the workers start: directories, files, hard
 * links, FIFOs and symbolic links that point at each other, at deeper
 * names, at names made later and at nothing; loops of 1 to 45 links,
 * nested loops (a -> b/x, b -> a), ladders that nest 7 to 9 levels deep
 * and chains of 39 to 41 links; names of 255 and 256 bytes, names with
 * odd bytes, a link body of 4095 bytes and a path close to 4095; file
 * systems and bind mounts on some of its directories. Most of it belongs
 * to the workers' uid, the rest to root, with random modes. Every name
 * goes into the shared table, created or not, for the workers to walk.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuzz.h"

#define SYS_mount 4021
#define SYS_lchown 4016
#define SYS_chmod 4015
#define MS_BIND 0x1000

struct tree_table *tree;

const char *tree_name(unsigned int i) { return tree->text + tree->off[i]; }

static int add_name(const char *name)
{
	unsigned int len = (unsigned int)strlen(name) + 1;
	if (tree->count >= TREE_NAMES || tree->used + len > TREE_TEXT)
		return -1;
	tree->off[tree->count] = tree->used;
	memcpy(tree->text + tree->used, name, len);
	tree->used += len;
	return (int)tree->count++;
}

/* The directories made so far (indices into the table; -1 is SCRATCH). */
static int dirs[160];
static int ndirs;
static int files[160];
static int nfiles;
static int serial;

static const char *dir_path(int d) { return d < 0 ? "" : tree_name((unsigned int)d); }

/* A new name inside directory d: mostly short, sometimes at or beyond the
 * length limit, sometimes with odd bytes. */
static void new_name(char *out, unsigned int size, int d, char kind)
{
	char leaf[300];
	unsigned int r = below(100);
	if (r < 6) {
		unsigned int n = below(3) ? 255 : 256;
		memset(leaf, kind, n);
		snprintf(leaf + n - 5, 6, "%05d", serial++ % 100000);
	} else if (r < 12) {
		static const char odd[] = " \t\\*?\"'#%&~\x7f\x80\xc3\xa9\xff:;|<>";
		unsigned int n = 1 + below(12);
		for (unsigned int i = 0; i < n; i++)
			leaf[i] = odd[below(sizeof(odd) - 1)];
		snprintf(leaf + n, 12, "%c%d", kind, serial++);
	} else if (r < 15) {
		snprintf(leaf, sizeof(leaf), ".%c%d", kind, serial++);
	} else {
		snprintf(leaf, sizeof(leaf), "%c%d", kind, serial++);
	}
	const char *base = dir_path(d);
	snprintf(out, size, "%s%s%s", base, *base ? "/" : "", leaf);
}

static int pick_dir(void) { return ndirs ? dirs[below((unsigned int)ndirs)] : -1; }

/* The depth of a name below SCRATCH, for relative link bodies. */
static int depth_of(const char *name)
{
	int depth = 0;
	for (const char *p = name; *p; p++)
		depth += *p == '/';
	return depth;
}

static void own(const char *name, int is_link)
{
	if (below(10) < 7)
		__syscall3(SYS_lchown, (long)name, (long)worker_uid, (long)worker_uid);
	if (!is_link && below(4) == 0) {
		static const unsigned int modes[] = {0777, 0755, 0700, 0555, 0000, 01777, 0644, 0666, 04755, 02755};
		__syscall2(SYS_chmod, (long)name, modes[below(sizeof(modes) / sizeof(modes[0]))]);
	}
}

static void make_dir(void)
{
	char name[4096];
	new_name(name, sizeof(name), pick_dir(), 'd');
	int i = add_name(name);
	if (i >= 0 && mkdir(name, 0777) == 0) {
		own(name, 0);
		if (ndirs < (int)(sizeof(dirs) / sizeof(dirs[0])))
			dirs[ndirs++] = i;
	}
}

static void make_file(void)
{
	char name[4096];
	new_name(name, sizeof(name), pick_dir(), 'f');
	int i = add_name(name);
	int fd = i < 0 ? -1 : open(name, O_WRONLY | O_CREAT, 0666);
	if (fd < 0)
		return;
	static char data[3000];
	unsigned int n = below(sizeof(data));
	for (unsigned int k = 0; k < n; k++)
		data[k] = (char)next_random();
	write(fd, data, n);
	close(fd);
	own(name, 0);
	if (nfiles < (int)(sizeof(files) / sizeof(files[0])))
		files[nfiles++] = i;
}

static void make_hard_link(void)
{
	if (!nfiles)
		return;
	char name[4096];
	new_name(name, sizeof(name), pick_dir(), 'h');
	if (add_name(name) >= 0)
		link(tree_name((unsigned int)files[below((unsigned int)nfiles)]), name);
}

static void make_fifo(void)
{
	char name[4096];
	new_name(name, sizeof(name), pick_dir(), 'p');
	if (add_name(name) >= 0 && mknod(name, S_IFIFO | 0666, 0) == 0)
		own(name, 0);
}

/* A body for a link in directory d that names table entry target. */
static void body_for(char *out, unsigned int size, const char *link_name, const char *target)
{
	unsigned int r = below(3);
	if (r == 0) {
		snprintf(out, size, SCRATCH "/%s", target);
		return;
	}
	/* Relative: up to SCRATCH, then down; now and then through "./" or
	 * a detour through a name and "..". */
	char *p = out;
	char *end = out + size - 1;
	for (int k = depth_of(link_name); k > 0 && p + 4 < end; k--)
		p += snprintf(p, (unsigned int)(end - p), "../");
	if (r == 2 && p + 2 < end)
		p += snprintf(p, (unsigned int)(end - p), "./");
	snprintf(p, (unsigned int)(end - p), "%s", target);
}

static void make_symlink(void)
{
	char name[4096], body[4200];
	int d = pick_dir();
	new_name(name, sizeof(name), d, 'l');
	unsigned int r = below(100);
	if (r < 45 && tree->count) {
		/* An entry made already, or one yet to be made. */
		body_for(body, sizeof(body), name, tree_name(below(tree->count)));
	} else if (r < 60 && tree->count) {
		/* A deeper name: an entry and something below it. */
		char deeper[4096];
		static const char *const tails[] = {"/x", "/.", "/..", "/", "/../..", "//.//"};
		snprintf(deeper, sizeof(deeper), "%s%s", tree_name(below(tree->count)), tails[below(6)]);
		body_for(body, sizeof(body), name, deeper);
	} else if (r < 66) {
		/* Itself. */
		const char *leaf = strrchr(name, '/');
		snprintf(body, sizeof(body), "%s", leaf ? leaf + 1 : name);
	} else if (r < 70) {
		/* A name made later: dangling until then. */
		char later[4096];
		int in = pick_dir();
		snprintf(later, sizeof(later), "%s%s%c%d", dir_path(in), in < 0 ? "" : "/", "dflhp"[below(5)],
			 serial + (int)below(8));
		body_for(body, sizeof(body), name, later);
	} else {
		static const char *const fixed[] = {
			".", "..", "../..", "/", SCRATCH, "/proc/self/cwd", "/proc/self/root", "/proc/self/fd/0",
			"/proc/self/exe", "/dev/null", "/dev/ptmx", "/dev/pts", "nowhere/x", "", "/proc/self/fd",
			"/tmp", "/proc", "/sys/kernel",
		};
		snprintf(body, sizeof(body), "%s", fixed[below(sizeof(fixed) / sizeof(fixed[0]))]);
	}
	if (add_name(name) >= 0 && symlink(body, name) == 0)
		own(name, 1);
}

/* A ring of n links in directory d, each naming the next (relative or
 * absolute); the first enters the table. */
static void make_loop(unsigned int n)
{
	int d = pick_dir();
	char first[4096], name[4096], next[4096], body[4200];
	int base = serial;
	serial += (int)n;
	for (unsigned int k = 0; k < n; k++) {
		char leaf[32], next_leaf[32];
		snprintf(leaf, sizeof(leaf), "r%d_%u", base, k);
		snprintf(next_leaf, sizeof(next_leaf), "r%d_%u", base, (k + 1) % n);
		snprintf(name, sizeof(name), "%s%s%s", dir_path(d), d < 0 ? "" : "/", leaf);
		snprintf(next, sizeof(next), "%s%s%s", dir_path(d), d < 0 ? "" : "/", next_leaf);
		if (below(2))
			snprintf(body, sizeof(body), "%s", next_leaf);
		else
			body_for(body, sizeof(body), name, next);
		symlink(body, name);
		own(name, 1);
		if (!k)
			strcpy(first, name);
	}
	add_name(first);
}

/* Two links that reach each other through a middle component:
 * a -> b/x, b -> a. */
static void make_nested_loop(void)
{
	int d = pick_dir();
	char a[4096], b[4096], body[4200];
	new_name(a, sizeof(a), d, 'a');
	new_name(b, sizeof(b), d, 'b');
	const char *aleaf = strrchr(a, '/'), *bleaf = strrchr(b, '/');
	aleaf = aleaf ? aleaf + 1 : a;
	bleaf = bleaf ? bleaf + 1 : b;
	snprintf(body, sizeof(body), "%s/x", bleaf);
	symlink(body, a);
	symlink(aleaf, b);
	own(a, 1);
	own(b, 1);
	add_name(a);
	add_name(b);
}

/* nK -> n(K-1)/. (K levels of nesting) and cK -> c(K-1) (K + 1 links),
 * both ending in a directory, around the limits of 8 and 40. */
static void make_ladders(void)
{
	int d = pick_dir();
	const char *dir = dir_path(d);
	const char *slash = d < 0 ? "" : "/";
	int base = serial++;
	char name[4096], body[64];
	for (int k = 0; k <= 9; k++) {
		snprintf(name, sizeof(name), "%s%sn%d_%d", dir, slash, base, k);
		if (k)
			snprintf(body, sizeof(body), "n%d_%d/.", base, k - 1);
		else
			snprintf(body, sizeof(body), ".");
		symlink(body, name);
		if (k >= 7)
			add_name(name);
	}
	for (int k = 0; k <= 41; k++) {
		snprintf(name, sizeof(name), "%s%sc%d_%d", dir, slash, base, k);
		if (k)
			snprintf(body, sizeof(body), "c%d_%d", base, k - 1);
		else
			snprintf(body, sizeof(body), ".");
		symlink(body, name);
		if (k >= 38)
			add_name(name);
	}
}

/* The length limits: a link whose body has 4095 bytes, and directories
 * of 255-byte names nested until the path nearly reaches 4095 bytes. */
static void make_long(void)
{
	static char body[4200], path[4200];
	char *p = body;
	while (p - body < 4095 - 2)
		p += sprintf(p, "./");
	if (p - body < 4095)
		*p++ = '.';
	*p = 0;
	snprintf(path, sizeof(path), "long%d", serial++);
	symlink(body, path);
	own(path, 1);
	add_name(path);

	snprintf(path, sizeof(path), "deep%d", serial++);
	mkdir(path, 0777);
	own(path, 0);
	char leaf[256];
	memset(leaf, 'q', 255);
	leaf[255] = 0;
	unsigned int len = (unsigned int)strlen(path);
	while (len + 1 + 255 <= 4095 - 10) {
		path[len] = '/';
		memcpy(path + len + 1, leaf, 256);
		len += 256;
		if (mkdir(path, 0777))
			break;
		own(path, 0);
	}
	add_name(path);
	if (len + 6 < sizeof(path)) {
		memcpy(path + len, "/file", 6);
		int fd = open(path, O_WRONLY | O_CREAT, 0666);
		if (fd >= 0)
			close(fd);
		add_name(path);
	}
}

/* File systems and bind mounts on some directories. */
static void make_mounts(void)
{
	static const char *const types[] = {"tmpfs", "ramfs", "tmpfs"};
	for (int k = 0; k < 3 && ndirs; k++) {
		const char *on = tree_name((unsigned int)dirs[below((unsigned int)ndirs)]);
		if (k < 2)
			__syscall6(SYS_mount, (long)"fuzz", (long)on, (long)types[below(3)], 0, (long)"size=256k,mode=1777", 0);
		else
			__syscall6(SYS_mount, (long)tree_name((unsigned int)dirs[below((unsigned int)ndirs)]), (long)on, 0, MS_BIND,
				   0, 0);
	}
}

void build_tree(unsigned int seed, int items)
{
	seed_stream(seed, 0xffffu);
	memset(tree, 0, sizeof(*tree));
	tree->seed = seed;
	ndirs = nfiles = serial = 0;
	/* The names the fixed list of paths expects. */
	mkdir("d0", 0777);
	dirs[ndirs++] = add_name("d0");
	static const char *const plain[] = {"f0", "f1", "d0/f"};
	for (unsigned int i = 0; i < 3; i++) {
		int fd = open(plain[i], O_RDWR | O_CREAT, 0666);
		if (fd >= 0) {
			write(fd, "fuzz", 4);
			close(fd);
		}
		__syscall3(SYS_lchown, (long)plain[i], (long)worker_uid, (long)worker_uid);
		files[nfiles++] = add_name(plain[i]);
	}
	__syscall3(SYS_lchown, (long)"d0", (long)worker_uid, (long)worker_uid);
	symlink("f0", "l0");
	add_name("l0");
	mknod("fifo", S_IFIFO | 0666, 0);
	__syscall3(SYS_lchown, (long)"fifo", (long)worker_uid, (long)worker_uid);
	add_name("fifo");

	for (int i = 0; i < items; i++) {
		unsigned int r = below(100);
		if (r < 22)
			make_dir();
		else if (r < 38)
			make_file();
		else if (r < 44)
			make_hard_link();
		else if (r < 47)
			make_fifo();
		else if (r < 85)
			make_symlink();
		else if (r < 93)
			make_loop(below(4) ? 1 + below(45) : 1 + below(3));
		else if (r < 97)
			make_nested_loop();
		else if (r < 98)
			make_ladders();
		else if (r < 99)
			make_long();
		else
			make_mounts();
		if (i == items / 2) {
			make_ladders();
			make_long();
			make_mounts();
		}
	}
	/* Names that are not there, for the walkers too. */
	add_name("nothing/here");
	add_name("d0/../nothing");
}
