// Asynchronous calls of initialisation code.
#pragma once

namespace quarn {

// Waits until every asynchronous call scheduled so far has finished.
void async_synchronize_full();

}  // namespace quarn
