// The OOM killer's arithmetic, shared with its host tests.
#pragma once

#include "types.h"

namespace quarn {

constexpr int OOM_SCORE_ADJ_MIN_VALUE = -1000;

// The badness of a process from its resident, swap and page-table pages:
// administrators lose 3 %, the adjustment adds adj thousandths of the
// RAM; at least 1 for anything killable.
constexpr long oom_points_adjusted(long points, bool admin, int adj, unsigned long totalpages)
{
	if (admin)
		points -= points * 3 / 100;
	points += static_cast<long>(adj) * static_cast<long>(totalpages / 1000);
	return points > 0 ? points : 1;
}

// The score shown for the chosen process: its share of RAM in thousandths.
constexpr unsigned long oom_score_shown(unsigned long points, unsigned long totalpages)
{
	return totalpages ? points * 1000 / totalpages : 0;
}

}  // namespace quarn
