// Line disciplines: the table of registered disciplines, the instance each
// terminal carries, the short-lived references everybody takes to it, and
// switching, hangup reset and final release under the terminal's
// ldisc_sem held for writing with the discipline marked halted.
//
// The table and every refcount change with interrupts disabled.
#include "irqflags.h"
#include "jiffies.h"
#include "kmod.h"
#include "module.h"
#include "panic.h"
#include "slab.h"
#include "tty_internal.h"

namespace quarn {

namespace {

// Creates discipline instances and keeps the current one in tty->ldisc. An instance pins its table
// entry, and the owning module if there is one, from tty_ldisc_instance_get to
// tty_ldisc_instance_put. Users take a read hold through tty_ldisc_ref or tty_ldisc_ref_wait and
// return it with tty_ldisc_deref, so a switch, hangup or release, which needs the write hold,
// waits for them. Getting an instance does not open it; attaching and opening are separate steps
// that callers must order themselves.
tty_ldisc_ops_table *tty_ldiscs[NR_LDISCS];

// For callers that ignore the lock's result and so cannot cope with a timeout.
constexpr long LDISC_NO_LIMIT = 0x7fffffff;
// In ticks: 5 * 250 = 1250, after which a switch gives up with -EBUSY.
constexpr long LDISC_SWITCH_TIMEOUT = 5 * 250;

// Lookup, module pin and count happen in one stretch with interrupts off, so tty_unregister_ldisc
// cannot empty the slot in between. An empty slot gives -EINVAL, a module that cannot be pinned
// -EAGAIN.
tty_ldisc_ops_table *tty_ldisc_ops_get(int number, int *err)
{
	unsigned long flags;
	local_irq_save(flags);
	tty_ldisc_ops_table *ops = tty_ldiscs[number];
	if (!ops) {
		*err = -EINVAL;
	} else if (!module_get_if_module(ops->owner)) {
		*err = -EAGAIN;
		ops = nullptr;
	} else {
		ops->refcount++;
	}
	local_irq_restore(flags);
	return ops;
}

void tty_ldisc_ops_put(tty_ldisc_ops_table *ops)
{
	unsigned long flags;
	local_irq_save(flags);
	// The count drops before the module pin, because ops may belong to that module and must not be
	// touched once the pin is gone.
	ops->refcount--;
	module_put_if_module(ops->owner);
	local_irq_restore(flags);
}

// A new instance of a discipline; may ask for its module.
tty_ldisc *tty_ldisc_instance_get(tty *tty, int number, int *err)
{
	if (number < 0 || number >= NR_LDISCS) {
		*err = -EINVAL;
		return nullptr;
	}
	tty_ldisc_ops_table *ops = tty_ldisc_ops_get(number, err);
	if (!ops) {
		// Either lookup error leads here. The lookup is repeated once, and its error replaces the
		// first. Loading can sleep, so callers need process context.
		__request_module(true, "tty-ldisc-%d", number);
		ops = tty_ldisc_ops_get(number, err);
		if (!ops)
			return nullptr;
	}
	auto *ld = static_cast<tty_ldisc *>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
	if (!ld) {
		tty_ldisc_ops_put(ops);
		*err = -ENOMEM;
		return nullptr;
	}
	ld->ops = ops;
	ld->tty = tty;
	return ld;
}

// Does not call the discipline's close hook; an opened instance must go through
// tty_ldisc_close_instance first.
void tty_ldisc_instance_put(tty_ldisc *ld)
{
	if (!ld)
		return;
	tty_ldisc_ops_put(ld->ops);
	kfree(ld);
}

int tty_ldisc_open_instance(tty *tty, tty_ldisc *ld)
{
	// Set before the hook runs, so open already sees the flag; a failing open takes it back.
	tty_flag_set(tty, TTYF_LDISC_OPEN);
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret) {
			tty_flag_clear(tty, TTYF_LDISC_OPEN);
			return ret;
		}
	}
	return 0;
}

void tty_ldisc_close_instance(tty *tty, tty_ldisc *ld)
{
	tty_flag_clear(tty, TTYF_LDISC_OPEN);
	if (ld->ops->close)
		ld->ops->close(tty);
}

void tty_set_termios_line(tty *tty, int number)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = static_cast<u8>(number);
	up_write(&tty->termios_rwsem);
}

// On success the write hold stays with the caller until tty_ldisc_unhalt. On -EBUSY neither the
// hold nor the flag is taken.
int tty_ldisc_halt(tty *tty, long timeout)
{
	if (!tty_ldsem_write_lock(&tty->ldisc_sem, timeout))
		return -EBUSY;
	tty_flag_set(tty, TTYF_LDISC_HALTED);
	return 0;
}

void tty_ldisc_unhalt(tty *tty)
{
	// Cleared while the write hold still lasts, so the next holder does not find a stale halted
	// flag.
	tty_flag_clear(tty, TTYF_LDISC_HALTED);
	tty_ldsem_write_unlock(&tty->ldisc_sem);
}

