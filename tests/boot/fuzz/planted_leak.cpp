// The planted leak kernel: the oops of planted.cpp and a call that keeps
// memory for good.
#define FUZZ_PLANTED_LEAK
#include "planted.cpp"
