// Keyed hashes of a connection's addresses and ports: TCP's initial
// sequence numbers and the IPv4 connect path's ephemeral-port offset. The
// key is 64 random bytes, drawn once on first use and never shown.
#include "digest.h"
#include "net/secure_seq.h"
#include "net/utils.h"
#include "timekeeping.h"

namespace quarn {

namespace {

u32 net_secret[16];

void net_secret_init() { net_get_random_once(net_secret, sizeof(net_secret)); }

}  // namespace

u32 secure_ipv4_port_ephemeral(be32 saddr, be32 daddr, be16 dport)
{
	net_secret_init();
	u32 hash[4] = {saddr, daddr, static_cast<u32>(dport) ^ net_secret[14], net_secret[15]};
	md5_transform(hash, net_secret);
	return hash[0];
}

u32 secure_tcp_isn_ipv4(be32 saddr, be32 daddr, be16 sport, be16 dport)
{
	net_secret_init();
	u32 hash[4] = {saddr, daddr, (static_cast<u32>(sport) << 16) + dport, net_secret[15]};
	md5_transform(hash, net_secret);
	// The sequence space moves on by one every 64 ns, so that a new
	// incarnation of a connection starts beyond the old one's numbers.
	return hash[0] + static_cast<u32>(static_cast<u64>(ktime_get_real()) >> 6);
}

}  // namespace quarn
