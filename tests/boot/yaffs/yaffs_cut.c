/*
 * The power-cut writer and checker, run as /init on the shipped kernel,
 * with YAFFS on /dev/mtdblock0, the boot partition (mtd0). The kernel words
 * after the options choose the mode:
 *
 *   write SEED OPS   creates, appends to, replaces by rename, truncates and
 *                    unlinks files of YAFFS on mtd0, and rewrites them
 *                    whole through a shared mapping, until OPS operations
 *                    are done or the flash is nearly full; prints
 *                    "synced NAME LEN CRC" after each fsync (after the
 *                    msync(MS_SYNC) of a mapping, before its munmap and
 *                    close) and "appending", "replacing", "truncating",
 *                    "unlinking" or "mapping NAME" before those calls
 *                    ("truncating NAME LEN" with the length asked for, and
 *                    "creating NAME" before a new file)
 *   write SEED OPS map-stop
 *                    the same, but restarts the board at once (no unmount,
 *                    no sync) after the first "synced" of a mapping: the
 *                    programs and erases counted up to there place a cut
 *                    right after a returned msync(MS_SYNC)
 *   check            mounts, prints "file NAME LEN CRC GEN PREFIX whole|part"
 *                    (the generation whose pattern the longest prefix of
 *                    PREFIX bytes follows; whole: the length a new
 *                    generation has) for each
 *                    file, "unclean: LINE" for each line of the log that
 *                    tells of a broken state, whether a remount gives the
 *                    same tree, and "check done"
 *
 * Every file's bytes follow a pattern of its name number, its generation
 * (raised by each replacement) and the offset, and a new generation's
 * length follows from the first two: the checker tells a file's generation
 * from its bytes, and tools/boot's caller (power_cut.sh) judges the result
 * against what the writer printed before the cut.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

#define NFILES 12
#define MAX_GEN 400
#define MNT "/mnt"
#define FLASH "/dev/mtdblock0"

static uint32_t mix(uint32_t x)
{
	x ^= x >> 16;
	x *= 0x7feb352d;
	x ^= x >> 15;
	x *= 0x846ca68b;
	x ^= x >> 16;
	return x;
}

static uint8_t pattern(int id, int gen, long off)
{
	return (uint8_t)(mix((uint32_t)(id * 977 + gen * 131071) ^ (uint32_t)(off >> 2) * 2654435761u) >> ((off & 3) * 8));
}

static long gen_length(int id, int gen) { return 200 + (long)(mix((uint32_t)(id * 31 + gen * 7919)) % 30000); }

static uint32_t crc32(const uint8_t *p, long n)
{
	uint32_t c = 0xffffffff;
	for (long i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xedb88320 & -(c & 1));
	}
	return ~c;
}

static void say(const char *fmt, ...)
{
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	write(1, line, (size_t)n);
	/* On the wire before the next step: a cut loses nothing printed. */
	tcdrain(1);
}

static uint32_t rng_state;
static uint32_t rnd(void)
{
	rng_state ^= rng_state << 13;
	rng_state ^= rng_state >> 17;
	rng_state ^= rng_state << 5;
	return rng_state;
}

static uint8_t data[1 << 17];

static void fill(int id, int gen, long from, long n)
{
	for (long i = 0; i < n; i++)
		data[i] = pattern(id, gen, from + i);
}

static int write_all(int fd, const uint8_t *p, long n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, (size_t)(n > 4096 ? 4096 : n));
		if (w <= 0)
			return -1;
		p += w;
		n -= w;
	}
	return 0;
}

static void sync_dir(void)
{
	int fd = open(MNT, O_RDONLY | O_DIRECTORY);
	fsync(fd);
	close(fd);
}

/* The whole file's CRC from its pattern (it never reads back). */
static uint32_t content_crc(int id, int gen, long len)
{
	fill(id, gen, 0, len);
	return crc32(data, len);
}

static struct {
	int exists, gen;
	long len;
} files[NFILES];

static int nearly_full(void)
{
	struct statfs st;
	if (statfs(MNT, &st))
		return 1;
	return st.f_bfree < st.f_blocks / 8;
}

static int map_stop;

