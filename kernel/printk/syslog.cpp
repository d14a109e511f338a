// Readers of the kernel log that wait for new records.
#include "log.h"

namespace quarn {

// No reader can wait on the log yet: syslog and /dev/kmsg come with the
// wait queues.
bool log_readers_waiting()
{
	return false;
}

void log_wake_readers()
{
}

}  // namespace quarn
