// UDP sockets: the two-level table (primary slots by port, secondary
// slots by bound address and port, both chains ending in a marker that
// names the slot), port binding with the sharing rules and automatic
// ports, the lookup with best-match scoring and SO_REUSEPORT spreading,
// the UDP-level options, the proto record, /proc/net/udp and start-up.
//
// Slot changes run with bottom halves disabled (the slot lock is empty on
// this one processor); lookups run under RCU without locks.
#include "atomic_rmw.h"
#include "cred.h"
#include "errno.h"
#include "vfs.h"
#include "slab.h"
#include "init.h"
#include "interrupt.h"
#include "jhash.h"
#include "kstrtox.h"
#include "mmzone.h"
#include "net/inet_sock.h"
#include "net/route.h"
#include "net/udp.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "prandom.h"
#include "printk.h"
#include "proc_fs.h"
#include "random.h"
#include "seq_file.h"
#include "vsprintf.h"

namespace quarn {

struct udp_table udp_table;
long sysctl_udp_mem[3];
int sysctl_udp_rmem_min;
int sysctl_udp_wmem_min;
atomic_t udp_memory_allocated;
bool udp_encap_needed;

namespace {

unsigned long uhash_entries;
u64 udp_sockets_allocated;
int udp_memory_pressure;

constexpr int UDP_HTABLE_SIZE_MIN = 256;
constexpr int UDP_HTABLE_SIZE_MAX = 65536;
// A slot longer than this is searched through the secondary slots.
constexpr int UDP_SLOT_SHORT = 10;

u32 udp_ehash_secret;
u32 udp_flow_secret;

// ---- Nulls chains -------------------------------------------------------------------------------

void nulls_init(udp_slot *slot, unsigned int n)
{
	slot->head.first = udp_nulls_marker(n);
	slot->count = 0;
}

sock *sk_of_table_link(hash_list_node *n) { return container_of(n, &sock::hash_link); }
sock *sk_of_bind_link(hash_list_node *n) { return container_of(n, &sock::bind_link); }

bool same_user(sock *a, sock *b) { return sock_i_uid(a) == sock_i_uid(b); }

}  // namespace

// ---- Hashes -------------------------------------------------------------------------------------

u32 udp_portaddr_hash_ipv4(be32 addr, unsigned int port) { return jhash_1word(addr, 0) ^ port; }

u32 udp_reuseport_hash(be32 laddr, u16 lport, be32 raddr, be16 rport)
{
	net_get_random_once(&udp_ehash_secret, sizeof(udp_ehash_secret));
	return jhash_3words(laddr, raddr, static_cast<u32>(lport) << 16 | net_to_host16(rport), udp_ehash_secret);
}

u32 udp_flow_hashrnd()
{
	net_get_random_once(&udp_flow_secret, sizeof(udp_flow_secret));
	return udp_flow_secret;
}

// ---- Binding ------------------------------------------------------------------------------------

bool ipv4_bound_addr_conflict(const sock *sk1, const sock *sk2)
{
	return !sk1->bound_addr || !sk2->bound_addr || sk1->bound_addr == sk2->bound_addr;
}

namespace {

using addr_conflict_fn = bool (*)(const sock *, const sock *);

// Whether sk2, already in the table, keeps sk from taking num.
bool conflicts_with(sock *sk, sock *sk2, unsigned int num, bool any_port, addr_conflict_fn conflict)
{
	return sk2 != sk && (any_port || udp_port_hash(sk2) == num) && (!sk2->reuse || !sk->reuse) &&
	       (!sk2->bound_ifindex || !sk->bound_ifindex || sk2->bound_ifindex == sk->bound_ifindex) &&
	       (!sk2->reuse_port || !sk->reuse_port || !same_user(sk, sk2)) && conflict(sk, sk2);
}

// A scan of a primary slot; with a bitmap every port held by a
// conflicting socket is marked (bit port >> log).
bool udp_port_conflicts(unsigned short num, udp_slot *slot, sock *sk, unsigned long *bitmap,
			addr_conflict_fn conflict, unsigned int log)
{
	for (hash_list_node *n = slot->head.first; !udp_is_nulls(n); n = n->next) {
		sock *sk2 = sk_of_table_link(n);
		if (!conflicts_with(sk, sk2, num, bitmap != nullptr, conflict))
			continue;
		if (!bitmap)
			return true;
		unsigned int bit = udp_port_hash(sk2) >> log;
		bitmap[bit / BITS_PER_LONG] |= 1ul << (bit % BITS_PER_LONG);
	}
	return false;
}

bool udp_port_conflicts_secondary(unsigned short num, udp_slot *slot2, sock *sk, addr_conflict_fn conflict)
{
	for (hash_list_node *n = slot2->head.first; !udp_is_nulls(n); n = n->next)
		if (conflicts_with(sk, sk_of_bind_link(n), num, false, conflict))
			return true;
	return false;
}

bool port_reserved(net *ns, unsigned int port)
{
	unsigned long *bm = ns->ipv4.local_reserved_ports;
	return bm && ((bm[port / BITS_PER_LONG] >> (port % BITS_PER_LONG)) & 1);
}

}  // namespace

int udp_lib_get_port(sock *sk, unsigned short snum, addr_conflict_fn saddr_comp, unsigned int hash2_nulladdr)
{
	struct udp_table *udptable = sk->cur_proto->hash_tables ? static_cast<struct udp_table *>(sk->cur_proto->hash_tables) : &udp_table;
	net *ns = sock_net(sk);
	int error = 1;
	udp_slot *hslot;

	local_bh_disable();
	if (!snum) {
		int low, high;
		inet_get_local_port_range(ns, &low, &high);
		unsigned int remaining = static_cast<unsigned int>(high - low) + 1;
		u32 rand = prandom_u32();
		unsigned short first = static_cast<unsigned short>(low + ((static_cast<u64>(remaining) * rand) >> 32));
		// An odd multiple of the table size walks every port of a slot.
		unsigned short step = static_cast<unsigned short>((rand | 1) * (udptable->mask + 1));
		unsigned short last = static_cast<unsigned short>(first + udptable->mask + 1);
		unsigned long bitmap[UDP_HTABLE_SIZE_MAX / UDP_HTABLE_SIZE_MIN / BITS_PER_LONG];
		for (;;) {
			hslot = udp_primary_slot(udptable, first);
			for (unsigned long &w : bitmap)
				w = 0;
			udp_port_conflicts(0, hslot, sk, bitmap, saddr_comp, udptable->log);
			snum = first;
			do {
				unsigned int bit = snum >> udptable->log;
				if (low <= snum && snum <= high &&
				    !((bitmap[bit / BITS_PER_LONG] >> (bit % BITS_PER_LONG)) & 1) &&
				    !port_reserved(ns, snum))
					goto found;
				snum = static_cast<unsigned short>(snum + step);
			} while (snum != first);
			first = static_cast<unsigned short>(first + 1);
			if (first == last)
				goto fail;
		}
	} else {
		hslot = udp_primary_slot(udptable, snum);
		if (hslot->count > UDP_SLOT_SHORT) {
			unsigned int slot2 = (udp_portaddr_hash(sk) ^ snum) & udptable->mask;
			udp_slot *hslot2 = &udptable->secondary[slot2];
			if (hslot->count >= hslot2->count) {
				bool exist = udp_port_conflicts_secondary(snum, hslot2, sk, saddr_comp);
				if (!exist && (hash2_nulladdr & udptable->mask) != slot2) {
					hslot2 = udp_secondary_slot(udptable, hash2_nulladdr);
					exist = udp_port_conflicts_secondary(snum, hslot2, sk, saddr_comp);
				}
				if (exist)
					goto fail;
				goto found;
			}
		}
		if (udp_port_conflicts(snum, hslot, sk, nullptr, saddr_comp, 0))
			goto fail;
	}
found:
	sk->local_port = snum;
	udp_port_hash(sk) = snum;
	udp_portaddr_hash(sk) ^= snum;
	if (!nulls_hashed(&sk->hash_link)) {
		nulls_add_head(&sk->hash_link, &hslot->head);
		hslot->count++;
		sock_prot_inuse_add(ns, sk->cur_proto, 1);
		udp_slot *hslot2 = udp_secondary_slot(udptable, udp_portaddr_hash(sk));
		nulls_add_head(&sk->bind_link, &hslot2->head);
		hslot2->count++;
	}
	error = 0;
fail:
	local_bh_enable();
	return error;
}

int udp_ipv4_get_port(sock *sk, unsigned short snum)
{
	unsigned int hash2_nulladdr = udp_portaddr_hash_ipv4(INADDR_ANY, snum);
	unsigned int hash2_partial = udp_portaddr_hash_ipv4(sk->bound_addr, 0);
	udp_portaddr_hash(sk) = static_cast<u16>(hash2_partial);
	return udp_lib_get_port(sk, snum, ipv4_bound_addr_conflict, hash2_nulladdr);
}

void udp_hash_unsupported(sock *) {}

namespace {

struct udp_table *table_of(const sock *sk)
{
	return sk->cur_proto->hash_tables ? static_cast<struct udp_table *>(sk->cur_proto->hash_tables) : &udp_table;
}

}  // namespace

void udp_lib_unhash(sock *sk)
{
	if (!nulls_hashed(&sk->hash_link))
		return;
	struct udp_table *udptable = table_of(sk);
	udp_slot *hslot = udp_primary_slot(udptable, udp_port_hash(sk));
	udp_slot *hslot2 = udp_secondary_slot(udptable, udp_portaddr_hash(sk));
	local_bh_disable();
	if (nulls_hashed(&sk->hash_link)) {
		nulls_del(&sk->hash_link);
		hslot->count--;
		sk->local_port = 0;
		sock_prot_inuse_add(sock_net(sk), sk->cur_proto, -1);
		nulls_del(&sk->bind_link);
		hslot2->count--;
	}
	local_bh_enable();
}

void udp_lib_rehash(sock *sk, u16 newhash)
{
	if (!nulls_hashed(&sk->hash_link))
		return;
	struct udp_table *udptable = table_of(sk);
	udp_slot *hslot2 = udp_secondary_slot(udptable, udp_portaddr_hash(sk));
	udp_slot *nhslot2 = udp_secondary_slot(udptable, newhash);
	udp_portaddr_hash(sk) = newhash;
	if (hslot2 == nhslot2)
		return;
	local_bh_disable();
	nulls_del(&sk->bind_link);
	hslot2->count--;
	nulls_add_head(&sk->bind_link, &nhslot2->head);
	nhslot2->count++;
	local_bh_enable();
}

void udp_ipv4_rehash(sock *sk)
{
	udp_lib_rehash(sk, static_cast<u16>(udp_portaddr_hash_ipv4(sk->bound_addr, sk->local_port)));
}

// ---- Lookup -------------------------------------------------------------------------------------

namespace {

// The part of a socket's score both tables share: a connected peer and a
// bound device must match and each adds 4; -1 when one does not.
int score_peer_and_device(const sock *sk, be32 saddr, be16 sport, int dif, int score)
{
	if (sk->dest_addr) {
		if (sk->dest_addr != saddr)
			return -1;
		score += 4;
	}
	if (sk->dest_port) {
		if (sk->dest_port != sport)
			return -1;
		score += 4;
	}
	if (sk->bound_ifindex) {
		if (sk->bound_ifindex != dif)
			return -1;
		score += 4;
	}
	return score;
}

int compute_score(sock *sk, net *ns, be32 saddr, unsigned short hnum, be16 sport, be32 daddr, be16, int dif)
{
	if (!net_eq(sock_net(sk), ns) || udp_port_hash(sk) != hnum || sk->v6_only)
		return -1;
	int score = sk->family == AF_INET ? 2 : 1;
	if (sk->bound_addr) {
		if (sk->bound_addr != daddr)
			return -1;
		score += 4;
	}
	return score_peer_and_device(sk, saddr, sport, dif, score);
}

// As compute_score, on a secondary slot: the address always equals.
int compute_score2(sock *sk, net *ns, be32 saddr, be16 sport, be32 daddr, unsigned int hnum, int dif)
{
	if (!net_eq(sock_net(sk), ns) || sk->v6_only || sk->bound_addr != daddr || sk->local_port != hnum)
		return -1;
	return score_peer_and_device(sk, saddr, sport, dif, sk->family == AF_INET ? 2 : 1);
}

sock *udp_lookup_secondary(net *ns, be32 saddr, be16 sport, be32 daddr, unsigned int hnum, int dif,
			   udp_slot *hslot2, unsigned int slot2)
{
	sock *result;
	int badness;
begin:
	result = nullptr;
	badness = 0;
	u32 hash = 0;
	int matches = 0;
	hash_list_node *n;
	for (n = __atomic_load_n(&hslot2->head.first, __ATOMIC_ACQUIRE); !udp_is_nulls(n); n = n->next) {
		sock *sk = sk_of_bind_link(n);
		int score = compute_score2(sk, ns, saddr, sport, daddr, hnum, dif);
		if (score > badness) {
			result = sk;
			badness = score;
			if (sk->reuse_port) {
				hash = udp_reuseport_hash(daddr, static_cast<u16>(hnum), saddr, sport);
				matches = 1;
			}
		} else if (score == badness && result && result->reuse_port) {
			matches++;
			if ((static_cast<u64>(hash) * static_cast<u32>(matches)) >> 32 == 0)
				result = sk;
			hash = hash * 1664525 + 1013904223;
		}
	}
	if (udp_nulls_value(n) != slot2)
		goto begin;
	if (result) {
		if (!udp_sock_hold_safe(result))
			return nullptr;
		if (compute_score2(result, ns, saddr, sport, daddr, hnum, dif) < badness) {
			sock_put(result);
			goto begin;
		}
	}
	return result;
}

}  // namespace

sock *__udp4_lib_lookup(net *ns, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif,
			struct udp_table *udptable)
{
	unsigned short hnum = net_to_host16(dport);
	unsigned int slot = hnum & udptable->mask;
	udp_slot *hslot = &udptable->primary[slot];
	sock *result;
	int badness;

