// Stand-ins for the net.ipv4 settings TCP reads, until the net.ipv4 table
// lands: each holds its boot default. Every definition is weak: the
// table's own replaces it at link time, and its owner deletes this file.
#include "net/ipv4_sysctl.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

PENDING_SERVICE int sysctl_tcp_timestamps = 1;
PENDING_SERVICE int sysctl_tcp_window_scaling = 1;
PENDING_SERVICE int sysctl_tcp_sack = 1;
PENDING_SERVICE int sysctl_tcp_adv_win_scale = 1;
PENDING_SERVICE int sysctl_tcp_workaround_signed_windows = 0;
PENDING_SERVICE int sysctl_tcp_rmem[3] = {4096, 87380, 87380};
PENDING_SERVICE int sysctl_tcp_wmem[3] = {4096, 16384, 65536};

}  // namespace quarn
