// Host stand-ins for what the crypto core uses of the rest of the system:
// kernel threads (run when woken, or held back), module requests,
// completions that never sleep, sequence-file output, the current task's
// signals and a small page-frame arena for scatter lists.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quarn {
struct page;
}

namespace fake_crypto {

// Back to the defaults: threads run when woken, module requests fail,
// no signal pending, no output captured.
void reset();

// Threads created, by name, in creation order.
std::vector<std::string> &thread_names();
int thread_count(const std::string &name);
// Thread creation fails with -ENOMEM.
void set_thread_creation_fails(bool fails);
// Woken threads wait in a queue: a wait on a completion that is not done
// runs them first, unless stalled, in which case only run_held_threads
// does.
void set_threads_held(bool held, bool stalled = false);
void run_held_threads();

// Module names requested, in order; the hook runs for each request.
std::vector<std::string> &module_requests();
void set_module_request_hook(std::function<void(const std::string &)> hook);

// A wait whose completion never comes: true ends it as killed or
// interrupted, false as timed out.
void set_waits_end_killed(bool killed);
// The timeout of the last timed wait, in ticks.
unsigned long last_wait_timeout();

void set_fatal_signal(bool pending);

// What seq_printf wrote since the last clear.
std::string &seq_text();

// Page frames with real descriptors: frame n of the arena.
quarn::page *arena_page(unsigned long n);
void *arena_address(unsigned long n);
int dcache_page_flushes();

}  // namespace fake_crypto
