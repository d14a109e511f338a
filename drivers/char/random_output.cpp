// Random output: a pool is hashed with SHA-1 and the hash folded to a
// 10-byte block, the hash mixed back so the next block differs; the
// output pools are refilled from the input pool; /dev/random (which
// waits for entropy), /dev/urandom, getrandom, the device ioctls, the
// kernel/random sysctl files, and the kernel's get_random_bytes,
// generate_random_uuid and get_random_int.
#include "capability.h"
#include "digest.h"
#include "err.h"
#include "file.h"
#include "irqflags.h"
#include "jiffies.h"
#include "poll.h"
#include "printk.h"
#include "random_internal.h"
#include "sched.h"
#include "string.h"
#include "syscalls.h"
#include "sysctl.h"
#include "task.h"
#include "vfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr size_t EXTRACT_SIZE = 10;
constexpr unsigned int O_NONBLOCK_FLAG = 0x80;
constexpr size_t RANDOM_READ_MAX = 512;
// Times 64 this is 0x7FFFFFC0, so the largest request still fits a signed int when counted in
// eighths of a bit.
constexpr size_t URANDOM_READ_MAX = 0x1FFFFFF;

// The per-processor state of get_random_int and its secret (zero until
// random_seed_int_secret).
u32 int_hash_state[MD5_DIGEST_WORDS];
u32 int_hash_secret[MD5_MESSAGE_BYTES / 4];

// All zero until the first read of boot_id; byte 8 doubles as the mark that it has been generated.
u8 random_boot_id[16];
// For display only: the input pool's 128 words of 32 bits. It must follow shape_128 if that
// changes.
int random_poolsize = 4096;

}  // namespace

// ---- Extraction ------------------------------------------------------------------------

void entropy_pool_extract_block(entropy_pool *pool, u8 out[EXTRACT_SIZE])
{
	u32 hash[SHA_DIGEST_WORDS];
	u32 workspace[SHA_WORKSPACE_WORDS];
	unsigned long flags;

	sha_init(hash);
	// Hashing and mixing back form one step under the pool's lock. If another extraction could run
	// in between, it would hash the same words and return the same block.
	local_irq_save(flags);
	// The raw compression over the whole pool: no padding, no length.
	for (u32 i = 0; i < pool->shape->words; i += 16)
		sha_transform(hash, reinterpret_cast<const char *>(&pool->words[i]), workspace);
	// The hash goes back into the pool, so that the next block differs
	// even when nothing new arrived meanwhile.
	entropy_pool_mix(pool, hash, sizeof(hash));
	local_irq_restore(flags);
	memzero_explicit(workspace, sizeof(workspace));

	// Fold the 20 bytes to 10: the block shows no whole word of the hash.
	hash[0] ^= hash[3];
	hash[1] ^= hash[4];
	// The third word has no partner, so its halves are folded together: 0x12345678 becomes
	// 0x444C444C. Both halves are then equal, and the copy takes only two bytes of it, 4 + 4 + 2 =
	// 10.
	hash[2] ^= rol32(hash[2], 16);
	memcpy(out, hash, EXTRACT_SIZE);
	memzero_explicit(hash, sizeof(hash));
}

// Moves entropy from the source pool, taking at least read_wakeup_threshold / 8 bytes and at most
// 128, whatever the caller asked for. With less than that minimum available nothing moves, and the
// mix and credit of 0 bytes change nothing.
void entropy_pool_transfer(entropy_pool *pool, size_t nbytes)
{
	u8 tmp[128];
	// In bytes. At the default threshold of 64 the non-blocking pool must leave 16 bytes behind
	// for /dev/random: with 200 bits in the input pool (25 bytes) it can get 9, with 190 bits (23
	// bytes) only 7, which is below the minimum of 8 and so becomes 0.
	int reserved = pool->limit ? 0 : read_wakeup_threshold / 4;
	int bytes = static_cast<int>(nbytes < sizeof(tmp) ? nbytes : sizeof(tmp));
	if (bytes < read_wakeup_threshold / 8)
		bytes = read_wakeup_threshold / 8;
	if (bytes > static_cast<int>(sizeof(tmp)))
		bytes = sizeof(tmp);

	// This calls back into the refill, which returns at once because the input pool has no
	// pull_source, so the recursion ends there.
	size_t got = entropy_pool_extract(pool->pull_source, tmp, static_cast<size_t>(bytes),
					  read_wakeup_threshold / 8, reserved);
	entropy_pool_mix_locked(pool, tmp, got);
	// The credit is less than what was taken: 8 bytes into an empty 32-word pool raise its
	// estimate by 384 eighths, or 48 bits, so a limited pool can then give out 6 bytes.
	entropy_pool_credit(pool, static_cast<int>(got * 8));
	memzero_explicit(tmp, sizeof(tmp));
}

