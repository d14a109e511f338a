// Sequence counts: a writer makes the count odd while it changes the data
// it guards; a reader samples the count, reads, and retries when the count
// was odd or has moved. Readers never block the writer. On this one
// processor the writer runs with interrupts off, so a reader can never see
// an odd count from an interrupt that arrived mid-write, and only compiler
// ordering is needed.
#pragma once

#include "types.h"

namespace quarn {

struct seqcount {
	unsigned int sequence;
};

// Compiler ordering alone (a signal fence would emit a sync here).
inline void seqcount_barrier() { asm volatile("" ::: "memory"); }

inline unsigned int raw_read_seqcount(const seqcount *s)
{
	unsigned int v = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
	seqcount_barrier();
	return v;
}

inline unsigned int read_seqcount_begin(const seqcount *s)
{
	unsigned int v;
	while ((v = raw_read_seqcount(s)) & 1)
		;
	return v;
}

inline bool read_seqcount_retry(const seqcount *s, unsigned int start)
{
	seqcount_barrier();
	return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}

inline void write_seqcount_begin(seqcount *s)
{
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
	seqcount_barrier();
}

inline void write_seqcount_end(seqcount *s)
{
	seqcount_barrier();
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

// The latch form: the writer bumps the count before each of two copies,
// and a reader uses copy (count & 1), which is never the one being written.
inline void raw_write_seqcount_latch(seqcount *s)
{
	seqcount_barrier();
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
	seqcount_barrier();
}

}  // namespace quarn
