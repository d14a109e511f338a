// The trace mask, the write-attempt limit and the stop of a fatal internal
// error (yaffs_trace.h).
#include "yaffs_trace.h"

#include "panic.h"
#include "yaffs_guts.h"

namespace quarn {

unsigned int yaffs_trace_mask = YAFFS_TRACE_BAD_BLOCKS | YAFFS_TRACE_ALWAYS;
unsigned int yaffs_wr_attempts = 320;

const char *const yaffs_block_state_names[10] = {
	"Unknown", "Needs scan", "Scanning", "Empty", "Allocating",
	"Full", "Dirty", "Checkpoint", "Collecting", "Dead",
};

void yaffs_bug(const char *where) { panic("yaffs: fatal internal error in %s", where); }

}  // namespace quarn