void entropy_pool_refill(entropy_pool *pool, size_t nbytes)
{
	int count = __atomic_load_n(&pool->entropy_count, __ATOMIC_RELAXED);
	// One byte is 64 eighths of a bit, so a 10-byte request is covered by a count of 640. A
	// 32-word pool holds at most 8192, so requests above 128 bytes always go on to pull.
	if (!pool->pull_source || static_cast<u64>(static_cast<u32>(count)) >= static_cast<u64>(nbytes) * 64 ||
	    count > pool->shape->frac_bits)
		return;
	// The non-blocking pool draws on the input pool at most once per
	// urandom_min_reseed_secs, so that urandom readers cannot starve
	// /dev/random.
	if (!pool->limit && urandom_min_reseed_secs) {
		u32 now = static_cast<u32>(jiffies);
		// 60 seconds are 15000 ticks at 250 Hz. The comparison survives the wrap of the tick
		// counter, which comes early because the counter starts shortly below zero. A setting of 0
		// seconds skips the limit.
		if (time_before(now, pool->last_pulled + static_cast<u32>(urandom_min_reseed_secs) * HZ))
			return;
		// Set before the transfer, so an attempt that finds too little in the input pool also uses
		// up the interval.
		pool->last_pulled = now;
	}
	entropy_pool_transfer(pool, nbytes);
}

// Queued by the input pool when it is well filled. It goes straight to the transfer, so neither
// the pool's own estimate nor the reseed interval holds it back, and last_pulled stays as it was.
void entropy_pool_push_work(work_struct *work)
{
	entropy_pool *pool = container_of(work, &entropy_pool::push_work);
	entropy_pool_transfer(pool, static_cast<size_t>(read_wakeup_threshold / 8));
}

size_t entropy_pool_extract(entropy_pool *pool, void *buf, size_t nbytes, int minimum, int reserved)
{
	u8 block[EXTRACT_SIZE];
	u8 *out = static_cast<u8 *>(buf);

	// The refill must come before the debit, so that what it brings in counts towards this
	// request.
	entropy_pool_refill(pool, nbytes);
	// A limited pool may grant less than was asked, even 0; bytes of buf beyond the returned count
	// are left untouched.
	nbytes = entropy_pool_debit(pool, nbytes, minimum, reserved);
	size_t done = 0;
	while (done < nbytes) {
		entropy_pool_extract_block(pool, block);
		// The unused tail of the last block is dropped: 16 bytes take two blocks, 10 bytes and
		// then 6.
		size_t n = nbytes - done < EXTRACT_SIZE ? nbytes - done : EXTRACT_SIZE;
		memcpy(out + done, block, n);
		done += n;
	}
	memzero_explicit(block, sizeof(block));
	return done;
}

