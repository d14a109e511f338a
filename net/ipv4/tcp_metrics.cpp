// The TCP metrics cache's table: sized at boot ("tcpmhash_entries=" or
// from memory) and allocated per namespace. It holds no entries yet, so
// every lookup finds nothing and connections start from the defaults.
#include "errno.h"
#include "init.h"
#include "kstrtox.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "page.h"
#include "panic.h"
#include "slab.h"
#include "vmalloc.h"

namespace quarn {

unsigned int tcpmhash_entries;

namespace {

// One namespace exists; its table.
void **tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;

int tcpmhash_option(char *str) { return tcp_metrics_hash_entries_setup(str); }
boot_setup("tcpmhash_entries=", tcpmhash_option);

void tcp_metrics_net_exit(net *)
{
	kvfree(tcp_metrics_hash);
	tcp_metrics_hash = nullptr;
}

pernet_ops tcp_metrics_net_ops = {{}, tcp_metrics_net_init, tcp_metrics_net_exit, nullptr, nullptr, 0};

}  // namespace

int tcp_metrics_hash_entries_setup(const char *str)
{
	if (!str)
		return 0;
	unsigned long v;
	if (kstrtoul(str, 0, &v))
		return 0;
	tcpmhash_entries = static_cast<unsigned int>(v);
	return 1;
}

unsigned int tcp_metrics_hash_log_for(unsigned int entries, unsigned long ram_pages)
{
	if (entries) {
		unsigned int log = 0;
		while ((1ul << log) < entries)
			log++;
		return log;
	}
	return ram_pages >= 128 * 1024 ? 14 : 13;
}

int tcp_metrics_net_init(net *)
{
	unsigned int log = tcp_metrics_hash_log_for(tcpmhash_entries, totalram_pages);
	size_t size = sizeof(void *) << log;
	void *table = kzalloc(size, GFP_KERNEL | GFP_NO_WARN);
	if (!table)
		table = vzalloc(size);
	if (!table)
		return -ENOMEM;
	tcp_metrics_hash = static_cast<void **>(table);
	tcp_metrics_hash_log = log;
	return 0;
}

void tcp_metrics_subsystem_init()
{
	if (register_pernet_subsys(&tcp_metrics_net_ops))
		panic("Could not allocate the tcp_metrics hash table\n");
}

void tcp_metrics_subsystem_exit() { unregister_pernet_subsys(&tcp_metrics_net_ops); }

unsigned int tcp_metrics_table_log() { return tcp_metrics_hash ? tcp_metrics_hash_log : 0; }

}  // namespace quarn