// Replaces the discipline by a fresh instance of number (halted).
int tty_ldisc_replace(tty *tty, int number)
{
	int err = 0;
	// Fetched before the old instance is touched: if this fails, the terminal keeps its present
	// discipline. The new one is attached but left for the caller to open.
	tty_ldisc *ld = tty_ldisc_instance_get(tty, number, &err);
	if (!ld)
		return err;
	if (tty->ldisc) {
		tty_ldisc_close_instance(tty, tty->ldisc);
		tty_ldisc_instance_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_termios_line(tty, number);
	return 0;
}

// Restores a discipline after a failed switch: the old number, else N_TTY.
void tty_ldisc_restore(tty *tty, tty_ldisc *old)
{
	int err = 0;
	// The old instance is already closed, so a fresh one of the same number is opened. old only
	// supplies that number and must still be allocated here.
	tty_ldisc *ld = tty_ldisc_instance_get(tty, old->ops->number, &err);
	if (ld) {
		tty->ldisc = ld;
		tty_set_termios_line(tty, ld->ops->number);
		if (tty_ldisc_open_instance(tty, ld) == 0)
			return;
		tty_ldisc_instance_put(ld);
	}
	ld = tty_ldisc_instance_get(tty, N_TTY, &err);
	if (!ld)
		panic("n_tty: get");
	tty->ldisc = ld;
	tty_set_termios_line(tty, N_TTY);
	int r = tty_ldisc_open_instance(tty, ld);
	if (r < 0)
		panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty->name, r);
}

void tty_ldisc_discard(tty *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close_instance(tty, tty->ldisc);
	tty_ldisc_instance_put(tty->ldisc);
	tty->ldisc = nullptr;
	tty->termios.c_line = N_TTY;
}

}  // namespace

