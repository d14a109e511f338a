// Dynamic queue limits. A queue that ran dry while over its limit was
// starved: the limit grows. A queue that kept slack for longer than the
// hold time holds too much: the limit shrinks by the smallest slack seen.
#include "dynamic_queue_limits.h"

#include "jiffies.h"

namespace quarn {

namespace {

unsigned int posdiff(unsigned int a, unsigned int b) { return static_cast<int>(a - b) > 0 ? a - b : 0; }
bool after_eq(unsigned int a, unsigned int b) { return static_cast<int>(a - b) >= 0; }

}  // namespace

// Runs in the completion path while the producer may queue more: the
// queued total is read once and only completion fields are written.
void dql_completed(dynamic_queue_limit *dql, unsigned int count)
{
	unsigned int queued = __atomic_load_n(&dql->queued_total, __ATOMIC_RELAXED);
	unsigned int completed = dql->completed_total + count;
	unsigned int limit = dql->limit;
	unsigned int over_limit = posdiff(queued - dql->completed_total, limit);
	unsigned int in_progress = queued - completed;
	unsigned int prev_in_progress = dql->previous_queued_total - dql->completed_total;
	bool all_prev_completed = after_eq(completed, dql->previous_queued_total);

	if ((over_limit && !in_progress) || (dql->previous_over_limit && all_prev_completed)) {
		limit += posdiff(completed, dql->previous_queued_total) + dql->previous_over_limit;
		dql->slack_start = jiffies;
		dql->lowest_slack = ~0u;
	} else if (in_progress && prev_in_progress && !all_prev_completed) {
		unsigned int slack = posdiff(limit + dql->previous_over_limit, 2 * (completed - dql->completed_total));
		unsigned int slack_last = 0;
		if (dql->previous_over_limit)
			slack_last = posdiff(dql->previous_last_queued_count, dql->previous_over_limit);
		if (slack_last > slack)
			slack = slack_last;
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		if (time_after(jiffies, dql->slack_start + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start = jiffies;
			dql->lowest_slack = ~0u;
		}
	}

	if (limit < dql->minimum_limit)
		limit = dql->minimum_limit;
	if (limit > dql->maximum_limit)
		limit = dql->maximum_limit;
	if (limit != dql->limit) {
		dql->limit = limit;
		over_limit = 0;
	}

	dql->adjusted_limit = limit + completed;
	dql->previous_over_limit = over_limit;
	dql->previous_last_queued_count = dql->last_queued_count;
	dql->completed_total = completed;
	dql->previous_queued_total = queued;
}

void dql_reset(dynamic_queue_limit *dql)
{
	dql->limit = 0;
	dql->queued_total = 0;
	dql->completed_total = 0;
	dql->last_queued_count = 0;
	dql->previous_queued_total = 0;
	dql->previous_last_queued_count = 0;
	dql->previous_over_limit = 0;
	dql->lowest_slack = ~0u;
	dql->slack_start = jiffies;
}

int dql_init(dynamic_queue_limit *dql, unsigned int hold_time)
{
	dql->maximum_limit = DQL_MAX_LIMIT;
	dql->minimum_limit = 0;
	dql->slack_hold_time = hold_time;
	dql_reset(dql);
	return 0;
}

}  // namespace quarn
