// TCP's start-up: the hash-size boot option, the established and bind
// tables sized from memory, the limits derived from free buffer pages,
// the namespace defaults and Reno as the first congestion control.
#include "init.h"
#include "kstrtox.h"
#include "mmzone.h"
#include "net/ipv4_sysctl.h"
#include "net/netns_ipv4.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"

namespace quarn {

unsigned long thash_entries;

int tcp_thash_entries_setup(const char *str)
{
	if (!str)
		return 0;
	unsigned long v;
	// Any base prefix; text that is not a number leaves the size alone.
	if (kstrtoul(str, 0, &v))
		return 0;
	thash_entries = v;
	return 1;
}

namespace {

int thash_entries_option(char *str) { return tcp_thash_entries_setup(str); }
boot_setup("thash_entries=", thash_entries_option);

template <typename T> constexpr T clamp_to(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

namespace {

pernet_ops tcp_control_sock_net_ops = {{}, tcp_net_control_sockets_init, nullptr, nullptr, nullptr, 0};

}  // namespace

int tcp_ipv4_boot_init()
{
	inet_hashinfo_init(&tcp_hashinfo);
	if (register_pernet_subsys(&tcp_control_sock_net_ops))
		panic("Failed to create the TCP control socket.\n");
	return 0;
}

// The limits that follow from the hash size and free memory.
void tcp_set_memory_limits(unsigned long ehash_entries, unsigned long free_pages)
{
	sysctl_tcp_max_tw_buckets = static_cast<int>(ehash_entries / 2);
	sysctl_tcp_max_orphans = static_cast<int>(ehash_entries / 2);
	sysctl_tcp_max_syn_backlog = static_cast<int>(ehash_entries / 256 > 128 ? ehash_entries / 256 : 128);

	long limit = static_cast<long>(free_pages / 8 > 128 ? free_pages / 8 : 128);
	sysctl_tcp_mem[0] = limit / 4 * 3;
	sysctl_tcp_mem[1] = limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;

	unsigned long bytes = free_pages * 32;
	sysctl_tcp_wmem[0] = 4096;
	sysctl_tcp_wmem[1] = 16384;
	sysctl_tcp_wmem[2] = static_cast<int>(clamp_to<unsigned long>(bytes, 65536, 4u << 20));
	sysctl_tcp_rmem[0] = 4096;
	sysctl_tcp_rmem[1] = 87380;
	sysctl_tcp_rmem[2] = static_cast<int>(clamp_to<unsigned long>(bytes, 87380, 6u << 20));
}

void tcp_subsystem_init()
{
	inet_hashinfo *h = &tcp_hashinfo;
	h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0,
						  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	if (!h->bind_bucket_cachep)
		panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");

	unsigned int mask = 0;
	h->ehash = static_cast<inet_chain_head *>(boot_hash_table_alloc(
		"TCP established", sizeof(inet_chain_head), thash_entries, 17, 0, nullptr, &mask, 0,
		thash_entries ? 0 : 512 * 1024));
	h->ehash_mask = mask;
	for (u32 i = 0; i <= mask; i++)
		h->ehash[i].first = reinterpret_cast<hash_list_node *>(inet_chain_end(i));
	h->ehash_locks = nullptr;
	h->ehash_locks_mask = 255;

	unsigned int bshift = 0;
	h->bhash = static_cast<inet_bind_hashbucket *>(boot_hash_table_alloc(
		"TCP bind", sizeof(inet_bind_hashbucket), h->ehash_mask + 1, 17, 0, &bshift, nullptr, 0, 64 * 1024));
	h->bhash_size = 1u << bshift;
	for (u32 i = 0; i < h->bhash_size; i++)
		h->bhash[i].chain = nullptr;

	tcp_set_memory_limits(h->ehash_mask + 1, nr_free_buffer_pages());
	init_net.ipv4.sysctl_tcp_ecn = 2;
	init_net.ipv4.sysctl_tcp_base_mss = 1024;
	init_net.ipv4.sysctl_tcp_probe_threshold = 8;
	init_net.ipv4.sysctl_tcp_probe_interval = 600;

	printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", h->ehash_mask + 1, h->bhash_size);

	tcp_metrics_subsystem_init();
	tcp_register_congestion_control(&tcp_reno);
	tcp_small_queue_init();
}

}  // namespace quarn
