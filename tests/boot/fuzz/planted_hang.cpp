// The planted hang kernel: the oops of planted.cpp and a call that never
// returns.
#define FUZZ_PLANTED_HANG
#include "planted.cpp"