int tty_register_ldisc(int number, tty_ldisc_ops_table *ops)
{
	if (number < 0 || number >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags;
	local_irq_save(flags);
	tty_ldiscs[number] = ops;
	ops->number = number;
	// Starts the count afresh, so ops must have no live instances when it is registered.
	ops->refcount = 0;
	local_irq_restore(flags);
	return 0;
}

int tty_unregister_ldisc(int number)
{
	if (number < 0 || number >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags;
	int ret = 0;
	local_irq_save(flags);
	// Live instances block removal with -EBUSY; an already empty slot counts as success.
	if (tty_ldiscs[number] && tty_ldiscs[number]->refcount)
		ret = -EBUSY;
	else
		tty_ldiscs[number] = nullptr;
	local_irq_restore(flags);
	return ret;
}

void tty_ldisc_register_default() { tty_register_ldisc(N_TTY, &n_tty_ops); }

tty_ldisc *tty_ldisc_ref_wait(tty *tty)
{
	tty_ldsem_read_lock(&tty->ldisc_sem, LDISC_NO_LIMIT);
	if (!tty->ldisc)
		tty_ldsem_read_unlock(&tty->ldisc_sem);
	return tty->ldisc;
}

// Never sleeps. Null means either that a writer holds or awaits the semaphore or that no
// discipline is attached; in both cases there is no hold to give back.
tty_ldisc *tty_ldisc_ref(tty *tty)
{
	if (!tty_ldsem_read_trylock(&tty->ldisc_sem))
		return nullptr;
	tty_ldisc *ld = tty->ldisc;
	if (!ld)
		tty_ldsem_read_unlock(&tty->ldisc_sem);
	return ld;
}

// Finds the semaphore through ld, which the read hold keeps allocated; ld must not be used
// afterwards.
void tty_ldisc_deref(tty_ldisc *ld) { tty_ldsem_read_unlock(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty *tty)
{
	tty_ldisc *ld = tty_ldisc_ref(tty);
	// Runs even when no reference was obtained, with ld null.
	tty_flip_discard(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

void tty_ldisc_attach_default(tty *tty)
{
	int err = 0;
	tty_ldisc *ld = tty_ldisc_instance_get(tty, N_TTY, &err);
	if (!ld)
		panic("n_tty: init_tty");
	tty->ldisc = ld;
}

// Skips the close hook, unlike tty_ldisc_discard, so it suits an instance that was attached but
// not opened.
void tty_ldisc_detach(tty *tty)
{
	tty_ldisc_instance_put(tty->ldisc);
	tty->ldisc = nullptr;
}

int tty_ldisc_open_pair(tty *tty, struct tty *peer)
{
	int ret = tty_ldisc_open_instance(tty, tty->ldisc);
	if (ret)
		return ret;
	if (peer) {
		ret = tty_ldisc_open_instance(peer, peer->ldisc);
		if (ret) {
			// Both ends open or neither stays open.
			tty_ldisc_close_instance(tty, tty->ldisc);
			return ret;
		}
	}
	return 0;
}

int tty_ldisc_switch(tty *tty, int number)
{
	if (number < 0 || number >= NR_LDISCS)
		return -EINVAL;
	int err = 0;
	// Done before the terminal lock is taken, since it may load a module and sleep for long.
	tty_ldisc *ld = tty_ldisc_instance_get(tty, number, &err);
	if (!ld)
		return err;

	tty_lock(tty);
	if (tty_ldisc_halt(tty, LDISC_SWITCH_TIMEOUT)) {
		tty_ldisc_instance_put(ld);
		tty_unlock(tty);
		return -EBUSY;
	}
	// Already the wanted discipline: the spare instance is dropped and the current one keeps its
	// state.
	if (tty->ldisc->ops->number == number) {
		tty_ldisc_unhalt(tty);
		tty_ldisc_instance_put(ld);
		tty_unlock(tty);
		return 0;
	}
	// Tested only now because a hangup may have happened while this task waited for the locks.
	if (tty_flag(tty, TTYF_HUNG_UP)) {
		tty_ldisc_unhalt(tty);
		tty_ldisc_instance_put(ld);
		tty_unlock(tty);
		return -EIO;
	}

	// Kept until the end: both the restore and the number comparison below still read old->ops.
	tty_ldisc *old = tty->ldisc;
	tty_ldisc_close_instance(tty, old);
	tty->ldisc = ld;
	tty_set_termios_line(tty, number);
	int ret = tty_ldisc_open_instance(tty, ld);
	if (ret) {
		tty_ldisc_instance_put(ld);
		tty_ldisc_restore(tty, old);
	}
	// Compares what is attached now, not what was asked for. If a switch from 2 to 3 fails and 2
	// is restored, the driver hears nothing; if the fallback was N_TTY, it is told.
	if (tty->ldisc->ops->number != old->ops->number && tty->ops->set_line_discipline) {
		down_read(&tty->termios_rwsem);
		tty->ops->set_line_discipline(tty);
		up_read(&tty->termios_rwsem);
	}
	tty_ldisc_instance_put(old);
	// Restarts delivery of input that may have waited in the port while the discipline was halted.
	if (tty->port)
		tty_schedule_work(&tty->port->buf.deliver_work);
	tty_ldisc_unhalt(tty);
	tty_unlock(tty);
	return ret;
}

void tty_ldisc_hangup_reset(tty *tty, bool keep_output)
{
	bool reset = tty->driver->flags & TTYDRV_RESET_TERMIOS;

	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		if (!keep_output)
			tty_driver_flush_buffer(tty);
		if (tty_flag(tty, TTYF_DO_WRITE_WAKEUP) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		// This read hold has to go before the halt below, which would otherwise wait for it
		// without end.
		tty_ldisc_deref(ld);
	}
	// Readers and writers inside the discipline leave it and give back
	// their read holds.
	tty_wake_poll(&tty->write_wait, POLLOUT, true);
	tty_wake_poll(&tty->read_wait, POLLIN, true);

	tty_ldisc_halt(tty, LDISC_NO_LIMIT);
	if (tty->ldisc) {
		bool done = false;
		// Without a reset the present number is tried first. N_TTY follows if that was skipped,
		// could not be fetched or failed to open.
		if (!reset && tty_ldisc_replace(tty, tty->termios.c_line) == 0)
			done = tty_ldisc_open_instance(tty, tty->ldisc) == 0;
		if (!done && tty_ldisc_replace(tty, N_TTY) == 0)
			tty_ldisc_open_instance(tty, tty->ldisc);
	}
	tty_ldisc_unhalt(tty);

	if (reset) {
		down_write(&tty->termios_rwsem);
		tty->termios = tty->driver->initial_termios;
		tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
		tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
		up_write(&tty->termios_rwsem);
	}
}

void tty_ldisc_release_pair(tty *tty, struct tty *peer)
{
	// Locks in address order, whichever end is passed first: for terminals at 0x1000 and 0x2000,
	// 0x1000 is always locked first, so two releases cannot block each other. A peer equal to tty
	// leaves second null, which avoids locking one semaphore twice.
	struct tty *first = tty, *second = peer && peer != tty ? peer : nullptr;
	if (second && second < first) {
		struct tty *t = first;
		first = second;
		second = t;
	}
	tty_ldsem_write_lock(&first->ldisc_sem, LDISC_NO_LIMIT);
	if (second)
		tty_ldsem_write_lock(&second->ldisc_sem, LDISC_NO_LIMIT);
	tty_flag_set(first, TTYF_LDISC_HALTED);
	if (second)
		tty_flag_set(second, TTYF_LDISC_HALTED);

	tty_ldisc_discard(tty);
	if (peer && peer != tty)
		tty_ldisc_discard(peer);

	// The halted flags stay: the terminals are about to be freed.
	if (second)
		tty_ldsem_write_unlock(&second->ldisc_sem);
	tty_ldsem_write_unlock(&first->ldisc_sem);
}

}  // namespace quarn
