// Dynamic queue limits: how many bytes a transmit queue may hold, so that
// the hardware never starves and no more is queued than it needs. The
// producer writes the first three fields, the completion path the rest;
// totals run freely and are compared by their signed difference.
#pragma once

#include "types.h"

namespace quarn {

struct dynamic_queue_limit {
	unsigned int queued_total;
	unsigned int adjusted_limit;  // limit + completed total
	unsigned int last_queued_count;

	unsigned int limit;
	unsigned int completed_total;
	unsigned int previous_over_limit;
	unsigned int previous_queued_total;
	unsigned int previous_last_queued_count;

	unsigned int lowest_slack;  // all ones: none seen
	unsigned long slack_start;

	unsigned int maximum_limit;
	unsigned int minimum_limit;
	unsigned int slack_hold_time;
};

// Largest single count, and the largest limit: half the range less it.
constexpr unsigned int DQL_MAX_OBJECT = 0x0fffffff;
constexpr unsigned int DQL_MAX_LIMIT = 0x70000000;

inline void dql_add_queued(dynamic_queue_limit *dql, unsigned int count)
{
	dql->last_queued_count = count;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	dql->queued_total += count;
}

inline int dql_room(const dynamic_queue_limit *dql)
{
	return static_cast<int>(dql->adjusted_limit - dql->queued_total);
}
inline int dql_avail(const dynamic_queue_limit *dql) { return dql_room(dql); }

void dql_completed(dynamic_queue_limit *dql, unsigned int count);
void dql_reset(dynamic_queue_limit *dql);
int dql_init(dynamic_queue_limit *dql, unsigned int hold_time);

}  // namespace quarn
