// What the terminal layer's files share among themselves and nobody else
// uses: deferred work, the wait helpers of the discipline, and the few
// facts about open files and tasks that come from their owners.
#pragma once

#include "poll.h"
#include "signal.h"
#include "string.h"
#include "tty.h"

namespace quarn {

// Queues work on the system workqueue ("events"), or on the unbound one
// when unbound is set.
void tty_schedule_work(work_struct *work, bool unbound = false);
// Cancels queued work and waits for a running instance.
void tty_cancel_work_sync(work_struct *work);
void tty_flush_work(work_struct *work);

// Wakes the waiters of a terminal wait queue with a poll key.
void tty_wake_poll(waitqueue_head *head, unsigned int key, bool interruptible_only = false);

// The caller's process facts the discipline asks about. While no task
// has a controlling terminal every terminal is "not ours" and job control
// lets every access through.
bool tty_is_current_controlling(tty *tty);
bool tty_current_in_foreground(tty *tty);
bool tty_current_blocks_or_ignores(int signal);
bool tty_current_pgrp_orphaned();
void tty_signal_current_pgrp(int signal);
void tty_mark_current_signal_pending();
bool tty_current_signal_pending();
// Sends a signal to a process group (the privileged flag set).
void tty_kill_pgrp(pid *pgrp, int signal, int privileged);
// A successful open by a session leader without a controlling terminal
// of a free terminal makes it the leader's (interrupts disabled inside).
void tty_open_acquire_controlling(tty *tty);
// The caller's process id record, for SIGIO ownership.
pid *tty_current_pid();
void tty_put_pid(pid *p);
void tty_fasync_signal(tty *tty, int band);

// The open files of a terminal and the file view: a file's link is
// allocated (-ENOMEM), then added to its terminal's list.
int tty_file_link_alloc(filp *file);
void tty_file_link_free(filp *file);
void tty_file_link_add(tty *tty, filp *file);
void tty_file_link_del(filp *file);
// Puts the polling caller on a terminal wait queue.
void tty_poll_register(filp *file, waitqueue_head *head, poll_wait_table *table);
// Hangup: moves the terminal files of a terminal to the hung-up
// operations; a /dev/console file among them (or null), *counted the
// files moved.
filp *tty_file_hangup_all(tty *tty, int *counted);
void tty_file_put(filp *file);
// The file is a terminal file of this terminal (the terminal read).
bool tty_file_refers_to(filp *file, tty *tty);
void tty_file_set_nonblocking(filp *file, bool on);
// The console-redirect command on a file: 0 or an error.
int tty_file_set_console_redirect(filp *file);

// The ioctl commands of the terminal layer, then the driver's, then the
// discipline's.
int tty_ioctl_dispatch(tty *tty, filp *file, unsigned int cmd, unsigned long arg);

// SIGIO band codes.
constexpr int POLL_IN_CODE = 0x20001, POLL_OUT_CODE = 0x20002;

// The administrator and raw-I/O capabilities.
constexpr int CAP_SYS_ADMIN_NR = 21;
bool tty_capable(int cap);

// Time-out waits on terminal queues: sleeps interruptibly while cond()
// is false, at most timeout ticks; returns the ticks left (0 when it ran
// out) or -ERESTARTSYS after a signal.
long tty_wait_interruptible_timeout(waitqueue_head *head, long timeout, bool (*cond)(void *), void *arg);

}  // namespace quarn
