// The kernel's exception table (faulting instruction to its fix-up).
#pragma once

namespace quarn {

// Boot step: sorts the built-in table so that lookups can bisect it.
void extable_sort_builtin();

}  // namespace quarn
