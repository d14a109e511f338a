// Test-only system workqueues (test_workqueue.cpp).
#pragma once

namespace quarn {

// Starts the worker task; call from a test task before anything queues work.
void test_workqueue_start();

}  // namespace quarn