namespace {

// Bytes copied, -EFAULT for a block that cannot be copied (even after
// others were), or -ERESTARTSYS for a signal before the first block.
ssize_t entropy_pool_extract_user(entropy_pool *pool, user_ptr<char> buf, size_t nbytes)
{
	u8 block[EXTRACT_SIZE];
	// Judged by the size requested, before the debit shortens it. Shorter reads run to the end
	// without yielding or looking for signals.
	bool large = nbytes > 256;

	entropy_pool_refill(pool, nbytes);
	// The whole grant is debited up front; a signal or fault later on does not give the rest back.
	nbytes = entropy_pool_debit(pool, nbytes, 0, 0);
	ssize_t done = 0;
	while (static_cast<size_t>(done) < nbytes) {
		if (large && need_resched()) {
			// After the first block a signal only shortens the read, and the bytes already copied
			// are returned.
			if (signal_pending(get_current())) {
				if (!done)
					done = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		entropy_pool_extract_block(pool, block);
		size_t n = nbytes - static_cast<size_t>(done);
		if (n > EXTRACT_SIZE)
			n = EXTRACT_SIZE;
		if (copy_to_user(buf + done, block, n)) {
			done = -EFAULT;
			break;
		}
		done += static_cast<ssize_t>(n);
	}
	memzero_explicit(block, sizeof(block));
	return done;
}

// Mixes count user bytes into the pool, 64 at a time; chunks mixed before
// a fault stay mixed. Credits nothing.
int entropy_pool_write_user(entropy_pool *pool, user_ptr<const char> buf, size_t count)
{
	u32 chunk[16];
	while (count > 0) {
		size_t n = count < sizeof(chunk) ? count : sizeof(chunk);
		if (copy_from_user(chunk, buf, n))
			return -EFAULT;
		// The user copy is done before the lock is taken, since it may fault and sleep; interrupts
		// are then off for at most 64 bytes at a time.
		entropy_pool_mix_locked(pool, chunk, n);
		count -= n;
		buf = buf + static_cast<ptrdiff_t>(n);
		cond_resched();
	}
	return 0;
}

// Matches the minimum in entropy_pool_transfer: 64 bits are a count of at least 512, which is 8
// bytes, so a woken reader's refill can succeed.
bool input_pool_readable() { return entropy_pool_bits(&input_pool) >= read_wakeup_threshold; }

// /dev/random and getrandom with GRND_RANDOM: at most 512 bytes, waiting
// until the input pool holds a read's worth.
ssize_t random_dev_read_blocking(bool nonblocking, user_ptr<char> buf, size_t nbytes)
{
	if (nbytes > RANDOM_READ_MAX)
		nbytes = RANDOM_READ_MAX;
	for (;;) {
		// Refills the blocking pool first. A result of 0 means that no entropy was granted, so
		// nbytes must not be 0 here, or the loop would wait for nothing; both callers return early
		// for an empty read.
		ssize_t n = entropy_pool_extract_user(&blocking_pool, buf, nbytes);
		if (n)
			return n;
		if (nonblocking)
			return -EAGAIN;
		// Being woken promises nothing, as another reader may have drained the pool first, so the
		// loop tries again. The result is ignored because the signal test follows.
		wait_event_interruptible(random_read_waiters, input_pool_readable());
		if (signal_pending(get_current()))
			return -ERESTARTSYS;
	}
}

ssize_t urandom_read(user_ptr<char> buf, size_t nbytes)
{
	static bool warned;
	// An uninitialised pool does not stop the read; it is only reported, once since boot.
	if (!nonblocking_pool.initialized && !warned) {
		warned = true;
		task_struct *task = get_current();
		pr_notice("random: %s urandom read with %d bits of entropy available\n", task ? task->comm : "",
			  nonblocking_pool.entropy_total);
	}
	if (nbytes > URANDOM_READ_MAX)
		nbytes = URANDOM_READ_MAX;
	return entropy_pool_extract_user(&nonblocking_pool, buf, nbytes);
}

// ---- The devices --------------------------------------------------------------------------

ssize_t random_dev_read(filp *file, user_ptr<char> buf, size_t nbytes, loff_t *)
{
	if (!nbytes)
		return 0;
	return random_dev_read_blocking(file->flags & O_NONBLOCK_FLAG, buf, nbytes);
}

ssize_t urandom_dev_read(filp *, user_ptr<char> buf, size_t nbytes, loff_t *) { return urandom_read(buf, nbytes); }

// Serves both devices. The bytes go into the two output pools, not the input pool, and no estimate
// rises. The result is the full count or an error.
ssize_t random_dev_write(filp *, user_ptr<const char> buf, size_t count, loff_t *)
{
	int err = entropy_pool_write_user(&blocking_pool, buf, count);
	if (err)
		return err;
	// Reads the user buffer a second time. If this pass faults, what the blocking pool received
	// stays mixed in.
	err = entropy_pool_write_user(&nonblocking_pool, buf, count);
	if (err)
		return err;
	return static_cast<ssize_t>(count);
}

unsigned int random_dev_poll(filp *file, poll_wait_table *wait)
{
	// Both queues are registered before the estimate is read, so a change in between still wakes
	// the poller.
	poll_wait(file, &random_read_waiters, wait);
	poll_wait(file, &random_write_waiters, wait);
	unsigned int mask = 0;
	// Both directions follow the input pool, and both can be ready: at the default thresholds, 500
	// bits are enough to read and still few enough to ask for more.
	int bits = entropy_pool_bits(&input_pool);
	if (bits >= read_wakeup_threshold)
		mask |= POLLIN | POLLRDNORM;
	if (bits < write_wakeup_threshold)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

int random_dev_fasync(int fd, filp *file, int on)
{
	return fasync_helper(fd, file, on, &random_fasync_list);
}

constexpr unsigned int RNDGETENTCNT = 0x40045200;
constexpr unsigned int RNDADDTOENTCNT = 0x80045201;
constexpr unsigned int RNDADDENTROPY = 0x80085203;
constexpr unsigned int RNDZAPENTCNT = 0x20005204;
constexpr unsigned int RNDCLEARPOOL = 0x20005206;
// The credit is multiplied by 8 inside entropy_pool_credit; 0x0FFFFFFF * 8 is 0x7FFFFFF8, which
// still fits an int, as does its negative.
constexpr int CREDIT_LIMIT = 0x0FFFFFFF;

long random_dev_ioctl(filp *, unsigned int cmd, unsigned long arg)
{
	user_ptr<int> p(arg);
	int value;

	switch (cmd) {
	case RNDGETENTCNT:
		if (put_user<int>(entropy_pool_bits(&input_pool), p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(value, p))
			return -EFAULT;
		if (value > CREDIT_LIMIT)
			value = CREDIT_LIMIT;
		if (value < -CREDIT_LIMIT)
			value = -CREDIT_LIMIT;
		// A negative value lowers the estimate, which stops at 0 with a warning.
		entropy_pool_credit(&input_pool, value);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		int size;
		// The argument is two ints, the credit in bits and the size in bytes, followed by the data
		// at offset 8.
		if (get_user(value, p) || get_user(size, p + 1))
			return -EFAULT;
		if (value < 0)
			return -EINVAL;
		// A negative size mixes nothing.
		if (size > 0) {
			int err = entropy_pool_write_user(&input_pool, (p + 2).cast<const char>(),
							  static_cast<size_t>(size));
			// A fault returns before the credit, so a failed copy never raises the estimate.
			if (err)
				return err;
		}
		entropy_pool_credit(&input_pool, value < CREDIT_LIMIT ? value : CREDIT_LIMIT);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Only the estimates are cleared; the pool words and the initialized flags stay. A credit
		// or debit caught halfway finds the count changed and starts again.
		__atomic_store_n(&input_pool.entropy_count, 0, __ATOMIC_RELAXED);
		__atomic_store_n(&blocking_pool.entropy_count, 0, __ATOMIC_RELAXED);
		__atomic_store_n(&nonblocking_pool.entropy_count, 0, __ATOMIC_RELAXED);
		return 0;
	default:
		return -EINVAL;
	}
}

}  // namespace

const file_ops random_dev_ops = {
	.llseek = noop_llseek,
	.read = random_dev_read,
	.write = random_dev_write,
	.poll = random_dev_poll,
	.ioctl = random_dev_ioctl,
	.fasync = random_dev_fasync,
};

// Has no poll operation, as these reads never wait for entropy.
const file_ops urandom_dev_ops = {
	.llseek = noop_llseek,
	.read = urandom_dev_read,
	.write = random_dev_write,
	.ioctl = random_dev_ioctl,
	.fasync = random_dev_fasync,
};

// ---- getrandom -------------------------------------------------------------------------

long random_getrandom_call(user_ptr<char> buf, unsigned int count, unsigned int flags)
{
	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM))
		return -EINVAL;
	if (count > 0x7FFFFFFF)
		count = 0x7FFFFFFF;
	if (flags & GRND_RANDOM) {
		if (!count)
			return 0;
		return random_dev_read_blocking(flags & GRND_NONBLOCK, buf, count);
	}
	// Unlike a read of /dev/urandom, this waits until the pool has been credited more than 128
	// bits. entropy_pool_credit sets the flag and wakes the queue, and later calls pass straight
	// through.
	if (!nonblocking_pool.initialized) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(urandom_init_waiters, nonblocking_pool.initialized))
			return -ERESTARTSYS;
	}
	return urandom_read(buf, count);
}

