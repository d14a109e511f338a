// The scheduler's figures, in emulated instructions: a ping-pong between
// two tasks through one wait queue (each round trip: two wake-ups, two
// sleeps, two context switches). It stands in for the pipe ping-pong
// between two processes until pipes exist.
//
// Runs at the end of the real start routine (linked with --wrap for
// cpu_idle_loop), with the scheduler clock and the tick running.
#include "cp0.h"
#include "printk.h"
#include "test_tasks.h"
#include "wait.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace {

using namespace quarn;
using namespace quarn::selftest;

constexpr int ROUNDS = 1000;
// The count register advances once every two instructions.
constexpr unsigned long INSTRUCTIONS_PER_COUNT = 2;

DECLARE_WAIT_QUEUE_HEAD(wq);
volatile int token;

int pong(void *)
{
	for (int i = 0; i < ROUNDS + 1; i++) {
		wait_event(wq, token == 1);
		token = 0;
		wake_up(&wq);
	}
	return 0;
}

void ping_once()
{
	token = 1;
	wake_up(&wq);
	wait_event(wq, token == 0);
}

int run(void *)
{
	spawn(pong, nullptr, "pong");
	ping_once();  // warm-up: both tasks have run once
	u32 start = cp0_read_count();
	for (int i = 0; i < ROUNDS; i++)
		ping_once();
	u32 counts = cp0_read_count() - start;
	unsigned long per_round = counts * INSTRUCTIONS_PER_COUNT / ROUNDS;
	printk("wait-queue ping-pong round trip: %lu instructions\n", per_round);
	check(per_round > 0, "the round trips were timed", 1, 0);
	return 0;
}

}  // namespace

void __wrap__ZN5quarn13cpu_idle_loopEv() { run_after_boot(run, __real__ZN5quarn13cpu_idle_loopEv); }
