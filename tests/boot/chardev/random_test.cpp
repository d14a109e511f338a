// The random devices through nodes in the root, getrandom, and the
// kernel/random sysctl files; first just after the boot routines (the
// non-blocking pool is not initialized yet), then once getrandom has
// waited for it.
#include "chardev_test.h"

#include "err.h"
#include "errno.h"
#include "printk.h"
#include "random.h"
#include "syscalls.h"
#include "vsprintf.h"
#include "kstrtox.h"

namespace chartest {

namespace {

// Checks the random devices, getrandom and the sysctl files in two passes around the moment the
// non-blocking pool becomes initialized. test_random expects refusals and an early-read note in
// the log, so it has to run before that moment. test_random_after_boot first confirms from the log
// that the moment has not come, then waits for it inside getrandom. The sysctl helpers share one
// text buffer, so a value that is to be compared with a later read has to be copied first.
constexpr u32 DEV_RANDOM = 1u << 20 | 8;
constexpr u32 DEV_URANDOM = 1u << 20 | 9;
constexpr unsigned int RNDGETENTCNT = 0x40045200;
constexpr unsigned int RNDADDENTROPY = 0x80085203;

char text[128];

// Each call overwrites the shared buffer that it returns. A failed read yields text such as
// "(error -2)", so the caller's comparison fails and shows the error number.
const char *sysctl_text(const char *name)
{
	static char path[64];
	snprintf(path, sizeof(path), "sys/kernel/random/%s", name);
	long n = read_text_at(proc_mount(), path, text, sizeof(text));
	if (n < 0)
		snprintf(text, sizeof(text), "(error %ld)", n);
	return text;
}

int entropy_avail()
{
	return static_cast<int>(simple_strtol(sysctl_text("entropy_avail"), nullptr, 10));
}

// Accepts 36 characters in groups of 8, 4, 4, 4 and 12, plus a newline. Position 14 holds the
// version digit 4, and position 19 the variant, whose top bits 10 allow 8, 9, a or b.
bool is_uuid4(const char *u)
{
	// Has to come first: it keeps the indexes below inside the string and rules out a zero byte,
	// which strchr would report as found.
	if (strlen(u) != 37 || u[36] != '\n')
		return false;
	for (int i = 0; i < 36; i++) {
		bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash ? u[i] != '-' : !strchr("0123456789abcdef", u[i]))
			return false;
	}
	return u[14] == '4' && strchr("89ab", u[19]);
}

void check_sysctl_files()
{
	struct {
		const char *name;
		const char *value;
	} fixed[] = {{"poolsize", "4096\n"},
		     {"read_wakeup_threshold", "64\n"},
		     {"write_wakeup_threshold", "896\n"},
		     {"urandom_min_reseed_secs", "60\n"}};
	for (auto &f : fixed)
		check_text(f.value, sysctl_text(f.name), f.name);

	static char boot_id[64], uuid[64];
	// Without the copy, the stability check below would compare the shared buffer with itself.
	strlcpy(boot_id, sysctl_text("boot_id"), sizeof(boot_id));
	check(is_uuid4(boot_id), "boot_id is a version-4 uuid", 1, 0);
	check_text(boot_id, sysctl_text("boot_id"), "boot_id is stable");
	strlcpy(uuid, sysctl_text("uuid"), sizeof(uuid));
	check(is_uuid4(uuid), "uuid is a version-4 uuid", 1, 0);
	check(strcmp(uuid, sysctl_text("uuid")) != 0, "uuid changes on every read", 1, 0);

	filp *f = open_at(proc_mount(), "sys/kernel/random/read_wakeup_threshold", O_WRONLY);
	check(!IS_ERR(f), "read_wakeup_threshold opens for writing", 0, IS_ERR(f) ? PTR_ERR(f) : 0);
	if (!IS_ERR(f)) {
		check_eq(-EINVAL, write_text(f, "7\n"), "read_wakeup_threshold below 8");
		close_file(f);
	}
	// Reads the value back, to see that the refused write did not change it.
	check_text("64\n", sysctl_text("read_wakeup_threshold"), "read_wakeup_threshold unchanged");
}

}  // namespace

