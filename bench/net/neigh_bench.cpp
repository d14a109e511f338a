// The neighbour-table figures, from a module in the shipped kernel: a
// table of its own in the third slot (family 12, which nothing else uses)
// with 1000 PERMANENT entries on lo, and the instructions of one lookup
// with its reference dropped. The table stays for the user program
// (neigh_bench.c), which dumps it through RTM_GETNEIGH.
#include "../common/bench_module.h"

#include "err.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net_namespace.h"
#include "string.h"

using namespace quarn;

namespace {

constexpr u32 ENTRIES = 1000;
constexpr unsigned int ROUNDS = 64;

void no_solicitation(neighbour *, skbuff *) {}
void drop_unresolved(neighbour *, skbuff *skb) { kfree_skb(skb); }
const neigh_output_ops bench_ops = {12, no_solicitation, drop_unresolved, neigh_resolve_output,
				    neigh_connected_output};

u32 bench_hash(const void *key, const net_device *dev, const u32 *seeds)
{
	u32 k;
	memcpy(&k, key, 4);
	return (k ^ static_cast<u32>(dev ? dev->ifindex : 0)) * seeds[0];
}
bool bench_key_equal(const neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }
int bench_construct(neighbour *n)
{
	n->ops = &bench_ops;
	n->output = bench_ops.output;
	return 0;
}

neigh_table bench_table = {};
u32 probe_key;
net_device *lo;

void one_lookup()
{
	neighbour *n = neigh_lookup(&bench_table, &probe_key, lo);
	if (n)
		neigh_drop_ref(n);
	probe_key = (probe_key + 7) % ENTRIES + 1;
}

void run()
{
	neigh_table *tbl = &bench_table;
	const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 250, 7500, 1250, 15000, 65536, 64, 250, 200, 250};
	tbl->family = 12;
	tbl->key_length = 4;
	tbl->hash = bench_hash;
	tbl->key_equal = bench_key_equal;
	tbl->construct = bench_construct;
	tbl->name = "neigh_bench";
	memcpy(tbl->default_params.data, defaults, sizeof(defaults));
	tbl->gc_thresh1 = 1 << 20;
	tbl->gc_thresh2 = 1 << 20;
	tbl->gc_thresh3 = 1 << 20;
	neigh_table_init(NEIGH_DN_TABLE, tbl);
	lo = init_net.loopback_dev;
	const u8 addr[6] = {2, 0, 0, 0, 0, 1};
	u32 made = 0;
	for (u32 key = 1; key <= ENTRIES; key++) {
		neighbour *n = __neigh_create(tbl, &key, lo, true);
		if (IS_ERR(n))
			continue;
		if (!neigh_update(n, addr, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN))
			made++;
		neigh_drop_ref(n);
	}
	bench_check(made == ENTRIES, "the bench table's entries", ENTRIES, made);
	probe_key = 1;
	unsigned long best = ~0UL;
	for (int batch = 0; batch < 8; batch++) {
		unsigned long spent = bench_count(one_lookup, ROUNDS);
		if (spent < best)
			best = spent;
	}
	printk("neighbour lookup in a 1000-entry table: %lu instructions\n", (best + ROUNDS / 2) / ROUNDS);
}

}  // namespace

BENCH_MODULE("neigh_bench", run);