long syscall_getrandom(user_ptr<char> buf, unsigned int count, unsigned int flags)
{
	return random_getrandom_call(buf, count, flags);
}

// ---- The kernel interface ---------------------------------------------------------------

void get_random_bytes(void *buf, int nbytes)
{
	// The result can be ignored: the non-blocking pool is unlimited and the minimum is 0, so every
	// byte asked for is granted.
	if (nbytes > 0)
		entropy_pool_extract(&nonblocking_pool, buf, static_cast<size_t>(nbytes), 0, 0);
}

void get_random_bytes_arch(void *buf, int nbytes) { get_random_bytes(buf, nbytes); }

void generate_random_uuid(u8 uuid[16])
{
	get_random_bytes(uuid, 16);
	uuid[6] = (uuid[6] & 0x0F) | 0x40;  // version 4
	uuid[8] = (uuid[8] & 0x3F) | 0x80;  // the variant of RFC 4122
}

u32 get_random_int()
{
	u32 *hash = int_hash_state;
	task_struct *task = get_current();
	// The state carries over from call to call, so each result depends on the earlier ones too. No
	// pool is read or debited, which keeps this cheap.
	hash[0] += static_cast<u32>(task ? task->pid : 0) + static_cast<u32>(jiffies) + random_cycle_value();
	md5_transform(hash, int_hash_secret);
	return hash[0];
}

