/*
 * The module surface: the fuzzer's own module (fuzzmod.cpp: code, data,
 * parameters, exports and fixup tables, but no init or exit routine, so
 * that nothing of it runs) with its ELF header and section table mutated
 * (fields set to the edges, to their neighbours' values, off by a little,
 * bits flipped, headers swapped, section 0 given contents) and the object
 * cut short now and then, loaded through init_module or, from a memory
 * file, finit_module with parameter strings good and bad. A module that
 * loads is unloaded again at once, by the name /proc/modules shows.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fuzz.h"

#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_finit_module 4348
#define SYS_memfd_create 4354

#define BASE_MAX (96 * 1024)

static unsigned char base[BASE_MAX], image[BASE_MAX];
static unsigned long base_len;

/* Run in the supervisor: the module file, before the sandbox hides it. */
void module_prepare(void)
{
	int fd = open("/lib/modules/fuzzmod.ko", O_RDONLY);
	long n;
	base_len = 0;
	while (fd >= 0 && base_len < BASE_MAX && (n = read(fd, base + base_len, BASE_MAX - base_len)) > 0)
		base_len += (unsigned long)n;
	if (fd >= 0)
		close(fd);
	if (base_len < 52)
		printf("fuzz: no /lib/modules/fuzzmod.ko for the module surface\n");
}

static unsigned int get32(const unsigned char *p)
{
	unsigned int v;
	memcpy(&v, p, 4);
	return v;
}
static void put32(unsigned char *p, unsigned int v) { memcpy(p, &v, 4); }
static void put16(unsigned char *p, unsigned int v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
}

/* A value for a field whose present value is v: the edges, the file's
 * length and around it, a neighbour's value, v off by a little, a bit
 * flipped, or random. */
static unsigned int field_value(unsigned int v, unsigned int len, unsigned int neighbour)
{
	static const unsigned int edges[] = {0, 1, 2, 3, 4, 8, 16, 40, 52, 0x7fffffff, 0x80000000, 0xfffffff0,
					     0xfffffffc, 0xffffffff, 0xd728a2e9, 0xffff, 0x10000};
	switch (below(9)) {
	case 0: return edges[below(sizeof(edges) / sizeof(edges[0]))];
	case 1: return len + below(3) - 1;
	case 2: return neighbour;
	case 3: return v + below(9) - 4;
	case 4: return v + (below(2) ? 4096 : 0x10000);
	case 5: return v ^ (1u << below(32));
	case 6: return below(len + 1);
	case 7: return v * 2;
	default: return next_random();
	}
}

/* One change to the header or the section table of image[0, len). */
static void mutate(unsigned int len)
{
	unsigned int shoff = get32(image + 32), shnum = image[48] | image[49] << 8;
	int table_ok = shoff < len && shnum && shoff + shnum * 40u <= len;
	unsigned int r = below(10);
	if (r < 2 || !table_ok) {
		/* The ELF header: identity bytes, then the fields by offset. */
		static const unsigned char fields[][2] = {{4, 1}, {5, 1}, {16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4},
							  {32, 4}, {36, 4}, {40, 2}, {42, 2}, {44, 2}, {46, 2}, {48, 2},
							  {50, 2}, {0, 1}, {3, 1}};
		unsigned int f = below(sizeof(fields) / sizeof(fields[0]));
		unsigned int at = fields[f][0], size = fields[f][1];
		unsigned int v = size == 4   ? get32(image + at)
				 : size == 2 ? (unsigned int)(image[at] | image[at + 1] << 8)
					     : image[at];
		unsigned int nv = field_value(v, len, shnum);
		if (f == 13 || f == 14) /* e_shnum, e_shstrndx: mostly near the table */
			nv = below(2) ? shnum + below(5) - 2 : nv;
		if (size == 4)
			put32(image + at, nv);
		else if (size == 2)
			put16(image + at, nv);
		else
			image[at] = (unsigned char)nv;
		return;
	}
	unsigned char *table = image + shoff;
	/* Section 0 a third as often as any other. */
	unsigned int i = below(3) ? below(shnum) : 0;
	unsigned char *sh = table + i * 40;
	if (r == 2) {
		/* Two headers swapped. */
		unsigned char tmp[40], *other = table + below(shnum) * 40;
		memcpy(tmp, sh, 40);
		memcpy(sh, other, 40);
		memcpy(other, tmp, 40);
		return;
	}
	if (r == 3) {
		/* A header copied over another. */
		memcpy(sh, table + below(shnum) * 40, 40);
		return;
	}
	/* sh_name, type, flags, addr, offset, size, link, info, addralign,
	 * entsize: the type and flags to their meaningful values mostly. */
	unsigned int field = below(10);
	unsigned char *at = sh + field * 4;
	unsigned int neighbour = get32(table + below(shnum) * 40 + field * 4);
	unsigned int nv = field_value(get32(at), len, neighbour);
	if (field == 1 && below(2)) {
		static const unsigned int types[] = {0, 1, 2, 3, 4, 8, 9, 11, 0x70000000};
		nv = types[below(sizeof(types) / sizeof(types[0]))];
	} else if (field == 2 && below(2)) {
		static const unsigned int flags[] = {0, 1, 2, 3, 4, 6, 7, 0x10, 0x20, 0x80};
		nv = flags[below(sizeof(flags) / sizeof(flags[0]))];
	} else if ((field == 6 || field == 7) && below(2)) {
		nv = below(shnum + 2);
	}
	put32(at, nv);
}

/* The modules /proc/modules lists other than those of the run: unloaded. */
static void unload_new_modules(void)
{
	static char text[4096];
	int fd = open("/proc/modules", O_RDONLY);
	long n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return;
	text[n] = 0;
	for (char *line = text; line && *line;) {
		char *next = strchr(line, '\n');
		if (next)
			*next++ = 0;
		char *space = strchr(line, ' ');
		if (space)
			*space = 0;
		if (strcmp(line, "loop_family"))
			__syscall2(SYS_delete_module, (long)line, below(2) ? 0 : 0x800 /* O_NONBLOCK */);
		line = next;
	}
}

static const char *arguments(void)
{
	static const char *const args[] = {"", "", "count=5", "flag", "flag=n", "name=fuzz", "count=99999999999",
					   "count=5 name", "nosuch=1", "a=1 -- b=2", "count", "name=\"quoted text\"",
					   "dyndbg=+p", "count=-1 flag=y name=x"};
	return args[below(sizeof(args) / sizeof(args[0]))];
}

long module_case(void)
{
	if (base_len < 52)
		return -1;
	memcpy(image, base, base_len);
	unsigned int len = (unsigned int)base_len;
	for (unsigned int n = 1 + (below(3) ? 0 : below(4)); n; n--)
		mutate(len);
	if (!below(12))
		len = below(len + 1);
	long args = below(16) ? (long)arguments() : below(2) ? 0 : gen_pointer();
	long r;
	if (below(4)) {
		r = __syscall3(SYS_init_module, (long)image, len, args);
	} else {
		int fd = (int)__syscall2(SYS_memfd_create, (long)"fuzzmod", 0);
		if (fd < 0)
			return fd;
		__syscall3(SYS_write, fd, (long)image, len);
		r = __syscall3(SYS_finit_module, fd, args, below(4) ? 0 : below(8));
		__syscall1(SYS_close, fd);
	}
	/* A module is also left by a worker that ended between its load and
	 * its unload: it goes with the next load it stands in the way of. */
	if (r == 0 || r == -17 /* EEXIST */)
		unload_new_modules();
	return r;
}