	rcu_read_lock();
	if (hslot->count > UDP_SLOT_SHORT) {
		unsigned int hash2 = udp_portaddr_hash_ipv4(daddr, hnum);
		unsigned int slot2 = hash2 & udptable->mask;
		udp_slot *hslot2 = &udptable->secondary[slot2];
		if (hslot->count < hslot2->count)
			goto begin;
		result = udp_lookup_secondary(ns, saddr, sport, daddr, hnum, dif, hslot2, slot2);
		if (!result) {
			hash2 = udp_portaddr_hash_ipv4(INADDR_ANY, hnum);
			slot2 = hash2 & udptable->mask;
			hslot2 = &udptable->secondary[slot2];
			if (hslot->count < hslot2->count)
				goto begin;
			result = udp_lookup_secondary(ns, saddr, sport, INADDR_ANY, hnum, dif, hslot2, slot2);
		}
		rcu_read_unlock();
		return result;
	}
begin:
	result = nullptr;
	badness = 0;
	{
		u32 hash = 0;
		int matches = 0;
		hash_list_node *n;
		for (n = __atomic_load_n(&hslot->head.first, __ATOMIC_ACQUIRE); !udp_is_nulls(n); n = n->next) {
			sock *sk = sk_of_table_link(n);
			int score = compute_score(sk, ns, saddr, hnum, sport, daddr, dport, dif);
			if (score > badness) {
				result = sk;
				badness = score;
				if (sk->reuse_port) {
					hash = udp_reuseport_hash(daddr, hnum, saddr, sport);
					matches = 1;
				}
			} else if (score == badness && result && result->reuse_port) {
				matches++;
				if ((static_cast<u64>(hash) * static_cast<u32>(matches)) >> 32 == 0)
					result = sk;
				hash = hash * 1664525 + 1013904223;
			}
		}
		// The walk ended in another slot: a socket moved under us.
		if (udp_nulls_value(n) != slot)
			goto begin;
	}
	if (result) {
		if (!udp_sock_hold_safe(result)) {
			result = nullptr;
		} else if (compute_score(result, ns, saddr, hnum, sport, daddr, dport, dif) < badness) {
			sock_put(result);
			goto begin;
		}
	}
	rcu_read_unlock();
	return result;
}

sock *udp4_lib_lookup(net *ns, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif)
{
	return __udp4_lib_lookup(ns, saddr, sport, daddr, dport, dif, &udp_table);
}

// ---- Disconnect and close -----------------------------------------------------------------------

int udp_disconnect(sock *sk, int)
{
	inet_sock *inet = inet_sk(sk);
	sk->state = TCP_CLOSE;
	sk->dest_addr = 0;
	sk->dest_port = 0;
	sk->bound_ifindex = 0;
	if (!(sk->user_set & SOCK_BINDADDR_LOCK)) {
		sk->bound_addr = 0;
		inet->send_source_addr = 0;
	}
	if (!(sk->user_set & SOCK_BINDPORT_LOCK)) {
		sk->cur_proto->unhash(sk);
		inet->source_port = 0;
	}
	sk_dst_reset(sk);
	return 0;
}

void udp_close(sock *sk, long) { sk_common_release(sk); }

// ---- Options ------------------------------------------------------------------------------------

int udp_encap_discard(sock *, skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}

void udp_encap_enable() { udp_encap_needed = true; }

int udp_lib_setsockopt(sock *sk, int, int optname, user_ptr<const void> optval, unsigned int optlen,
		       int (*push_pending_frames)(sock *))
{
	udp_socket *up = udp_sk(sk);
	if (optlen < sizeof(int))
		return -EINVAL;
	int val;
	if (copy_from_user(&val, optval, sizeof(val)))
		return -EFAULT;
	// The coverage options belong to UDP-Lite sockets, whichever level
	// names them: a plain UDP socket never takes them.
	bool is_udplite = udp_is_lite(sk);
	switch (optname) {
	case udp_opt_cork:
		if (val) {
			up->cork_option = 1;
		} else {
			up->cork_option = 0;
			lock_sock(sk);
			push_pending_frames(sk);
			release_sock(sk);
		}
		return 0;
	case udp_opt_encap:
		switch (val) {
		case 0:
		case 1:
		case 2:
			up->encap_rcv = udp_encap_discard;
			[[fallthrough]];
		case 3:
			up->encap_type = static_cast<u8>(val);
			udp_encap_enable();
			return 0;
		default:
			return -ENOPROTOOPT;
		}
	case udp_opt_no_check6_tx:
		up->no_check6_bits = static_cast<u8>((up->no_check6_bits & ~1) | (val ? 1 : 0));
		return 0;
	case udp_opt_no_check6_rx:
		up->no_check6_bits = static_cast<u8>((up->no_check6_bits & ~2) | (val ? 2 : 0));
		return 0;
	case udplite_opt_send_cscov:
	case udplite_opt_recv_cscov: {
		if (!is_udplite)
			return -ENOPROTOOPT;
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 65535)
			val = 65535;
		if (optname == udplite_opt_send_cscov) {
			up->send_coverage = static_cast<u16>(val);
			up->lite_flags |= UDPLITE_SEND_CC;
		} else {
			up->recv_coverage = static_cast<u16>(val);
			up->lite_flags |= UDPLITE_RECV_CC;
		}
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

int udp_lib_getsockopt(sock *sk, int, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	udp_socket *up = udp_sk(sk);
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	len = static_cast<unsigned int>(len) < sizeof(int) ? len : static_cast<int>(sizeof(int));
	if (len < 0)
		return -EINVAL;
	int val;
	switch (optname) {
	case udp_opt_cork:
		val = static_cast<int>(up->cork_option);
		break;
	case udp_opt_encap:
		val = up->encap_type;
		break;
	case udp_opt_no_check6_tx:
		val = up->no_check6_bits & 1;
		break;
	case udp_opt_no_check6_rx:
		val = (up->no_check6_bits >> 1) & 1;
		break;
	case udplite_opt_send_cscov:
		val = up->send_coverage;
		break;
	case udplite_opt_recv_cscov:
		val = up->recv_coverage;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, static_cast<size_t>(len)))
		return -EFAULT;
	return 0;
}

int udp_set_option(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	if (level == IPPROTO_UDP || level == level_udplite)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_get_option(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	if (level == IPPROTO_UDP || level == level_udplite)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

// ---- The proto record ---------------------------------------------------------------------------

namespace {

constexpr proto make_udp_prot()
{
	proto p{};
	p.close = udp_close;
	p.connect = ip4_datagram_connect;
	p.disconnect = udp_disconnect;
	p.ioctl = udp_ioctl;
	p.destroy = udp_socket_destroy;
	p.setsockopt = udp_set_option;
	p.getsockopt = udp_get_option;
	p.sendmsg = udp_sendmsg;
	p.recvmsg = udp_receive_msg;
	p.sendpage = udp_send_page;
	p.backlog_rcv = udp_socket_enqueue;
	p.release_cb = ip4_datagram_release_cb;
	p.hash = udp_hash_unsupported;
	p.unhash = udp_lib_unhash;
	p.rehash = udp_ipv4_rehash;
	p.get_port = udp_ipv4_get_port;
	p.clear_sk = sk_prot_clear_portaddr_nulls;
	p.quanta_in_use = &udp_memory_allocated;
	p.sock_count = &udp_sockets_allocated;
	p.pressure_flag = &udp_memory_pressure;
	p.mem_limits = sysctl_udp_mem;  // pages are the accounting quanta
	p.object_size = sizeof(udp_socket);
	p.slab_extra_flags = SLAB_DESTROY_BY_RCU;
	p.hash_tables = &udp_table;
	p.name[0] = 'U';
	p.name[1] = 'D';
	p.name[2] = 'P';
	return p;
}

}  // namespace

proto udp_prot = make_udp_prot();

// ---- /proc/net/udp ------------------------------------------------------------------------------

namespace {

constexpr int UDP_PROC_LINE = 127;

void udp_proc_line(seq_file *f, const char *text)
{
	seq_printf(f, "%-*s\n", UDP_PROC_LINE, text);
}

// Every socket of the file's table, slot by slot.
int udp_seq_show_all(seq_file *f, void *)
{
	auto *afinfo = static_cast<udp_seq_afinfo *>(f->private_data);
	struct udp_table *table = afinfo->table;
	udp4_proc_heading(f);
	for (unsigned int slot = 0; slot <= table->mask; slot++) {
		udp_slot *hslot = &table->primary[slot];
		if (udp_is_nulls(hslot->head.first))
			continue;
		local_bh_disable();
		for (hash_list_node *n = hslot->head.first; !udp_is_nulls(n); n = n->next) {
			sock *sk = sk_of_table_link(n);
			if (sk->family == afinfo->family)
				udp4_format_sock(f, sk, static_cast<int>(slot));
		}
		local_bh_enable();
	}
	return 0;
}

}  // namespace

void udp4_proc_heading(seq_file *f)
{
	udp_proc_line(f, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			 "inode ref pointer drops");
}

void udp4_format_sock(seq_file *f, sock *sk, int slot)
{
	char line[160];
	snprintf(line, sizeof(line), "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
		 slot, sk->bound_addr, sk->local_port, sk->dest_addr, net_to_host16(sk->dest_port), sk->state,
		 sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, from_kuid_munged(sock_i_uid(sk)), 0,
		 sock_i_ino(sk), atomic_read(&sk->ref_count), static_cast<void *>(sk), atomic_read(&sk->drops));
	udp_proc_line(f, line);
}

namespace {

// The file's table comes with its entry (one namespace: the initial one).
int udp_seq_open(inode_cache *inode, filp *file) { return single_open(file, udp_seq_show_all, PDE_DATA(inode)); }

const file_ops udp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = udp_seq_open,
	.release = single_release,
};

udp_seq_afinfo udp4_seq_afinfo = {"udp", AF_INET, &udp_table};

int udp4_proc_net_init(net *ns) { return udp_proc_register(ns, &udp4_seq_afinfo); }
void udp4_proc_net_exit(net *ns) { remove_proc_entry("udp", ns->proc_dir); }

pernet_ops udp4_net_ops = {{}, udp4_proc_net_init, udp4_proc_net_exit, nullptr, nullptr, 0};

}  // namespace

int udp_proc_register(net *ns, udp_seq_afinfo *afinfo)
{
	return proc_create_data(afinfo->name, 0444, ns->proc_dir, &udp_seq_fops, afinfo) ? 0 : -ENOMEM;
}

int udp4_proc_init() { return register_pernet_subsys(&udp4_net_ops); }

// ---- Start-up -----------------------------------------------------------------------------------

int udp_hash_entries_setup(const char *value)
{
	if (!value)
		return 0;
	unsigned long n;
	if (kstrtoul(value, 0, &n))
		return 0;
	if (n && n < UDP_HTABLE_SIZE_MIN)
		n = UDP_HTABLE_SIZE_MIN;
	uhash_entries = n;
	return 1;
}

namespace {

int uhash_entries_option(char *value) { return udp_hash_entries_setup(value); }
boot_setup("uhash_entries=", uhash_entries_option);

}  // namespace

void udp_table_setup(struct udp_table *table, const char *name)
{
	auto *slots = static_cast<udp_slot *>(boot_hash_table_alloc(name, 2 * sizeof(udp_slot), uhash_entries, 21,
								      0, &table->log, &table->mask,
								      UDP_HTABLE_SIZE_MIN, UDP_HTABLE_SIZE_MAX));
	table->primary = slots;
	table->secondary = slots + (table->mask + 1);
	for (unsigned int i = 0; i <= table->mask; i++) {
		nulls_init(&table->primary[i], i);
		nulls_init(&table->secondary[i], i);
	}
}

void udp_boot_init()
{
	udp_table_setup(&udp_table, "UDP");
	unsigned long limit = nr_free_buffer_pages() / 8;
	if (limit < 128)
		limit = 128;
	sysctl_udp_mem[0] = static_cast<long>(limit / 4 * 3);
	sysctl_udp_mem[1] = static_cast<long>(limit);
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	sysctl_udp_rmem_min = SK_MEM_QUANTUM;
	sysctl_udp_wmem_min = SK_MEM_QUANTUM;
}

}  // namespace quarn
