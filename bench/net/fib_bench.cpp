// The FIB figure, from a module in the shipped kernel: a routing table of
// its own (id 100, outside the namespace's rules) holding 1000 random
// prefixes of 8 to 30 bits (blackhole routes: the walk of the trie and
// the alias checks are those of any route, without a device to need),
// and the instructions of one lookup averaged over 256 random
// destinations, hits and misses as they fall.
#include "../common/bench_module.h"

#include "errno.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"

using namespace quarn;

namespace {

constexpr unsigned int PREFIXES = 1000;
constexpr unsigned int DESTINATIONS = 256;

u32 rng_state = 0x2545F491u;
u32 next_random()
{
	// xorshift32: the same table and destinations on every run.
	rng_state ^= rng_state << 13;
	rng_state ^= rng_state >> 17;
	rng_state ^= rng_state << 5;
	return rng_state;
}

fib_table *table;
be32 destinations[DESTINATIONS];
unsigned int probe;
int found;

void one_lookup()
{
	ipv4_flow_key key{};
	key.dst = destinations[probe];
	probe = (probe + 1) % DESTINATIONS;
	fib_lookup_result res;
	if (fib_table_lookup(table, &key, &res, fib_lookup_noref) != -EAGAIN)
		found++;
}

void run()
{
	table = fib_table_alloc(100, nullptr);
	bench_check(table != nullptr, "the bench table", 1, 0);
	if (!table)
		return;
	rtnl_lock();
	unsigned int added = 0;
	while (added < PREFIXES) {
		fib_route_config cfg{};
		cfg.prefix_len = static_cast<u8>(8 + next_random() % 23);
		u32 host = next_random() & (~0u << (32 - cfg.prefix_len));
		cfg.dst = __builtin_bswap32(host);
		cfg.type = route_type_blackhole;
		cfg.scope = route_scope_universe;
		cfg.protocol = route_proto_boot;
		cfg.table = 100;
		cfg.nl_flags = fib_nl_create | fib_nl_exclusive;
		cfg.ns = &init_net;
		if (!fib_table_add_route(table, &cfg))
			added++;
	}
	rtnl_unlock();
	for (auto &d : destinations)
		d = next_random();
	found = 0;
	unsigned long best = ~0UL;
	for (int batch = 0; batch < 8; batch++) {
		unsigned long spent = bench_count(one_lookup, DESTINATIONS);
		if (spent < best)
			best = spent;
	}
	bench_check(found > 0 && found < static_cast<int>(8 * DESTINATIONS), "some destinations routed, not all", 1,
		    found);
	printk("fib lookup in a table of 1000 random prefixes: %lu instructions\n",
	       (best + DESTINATIONS / 2) / DESTINATIONS);
	rtnl_lock();
	fib_table_flush_all(table);
	fib_table_free_deferred(table);
	rtnl_unlock();
}

}  // namespace

BENCH_MODULE("fib_bench", run);
