// What the network host tests add for the socket layer: the services of
// tasks, files, credentials, timers and wait queues that the sock core,
// the datagram helpers and the control messages call, reduced to records
// a test can read and set. One task, no sleeping: a sleep returns at
// once with its time spent.
#pragma once

#include <vector>

#include "net/socket.h"

namespace sock_env {

// Everything back to its start (called by net_env::reset()).
void reset();

// The current task's capabilities (all by default) and pending signal.
void set_capable(bool all);
void set_signal_pending(bool pending);
// The current task's effective user and whether it is in group 0.
void set_identity(unsigned int euid, bool in_group_0);
// Signals sent with send_sig to the current task, in order.
std::vector<int> &signals_sent();

// Wake-ups done on any queue, and sleeps taken (schedule_timeout calls).
int wakeups();
int sleeps();
// The time the last sleep asked for.
long last_sleep();

// A protocol that is not accounted, allocating plain socks, and a sock
// of it (or of prot) initialised as a family does, on so when given.
extern quarn::proto plain_proto;
quarn::sock *make_sock(quarn::proto *prot = nullptr, quarn::socket *so = nullptr);

// A socket record for a sock in a test, with its wait queue, no file.
quarn::socket *make_socket(int type);
void free_socket(quarn::socket *so);

}  // namespace sock_env
