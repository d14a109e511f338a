// Panic, the bracketing of an oops and the taint mask.
//
// panic disables interrupts first and then only busy-waits: nothing it
// calls may sleep.
#include "atomic_rmw.h"
#include "panic.h"

#include "console.h"
#include "delay.h"
#include "diagnostics.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "kmsg_dump.h"
#include "moduleparam.h"
#include "notifier.h"
#include "printk.h"
#include "random.h"
#include "string.h"
#include "vsprintf.h"

#define MODULE_PARAM_PREFIX ""

namespace quarn {

int panic_timeout;
int panic_on_oops;
int pause_on_oops;
int panic_on_warn;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);

namespace {

constexpr int PANIC_TIMER_STEP = 100;  // ms
constexpr int PANIC_BLINK_PERIOD = 200;  // ms

unsigned long tainted_mask;
char panic_buf[1024];
// Set once panic has begun: a panic from inside it (a notifier, a dumper,
// a console) must not start over.
bool panic_in_progress;

long no_blink(int)
{
	return 0;
}

void panic_delay_ms(int ms)
{
	while (ms-- > 0)
		udelay(1000);
}

}  // namespace

// Blinks while it waits, for ever. Interrupts may be on. Kept out of line
// under its own name, like the board's halt loop: the emulator ends a run
// that spins here, and a debugger shows where the board stopped. With
// nothing to blink there is nothing to time: it spins on one branch.
[[gnu::noinline]] [[noreturn]] void panic_final_loop()
{
	if (!panic_blink || panic_blink == no_blink)
		for (;;)
			asm volatile("" ::: "memory");

	int state = 0;
	long i_next = 0;

	for (long i = 0;; i += PANIC_TIMER_STEP) {
		if (i >= i_next) {
			i += panic_blink ? panic_blink(state ^= 1) : 0;
			i_next = i + PANIC_BLINK_PERIOD;
		}
		panic_delay_ms(PANIC_TIMER_STEP);
	}
}

void panic(const char *fmt, ...)
{
	va_list args;

	local_irq_disable();
	if (panic_in_progress)
		panic_final_loop();
	panic_in_progress = true;

	// Everything from here on is worth seeing.
	if (console_loglevel_setting)
		console_loglevel_setting = 15;
	oops_console_mode_set(1);

	va_start(args, fmt);
	vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
	kmsg_dump_run(KMSG_DUMP_PANIC);

	oops_console_mode_set(0);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		int state = 0;
		long i_next = 0;

		pr_emerg("Rebooting in %d seconds..", panic_timeout);
		for (long i = 0; i < panic_timeout * 1000L; i += PANIC_TIMER_STEP) {
			if (i >= i_next) {
				i += panic_blink(state ^= 1);
				i_next = i + PANIC_BLINK_PERIOD;
			}
			panic_delay_ms(PANIC_TIMER_STEP);
		}
	}
	if (panic_timeout != 0)
		emergency_restart();

	pr_emerg("---[ end Kernel panic - not syncing: %s\n", panic_buf);
	local_irq_enable();
	panic_final_loop();
}

// ---- Taint ----------------------------------------------------------------------

void add_taint(unsigned int flag, int lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");
	rmw_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_SEQ_CST);
}

int test_taint(unsigned int flag)
{
	return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1;
}

unsigned long taint_mask_get()
{
	return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
}

const char *taint_text()
{
	// One letter per bit, set and clear; bit 0 (a proprietary module) has
	// no cause in this system and shows "P" or "G" as usual.
	static const char letters[16][2] = {
		{'P', 'G'}, {'F', ' '}, {'S', ' '}, {'R', ' '}, {'M', ' '}, {'B', ' '},
		{'U', ' '}, {'D', ' '}, {'A', ' '}, {'W', ' '}, {'C', ' '}, {'I', ' '},
		{'O', ' '}, {'E', ' '}, {'L', ' '}, {'K', ' '},
	};
	static char buf[26];
	unsigned long mask = taint_mask_get();

	if (!mask)
		return "Not tainted";
	char *s = buf + sprintf(buf, "Tainted: ");
	for (int i = 0; i < 16; i++)
		*s++ = letters[i][(mask >> i) & 1 ? 0 : 1];
	*s = 0;
	return buf;
}

// ---- Oops bracketing ------------------------------------------------------------

namespace {

u64 oops_id;
bool oops_printing;
int oops_pause_countdown;

// The first CPU to oops prints; on this one CPU a second oops waits until
// the pause of the first has run out.
void oops_pause()
{
	unsigned long flags;

	local_irq_save(flags);
	if (!oops_printing) {
		oops_printing = true;
		local_irq_restore(flags);
		return;
	}
	if (!oops_pause_countdown) {
		oops_pause_countdown = pause_on_oops;
		while (oops_pause_countdown > 0) {
			panic_delay_ms(1000);
			oops_pause_countdown--;
		}
		oops_printing = false;
	} else {
		while (oops_pause_countdown > 0)
			panic_delay_ms(1);
	}
	local_irq_restore(flags);
}

}  // namespace

int oops_id_init()
{
	if (!oops_id) {
		get_random_bytes(&oops_id, sizeof(oops_id));
	} else {
		oops_id++;
	}
	return 0;
}
late_initcall(oops_id_init);

void oops_mark_begin()
{
	debug_locks_off();
	if (pause_on_oops)
		oops_pause();
}

void oops_mark_end()
{
	if (pause_on_oops)
		oops_pause();
	oops_id_init();
	pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
	kmsg_dump_run(KMSG_DUMP_OOPS);
}

#ifdef QUARN_HOST_TEST
// Host tests start each case before any panic, oops or taint.
void panic_reset_for_tests()
{
	panic_in_progress = false;
	tainted_mask = 0;
	oops_id = 0;
	oops_printing = false;
	oops_pause_countdown = 0;
	panic_timeout = panic_on_oops = pause_on_oops = panic_on_warn = 0;
	panic_blink = nullptr;
}
#endif

// ---- Boot options -----------------------------------------------------------------

int oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (strcmp(s, "panic") == 0)
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

}  // namespace quarn
