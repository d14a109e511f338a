// What shrinking, list LRUs and working-set detection need on the host:
// the shrinker list's semaphore without contention, a zone array with
// counters, and nothing to reschedule.
#include "mmzone.h"
#include "printk.h"
#include "radix_tree.h"
#include "semaphore.h"

namespace quarn {

pgdat contig_page_data;
s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];

void __init_rwsem(rwsem *, const char *, void *) {}
void down_read(rwsem *) {}
int down_read_trylock(rwsem *) { return 1; }
void up_read(rwsem *) {}
void down_write(rwsem *) {}
void up_write(rwsem *) {}
int _cond_resched() { return 0; }
int printk(const char *, ...) { return 0; }

void mod_zone_page_state(zone *z, zone_stat_item item, long delta)
{
	z->vm_stat[item] += static_cast<s32>(delta);
	vm_stat[item] += static_cast<s32>(delta);
}

}  // namespace quarn