void test_random()
{
	check_eq(0, make_node("/random", DEV_RANDOM), "mknod /random");
	check_eq(0, make_node("/urandom", DEV_URANDOM), "mknod /urandom");

	static char buf[1024];
	check_eq(-EINVAL, syscall_getrandom(uptr(buf), 16, 4), "getrandom with flags 4");
	// A request for nothing succeeds at once, even where 16 bytes would have to wait for entropy.
	check_eq(0, syscall_getrandom(uptr(buf), 0, 2), "getrandom of 0 bytes from the blocking pool");
	check_eq(-EAGAIN, syscall_getrandom(uptr(buf), 16, 1), "non-blocking getrandom before initialisation");

	filp *r = open_at(nullptr, "/random", O_RDWR | O_NONBLOCK);
	check(!IS_ERR(r), "open /random", 0, IS_ERR(r) ? PTR_ERR(r) : 0);
	if (!IS_ERR(r)) {
		check_eq(0, read_file(r, buf, 0), "a read of 0 from /dev/random");
		check_eq(-EAGAIN, read_file(r, buf, 16), "/dev/random with an empty pool, non-blocking");
		int count = -1;
		check_eq(0, ioctl_ptr(r, RNDGETENTCNT, &count), "RNDGETENTCNT");
		check_eq(entropy_avail(), count, "RNDGETENTCNT is entropy_avail");
		// The words are the entropy count in bits, the size in bytes and the data. The size 4 fits
		// the one data word, so the count is what gets refused.
		int add[3] = {-1, 4, 0x01020304};
		check_eq(-EINVAL, ioctl_ptr(r, RNDADDENTROPY, add), "RNDADDENTROPY with a negative count");
		close_file(r);
	}

	filp *u = open_at(nullptr, "/urandom", O_RDWR);
	check(!IS_ERR(u), "open /urandom", 0, IS_ERR(u) ? PTR_ERR(u) : 0);
	if (!IS_ERR(u)) {
		// Twelve bytes are cleared and eleven read, so the last one shows whether the read ran
		// past its length.
		memset(buf, 0, 12);
		check_eq(11, read_file(u, buf, 11), "11 bytes of /dev/urandom");
		check(buf[11] == 0, "nothing past them", 0, buf[11]);
		check(strstr(log_text(), "urandom read with") != nullptr, "an early urandom read is noted", 1, 0);
		// Taken after the read and right before the write, so that entropy used up by the read
		// does not enter the comparison.
		int before = entropy_avail();
		check_eq(100, write_file(u, buf, 100), "100 bytes written to /dev/urandom");
		check_eq(before, entropy_avail(), "writing credits no entropy");
		close_file(u);
	}
	check_sysctl_files();
}

void test_random_after_boot()
{
	static char buf[1024];
	// Has to stand before the getrandom call below, which returns once the pool is initialized and
	// the message is logged.
	check(strstr(log_text(), "random: nonblocking pool is initialized") == nullptr,
	      "not initialized at the end of the boot routines", 1, 0);
	check_eq(16, syscall_getrandom(uptr(buf), 16, 0), "getrandom waits for the non-blocking pool");
	check(strstr(log_text(), "random: nonblocking pool is initialized\n") != nullptr,
	      "random: nonblocking pool is initialized", 1, 0);
	check_eq(16, syscall_getrandom(uptr(buf), 16, 1), "non-blocking getrandom once initialized");

	// Opened without O_NONBLOCK, so a read waits for entropy instead of returning EAGAIN.
	filp *r = open_at(nullptr, "/random", O_RDWR);
	if (IS_ERR(r))
		return;
	// An administrator's credit fills the input pool; a read of 1000 is
	// still cut to 512 (and to what the blocking pool holds).
	static int add[2 + 32];
	// 1024 bits are credited for 128 bytes, which is 8 bits a byte and fills the 32 words of data
	// exactly.
	add[0] = 1024;
	add[1] = 128;
	for (int i = 0; i < 32; i++)
		add[2 + i] = static_cast<int>(get_random_int());
	check_eq(0, ioctl_ptr(r, RNDADDENTROPY, add), "RNDADDENTROPY as administrator");
	long n = read_file(r, buf, 1000);
	check(n > 0 && n <= 512, "a read of 1000 from /dev/random returns at most 512", 512, n);
	close_file(r);
}

}  // namespace chartest
