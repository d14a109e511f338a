// The misc-device registry (minors, /proc/misc, opens of unregistered
// minors) and the hardware RNG core (/dev/hwrng, rng_current and
// rng_available, the choice of the current source, quality).
#include "chardev_test.h"

#include "err.h"
#include "errno.h"
#include "fs.h"
#include "hw_random.h"
#include "kdev.h"
#include "miscdevice.h"
#include "vsprintf.h"

namespace quarn {
// Drives the two registries through their kernel calls and compares return codes, record fields
// and the text under /proc and sysfs with fixed expectations. test_misc registers its own records
// and takes them out again, so the minors it used are free when it returns. test_hwrng mounts
// sysfs, then keeps one read-only file on node 10:183 open from before the first source until
// after the last. Its sources hand out a running byte count, so the values a reader gets tell
// which part of the stream they came from. The steps depend on their order: byte values, init
// counts and the current source follow from the calls before.
extern u16 current_quality;
}

namespace chartest {

namespace {

const file_ops misc_test_ops = {};

// Returns the record by value. The caller registers its own copy, whose address and minor then
// have to stay put until misc_deregister().
misc_device make_dynamic(const char *name)
{
	misc_device m = {};
	m.minor = MISC_DYNAMIC_MINOR;
	m.name = name;
	m.fops = &misc_test_ops;
	return m;
}

// The line of /proc/misc for a minor, or null.
const char *find_line(const char *text, const char *line)
{
	// The result points into text, so two results from the same text can be compared to see which
	// line comes first.
	return strstr(text, line);
}

}  // namespace

void test_misc()
{
	static char text[4096];
	misc_device a = make_dynamic("misc_test_a"), b = make_dynamic("misc_test_b");
	// Dynamic minors go from 63 down; the PM QoS devices hold the first.
	expect(misc_register(&a), 0, "a dynamic registration");
	check(a.minor <= 63 && a.minor >= 32, "a dynamic minor from 63 down", 63, a.minor);
	expect(misc_register(&b), 0, "a second dynamic registration");
	// If a was given 61, b has to get 60.
	expect(b.minor, a.minor - 1, "then the next one down");
	check(a.this_device != nullptr, "the class device is made", 1, 0);

	read_text_at(proc_mount(), "misc", text, sizeof(text));
	char line_a[32], line_b[32];
	// The leading space and %2d make three columns for minors below 100: 61 gives " 61
	// misc_test_a".
	snprintf(line_a, sizeof(line_a), " %2d misc_test_a\n", a.minor);
	snprintf(line_b, sizeof(line_b), " %2d misc_test_b\n", b.minor);
	const char *la = find_line(text, line_a), *lb = find_line(text, line_b);
	check(la && lb, "/proc/misc lists both, minors right-aligned in three columns", 1, 0);
	check(lb && la && lb < la, "the newest registration comes first", 1, 0);
	check(find_line(text, "183 hw_random\n") != nullptr, "/proc/misc lists 183 hw_random", 1, 0);

	// Kept apart from the record, so the later comparison does not depend on what deregistering
	// leaves in a.minor.
	int first_minor = a.minor;
	expect(misc_deregister(&a), 0, "deregister the first");
	misc_device c = make_dynamic("misc_test_c");
	expect(misc_register(&c), 0, "register again");
	expect(c.minor, first_minor, "its minor is given out again");

	misc_device never = make_dynamic("misc_test_never");
	expect(misc_deregister(&never), -EINVAL, "deregistering a record never registered");
	expect(misc_deregister(&a), -EINVAL, "deregistering a record twice");

	misc_device fixed1 = {}, fixed2 = {};
	// 200 lies outside the dynamic range 0 to 63, so this record does not disturb the count of
	// free dynamic minors below.
	fixed1.minor = fixed2.minor = 200;
	fixed1.name = "misc_test_f1";
	fixed2.name = "misc_test_f2";
	fixed1.fops = fixed2.fops = &misc_test_ops;
	expect(misc_register(&fixed1), 0, "a fixed minor");
	expect(misc_register(&fixed2), -EBUSY, "the same fixed minor again: EBUSY");
	expect(fixed2.minor, 200, "the refused record keeps its minor");

	// Fill the 64 dynamic minors: the next request is refused.
	static misc_device many[64];
	// The records hold pointers to their names, so each one needs a buffer of its own that
	// outlives its registration.
	static char names[64][16];
	int registered = 0, refused = 0;
	for (int i = 0; i < 64; i++) {
		snprintf(names[i], sizeof(names[i]), "misc_fill_%d", i);
		many[i] = make_dynamic(names[i]);
		int err = misc_register(&many[i]);
		// An error other than EBUSY raises neither counter, and the two sums below then fail to
		// match.
		if (!err)
			registered++;
		else if (err == -EBUSY)
			refused++;
	}
	// c took over a's old minor, so b holds the lowest one in use and 0 to b.minor - 1 are free.
	// With b.minor 60, 60 requests succeed and 4 are refused.
	expect(registered, b.minor, "every minor below the second is free");
	expect(refused, 64 - b.minor, "then every request gets EBUSY");
	expect(many[63].minor, MISC_DYNAMIC_MINOR, "a refused dynamic request keeps 255");
	for (int i = 0; i < 64; i++)
		misc_deregister(&many[i]);

	// Minor 7 was taken while the range was full. This open has to come after the loop that
	// deregisters the fillers.
	expect(make_node("/misc_none", MKDEV(10, 7)), 0, "node 10:7");
	filp *f = open_at(nullptr, "/misc_none", O_RDONLY);
	expect(IS_ERR(f) ? PTR_ERR(f) : 0, -ENODEV, "opening an unregistered minor: ENODEV");
	if (!IS_ERR(f))
		close_file(f);

	misc_deregister(&b);
	misc_deregister(&c);
	misc_deregister(&fixed1);
}

namespace {

// The source is embedded, so the callbacks get from the hwrng_source they are passed back to the
// counters with container_of.
struct test_source {
	hwrng_source rng;
	u8 next;
	int inits, cleanups;
};

// Fills the whole request with consecutive values and ignores the wait flag. next is a u8 and goes
// from 255 back to 0.
int source_read(hwrng_source *rng, void *data, size_t max, bool)
{
	auto *s = container_of(rng, &test_source::rng);
	auto *out = static_cast<u8 *>(data);
	for (size_t i = 0; i < max; i++)
		out[i] = s->next++;
	return static_cast<int>(max);
}

int source_init(hwrng_source *rng)
{
	container_of(rng, &test_source::rng)->inits++;
	return 0;
}

void source_cleanup(hwrng_source *rng) { container_of(rng, &test_source::rng)->cleanups++; }

// Clears the whole record first, so the byte stream and both counters start at 0.
void make_source(test_source *s, const char *name, u16 quality)
{
	*s = {};
	s->rng.name = name;
	s->rng.read = source_read;
	s->rng.init = source_init;
	s->rng.cleanup = source_cleanup;
	s->rng.quality = quality;
}

// Set by test_hwrng before it first calls attr_read() or attr_write(), which both resolve their
// paths from this mount.
vfs_mount *sysfs_mnt;

long attr_read(const char *name, char *buf, size_t len)
{
	char path[96];
	snprintf(path, sizeof(path), "class/misc/hw_random/%s", name);
	return read_text_at(sysfs_mnt, path, buf, len);
}

// An open error and a write error come back through the same return value; on success it is the
// number of bytes written.
long attr_write(const char *name, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "class/misc/hw_random/%s", name);
	filp *f = open_at(sysfs_mnt, path, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long n = write_text(f, text);
	close_file(f);
	return n;
}

}  // namespace

void test_hwrng()
{
	fs_type_entry *type = get_fs_type("sysfs");
	sysfs_mnt = type ? vfs_kern_mount(type, 0, "sysfs", nullptr) : nullptr;
	check(sysfs_mnt && !IS_ERR(sysfs_mnt), "sysfs mounts", 1, 0);
	// Both a null pointer and an error pointer end the test here, since the attribute helpers need
	// a real mount.
	if (!sysfs_mnt || IS_ERR(sysfs_mnt))
		return;

	char text[256];
	expect(make_node("/hwrng", MKDEV(10, 183)), 0, "node 10:183");
	filp *w = open_at(nullptr, "/hwrng", O_WRONLY);
	expect(IS_ERR(w) ? PTR_ERR(w) : 0, -EINVAL, "/dev/hwrng for writing: EINVAL");
	filp *rw = open_at(nullptr, "/hwrng", O_RDWR);
	expect(IS_ERR(rw) ? PTR_ERR(rw) : 0, -EINVAL, "/dev/hwrng for reading and writing: EINVAL");
	filp *r = open_at(nullptr, "/hwrng", O_RDONLY);
	check(!IS_ERR(r), "/dev/hwrng for reading", 0, IS_ERR(r) ? PTR_ERR(r) : 0);
	if (IS_ERR(r))
		return;
	u8 bytes[40];
	expect(read_file(r, bytes, 8), -ENODEV, "reading without a source: ENODEV");
	attr_read("rng_current", text, sizeof(text));
	check_text("none\n", text, "rng_current without a source");

	static test_source a, b, c;
	make_source(&a, "a", 0);
	make_source(&b, "b", 0);
	make_source(&c, "c", 0);
	// Each of these two records lacks one thing: this one has a read routine but no name, the next
	// a name but no read routine.
	hwrng_source nameless = {};
	nameless.read = source_read;
	expect(hwrng_register(&nameless), -EINVAL, "a source without a name");
	hwrng_source no_read = {};
	no_read.name = "no_read";
	expect(hwrng_register(&no_read), -EINVAL, "a source without read operations");

	expect(hwrng_register(&a.rng), 0, "register a");
	expect(a.inits, 1, "the first source becomes current: its init runs");
	expect(hwrng_register(&b.rng), 0, "register b");
	expect(b.inits, 0, "b is not current: no init");
	test_source dup;
	// A different record with the same name, so the refusal rests on the name and not on the
	// address.
	make_source(&dup, "a", 0);
	expect(hwrng_register(&dup.rng), -EEXIST, "a second source named a");

	attr_read("rng_available", text, sizeof(text));
	check_text("a b \n", text, "rng_available");
	attr_read("rng_current", text, sizeof(text));
	check_text("a\n", text, "rng_current");

	// Reading: the source fills 32 bytes, consumed from the end. The early
	// randomness took bytes 0-15, so the buffer holds 16..47.
	expect(read_file(r, bytes, 4), 4, "read 4 bytes");
	// With 16 to 47 in the buffer, the last four bytes are 44, 45, 46 and 47, handed over in
	// ascending order.
	check(bytes[0] == 44 && bytes[3] == 47, "taken from the end of the buffer", 44, bytes[0]);
	// 28 bytes are left after the first read, so 40 need 12 more from a new fill of 32.
	expect(read_file(r, bytes, 40), 40, "a read across a refill");

	expect(attr_write("rng_current", "b\n"), -ENODEV, "a trailing newline does not match");
	expect(attr_write("rng_current", "b"), 1, "select b");
	attr_read("rng_current", text, sizeof(text));
	check_text("b\n", text, "b is current");
	expect(b.inits, 1, "b's init ran");
	// The file r is still open here, so an open file does not keep the old source in use.
	expect(a.cleanups, 1, "a's last reference went");
	expect(attr_write("rng_current", "zz"), -ENODEV, "an unknown name");

	expect(hwrng_register(&c.rng), 0, "register c");
	hwrng_unregister(&b.rng);
	attr_read("rng_current", text, sizeof(text));
	// a and c remain, and c was registered later, so c takes over although a comes first in the
	// list.
	check_text("c\n", text, "unregistering the current makes the last registered remaining current");
	expect(b.cleanups, 1, "b was cleaned up before unregister returned");
	attr_read("rng_available", text, sizeof(text));
	check_text("a c \n", text, "rng_available after unregistering b");

	test_source strong;
	make_source(&strong, "strong", 2000);
	expect(hwrng_register(&strong.rng), 0, "register a source of quality 2000");
	expect(attr_write("rng_current", "strong"), 6, "select it");
	expect(static_cast<int>(current_quality), 1024, "quality above 1024 counts as 1024");
	hwrng_unregister(&strong.rng);
	// The remaining sources were made with quality 0, so the 1024 must not outlast the source it
	// came from.
	expect(static_cast<int>(current_quality), 0, "the quality of the next source");

	hwrng_unregister(&a.rng);
	hwrng_unregister(&c.rng);
	attr_read("rng_current", text, sizeof(text));
	check_text("none\n", text, "no source left");
	expect(read_file(r, bytes, 8), -ENODEV, "reading after the last source went: ENODEV");
	close_file(r);
}

}  // namespace chartest