static void run_writer(uint32_t seed, int ops)
{
	rng_state = seed * 2654435761u + 1;
	char path[64], tmp[64];
	for (int op = 0; op < ops && !nearly_full(); op++) {
		int id = (int)(rnd() % NFILES);
		snprintf(path, sizeof(path), MNT "/f%d", id);
		int act = files[id].exists ? (int)(rnd() % 5) : -1;
		int fd;
		switch (act) {
		case -1: /* create */
			say("creating f%d\n", id);
			files[id].gen++;
			files[id].len = gen_length(id, files[id].gen);
			fill(id, files[id].gen, 0, files[id].len);
			fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (fd < 0 || write_all(fd, data, files[id].len) || fsync(fd))
				goto full;
			close(fd);
			sync_dir();
			files[id].exists = 1;
			break;
		case 0: { /* append */
			long n = 1 + (long)(rnd() % 9000);
			say("appending f%d\n", id);
			fill(id, files[id].gen, files[id].len, n);
			fd = open(path, O_WRONLY | O_APPEND);
			if (fd < 0 || write_all(fd, data, n) || fsync(fd))
				goto full;
			close(fd);
			files[id].len += n;
			break;
		}
		case 1: /* replace by rename */
			say("replacing f%d\n", id);
			snprintf(tmp, sizeof(tmp), MNT "/f%d.tmp", id);
			files[id].gen++;
			files[id].len = gen_length(id, files[id].gen);
			fill(id, files[id].gen, 0, files[id].len);
			fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (fd < 0 || write_all(fd, data, files[id].len) || fsync(fd))
				goto full;
			close(fd);
			if (rename(tmp, path))
				goto full;
			sync_dir();
			break;
		case 2: { /* truncate */
			long to = files[id].len * (long)(rnd() % 100) / 100;
			say("truncating f%d %ld\n", id, to);
			if (truncate(path, to))
				goto full;
			fd = open(path, O_WRONLY);
			fsync(fd);
			close(fd);
			files[id].len = to;
			break;
		}
		case 4: { /* rewrite through a shared mapping, the length kept */
			long len = files[id].len;
			if (!len)
				continue;
			say("mapping f%d\n", id);
			fd = open(path, O_RDWR);
			uint8_t *m = fd < 0 ? MAP_FAILED : mmap(NULL, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
			if (m == MAP_FAILED)
				goto full;
			files[id].gen++;
			for (long i = 0; i < len; i++)
				m[i] = pattern(id, files[id].gen, i);
			if (msync(m, (size_t)len, MS_SYNC))
				goto full;
			/* On flash now: a cut from here on keeps the new bytes. */
			say("synced f%d %ld %08x\n", id, len, content_crc(id, files[id].gen, len));
			if (map_stop)
				reboot(RB_AUTOBOOT);
			munmap(m, (size_t)len);
			close(fd);
			continue;
		}
		default: /* unlink */
			say("unlinking f%d\n", id);
			if (unlink(path))
				goto full;
			sync_dir();
			files[id].exists = 0;
			say("unlinked f%d\n", id);
			continue;
		}
		say("synced f%d %ld %08x\n", id, files[id].len, content_crc(id, files[id].gen, files[id].len));
	}
	say("writer done\n");
	return;
full:
	say("writer stopped: %s\n", strerror(errno));
}

static char listing[8192];

static void list_files(char *out, size_t size, int print)
{
	size_t len = 0;
	out[0] = 0;
	for (int id = 0; id < NFILES; id++) {
		for (int t = 0; t < 2; t++) {
			char path[64];
			snprintf(path, sizeof(path), MNT "/f%d%s", id, t ? ".tmp" : "");
			int fd = open(path, O_RDONLY);
			if (fd < 0)
				continue;
			long n = 0;
			ssize_t r;
			while (n < (long)sizeof(data) && (r = read(fd, data + n, sizeof(data) - (size_t)n)) > 0)
				n += r;
			close(fd);
			/* The generation whose pattern the longest prefix follows. */
			int gen = -1;
			long prefix = -1;
			for (int g = 0; g <= MAX_GEN && prefix < n; g++) {
				long i = 0;
				while (i < n && data[i] == pattern(id, g, i))
					i++;
				if (i > prefix) {
					prefix = i;
					gen = g;
				}
			}
			int l = snprintf(out + len, size - len, "file f%d%s %ld %08x %d %ld %s\n", id, t ? ".tmp" : "", n,
					 crc32(data, n), gen, prefix, n == gen_length(id, gen) ? "whole" : "part");
			if (print)
				write(1, out + len, (size_t)l);
			len += (size_t)l;
		}
	}
}

static char log_text[1 << 17];

static void check_log(void)
{
	static const char *const broken[] = {
		"tragedy", "verification failure", "has illegal", "has inconsistent", "header mismatch",
		"NAND mismatch", "bad run-state", "count wrong", "undefined state", "wrong parent",
		"Object in directory", "should be erased", "has chunk_id", "does not look like an object",
		"is not a directory", "illegaltype", "header type is illegal", "header name is",
	};
	int n = klogctl(3, log_text, sizeof(log_text) - 1);
	if (n < 0)
		return;
	log_text[n] = 0;
	for (char *line = log_text; line && *line;) {
		char *nl = strchr(line, '\n');
		if (nl)
			*nl = 0;
		for (size_t k = 0; k < sizeof(broken) / sizeof(broken[0]); k++)
			if (strstr(line, broken[k])) {
				say("unclean: %s\n", line);
				break;
			}
		line = nl ? nl + 1 : NULL;
	}
}

static void run_check(void)
{
	list_files(listing, sizeof(listing), 1);
	check_log();
	static char again[8192];
	if (umount(MNT) || mount(FLASH, MNT, "yaffs2", 0, NULL)) {
		say("unclean: the remount failed: %s\n", strerror(errno));
		return;
	}
	list_files(again, sizeof(again), 0);
	say(strcmp(listing, again) ? "remount differs\n" : "remount same\n");
}

int main(int argc, char **argv)
{
	const char *mode = "";
	uint32_t seed = 1;
	int ops = 100;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "write") || !strcmp(argv[i], "check")) {
			mode = argv[i];
			if (i + 2 < argc && !strcmp(mode, "write")) {
				seed = (uint32_t)strtoul(argv[i + 1], NULL, 0);
				ops = atoi(argv[i + 2]);
				map_stop = i + 3 < argc && !strcmp(argv[i + 3], "map-stop");
			}
			break;
		}
	}
	mkdir(MNT, 0755);
	if (mount(FLASH, MNT, "yaffs2", 0, NULL)) {
		say("unclean: the mount failed: %s\n", strerror(errno));
	} else if (!strcmp(mode, "write")) {
		run_writer(seed, ops);
		umount(MNT);
	} else {
		run_check();
		umount(MNT);
		say("check done\n");
	}
	sync();
	tcdrain(1);
	reboot(RB_AUTOBOOT);
	return 0;
}