void random_seed_int_secret() { get_random_bytes(int_hash_secret, sizeof(int_hash_secret)); }

// ---- /proc/sys/kernel/random -------------------------------------------------------------

namespace {

// Below 8 the threshold would divide to 0 bytes and a transfer would have no minimum; at 1024 it
// is 128 bytes, exactly the transfer's buffer.
int random_min_read_thresh = 8;
int random_max_read_thresh = 1024;
int random_min_write_thresh = 0;
int random_max_write_thresh = 4096;

int random_sysctl_entropy(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			  loff_t *ppos)
{
	int bits = entropy_pool_bits(&input_pool);
	// A copy of the entry is changed, as the shared table must not keep a pointer to this stack
	// frame.
	sysctl_table_entry shown = *table;
	shown.data = &bits;
	shown.maxlen = sizeof(bits);
	return proc_dointvec(&shown, write, buffer, lenp, ppos);
}

// boot_id is made once, on its first read; uuid is new on every read.
int random_sysctl_uuid(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		       loff_t *ppos)
{
	u8 fresh[16];
	u8 *uuid = static_cast<u8 *>(table->data);
	// Null data marks the uuid file; boot_id passes its stored bytes.
	if (!uuid) {
		uuid = fresh;
		generate_random_uuid(uuid);
	} else {
		unsigned long flags;
		// Test and generation run with interrupts off, so two first readers cannot each make an id
		// and see different ones. The extraction inside saves and restores the flags, so it nests.
		local_irq_save(flags);
		// Byte 8 always has its variant bit once generated.
		if (!uuid[8])
			generate_random_uuid(uuid);
		local_irq_restore(flags);
	}
	char text[64];
	snprintf(text, sizeof(text), "%pU", uuid);
	sysctl_table_entry shown = *table;
	shown.data = text;
	shown.maxlen = sizeof(text);
	return proc_dostring(&shown, write, buffer, lenp, ppos);
}

}  // namespace

// The last two fields are the limits proc_dointvec_minmax enforces, and the empty entry ends the
// table. Entries with null data rely on their handler to supply the value.
sysctl_table_entry random_sysctl_table[] = {
	{"poolsize", &random_poolsize, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"entropy_avail", nullptr, sizeof(int), 0444, nullptr, random_sysctl_entropy, nullptr, nullptr, nullptr},
	{"read_wakeup_threshold", &read_wakeup_threshold, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
	 nullptr, &random_min_read_thresh, &random_max_read_thresh},
	{"write_wakeup_threshold", &write_wakeup_threshold, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
	 nullptr, &random_min_write_thresh, &random_max_write_thresh},
	{"urandom_min_reseed_secs", &urandom_min_reseed_secs, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"boot_id", random_boot_id, 16, 0444, nullptr, random_sysctl_uuid, nullptr, nullptr, nullptr},
	{"uuid", nullptr, 16, 0444, nullptr, random_sysctl_uuid, nullptr, nullptr, nullptr},
	{},
};

}  // namespace quarn
