// Event poll: epoll files watching other files for readiness.
#pragma once

namespace quarn {

struct filp;
struct seq_file;

// The watches one user may hold (epoll/max_user_watches).
extern unsigned long max_user_watches;

// The final release of a watched file removes every item watching it.
void epoll_release_watched_file(filp *file);
// One line per item: "tfd: %8d events: %8x data: %16llx".
void epoll_fdinfo_show(seq_file *m, filp *file);

}  // namespace quarn
