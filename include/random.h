// The entropy driver as the rest of the kernel sees it: the inputs that
// feed the pools, the kernel's random bytes and integers, and the random
// devices and system call.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

struct file_ops;
struct timer_entropy_state;

// ---- Output ---------------------------------------------------------------------

// Fills buf from the non-blocking pool; never sleeps for entropy.
void get_random_bytes(void *buf, int nbytes);
// The same: this processor has no random instruction.
void get_random_bytes_arch(void *buf, int nbytes);
// A version-4 UUID: 16 random bytes with the version and variant bits set.
void generate_random_uuid(u8 uuid[16]);
// A 32-bit value from the cheap hash generator; never blocks, takes no lock.
u32 get_random_int();
// Init thread, after the boot routines: fills the 64-byte secret of
// get_random_int from the non-blocking pool.
void random_seed_int_secret();

// getrandom flags.
constexpr unsigned int GRND_NONBLOCK = 0x1;
constexpr unsigned int GRND_RANDOM = 0x2;
// getrandom(buf, count, flags): bytes written or a negative error.
long random_getrandom_call(user_ptr<char> buf, unsigned int count, unsigned int flags);

// /dev/random (1:8) and /dev/urandom (1:9).
extern const file_ops random_dev_ops;
extern const file_ops urandom_dev_ops;

// ---- Input ------------------------------------------------------------------------

// Mixes an interrupt event (line, the or-ed flags of the actions that
// handled it) into the pool; called after every hard interrupt's actions.
void random_mix_interrupt_event(unsigned int line, u32 flags);
// Data that differs between machines or boots; credits nothing.
void add_device_randomness(const void *buf, unsigned int nbytes);
// An event of an input device (type, code, value).
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// Bytes of a hardware generator with their entropy in bits; sleeps while
// the input pool is above its write threshold (unless the calling kernel
// thread is asked to stop).
void add_hwgenerator_randomness(const char *buf, size_t count, size_t entropy_bits);
// A timed event with its own timing history (disks own one each).
void random_mix_timer_event(timer_entropy_state *state, unsigned int num);
// A new timing history, or null without memory (the source then
// contributes nothing).
timer_entropy_state *random_timer_state_alloc();

// The outside entropy feeder's pair: mix words with a credit in bits, and
// wait until the input pool wants more (the bits wanted).
void random_input_words(const u32 *words, unsigned int count, int bits);
int random_input_wait();

// The timing input read from the processor: Count where it counts, else
// Random, else 0 (the coprocessor-0 accessors of cp0.h).
u32 cp0_read_prid();
u32 cp0_read_count();
u32 cp0_read_random();
inline u32 random_cycle_value()
{
	u32 prid = cp0_read_prid();
	if ((prid & 0xFF0000) || prid >= 0x450)
		return cp0_read_count();
	if (((prid >> 8) & 0xFF) == 0x03)
		return 0;
	return cp0_read_random();
}

}  // namespace quarn
