// The configuration lock RTNL: every change of the device registry and
// every device event runs under it. Entry points that require it check
// and log "RTNL: assertion failed at <file> (<line>)", then carry on.
// Its release finishes the device unregistrations queued under it.
#pragma once

namespace quarn {

void rtnl_lock();
// Releases RTNL and then finishes the unregistrations queued under it.
void rtnl_unlock();
// Releases the mutex alone.
void __rtnl_unlock();
int rtnl_trylock();
bool rtnl_is_locked();
// Logs the assertion with the stack when RTNL is not held.
void rtnl_assert_failed(const char *file, int line);

#define ASSERT_RTNL()                                                   \
	do {                                                            \
		if (!::quarn::rtnl_is_locked())                         \
			::quarn::rtnl_assert_failed(QUARN_NET_FILE, __LINE__); \
	} while (0)

}  // namespace quarn
