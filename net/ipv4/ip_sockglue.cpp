// IP-level socket options of every inet socket, the control messages a
// sender attaches and a receiver asks for, the error queue's entries made
// from ICMP and local errors with their reading, and the router-alert
// chain that raw sockets join.
//
// Options run in process context under the socket lock (and RTNL first
// for the membership options); the error queue has its own lock.
#include "atomic_rmw.h"
#include "capability.h"
#include "errno.h"
#include "interrupt.h"
#include "net/csum.h"
#include "net/inet_connection_sock.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ipv4_sysctl.h"
#include "net/netdevice.h"
#include "net/raw.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/scm.h"
#include "net_namespace.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"

namespace quarn {

// User structures of the multicast options.
struct ip_mreqn {
	be32 imr_multiaddr;
	be32 imr_address;
	s32 imr_ifindex;
};
// Unlike ip_mreqn this names the interface by address alone, so a caller that knows an index hands
// it to ip_mc_source_change as a separate argument.
struct ip_mreq_source {
	be32 imr_multiaddr;
	be32 imr_interface;
	be32 imr_sourceaddr;
};
// A 16-byte head followed by imsf_numsrc source addresses. The one-element array makes sizeof 20,
// so a filter with n sources takes sizeof - 4 + 4 * n bytes: 16 for none, 28 for three.
struct ip_msfilter {
	be32 imsf_multiaddr;
	be32 imsf_interface;
	u32 imsf_fmode;
	u32 imsf_numsrc;
	be32 imsf_slist[1];
};
struct group_filter;

// Multicast memberships and multicast routing (their own parts).
int ip_mc_join_group(sock *sk, ip_mreqn *imr);
int ip_mc_leave_group(sock *sk, ip_mreqn *imr);
int ip_mc_source_change(int add, int omode, sock *sk, ip_mreq_source *mreqs, int ifindex);
int ip_mc_set_filter(sock *sk, ip_msfilter *msf, int ifindex);
int ip_mc_get_filter(sock *sk, ip_msfilter *msf, user_ptr<void> optval, user_ptr<int> optlen);
int ip_mc_get_group_filter(sock *sk, void *gsf, user_ptr<void> optval, user_ptr<int> optlen);
int ipmr_socket_setopt(sock *sk, int optname, user_ptr<const void> optval, unsigned int optlen);
int ipmr_socket_getopt(sock *sk, int optname, user_ptr<void> optval, user_ptr<int> optlen);
extern int sysctl_igmp_max_msf;

namespace {

constexpr u32 MCAST_EXCLUDE = 0;
constexpr u32 MCAST_INCLUDE = 1;
constexpr int SOCKADDR_STORAGE = 128;
// The protocol-independent requests are handled as raw bytes at fixed offsets: a 4-byte interface
// index, then 128-byte address slots. That gives 132 bytes for a group request, 260 with a source,
// and 140 for a filter's head, whose last 8 bytes are mode and source count.
constexpr int GROUP_REQ_LEN = 4 + SOCKADDR_STORAGE;
constexpr int GROUP_SOURCE_REQ_LEN = 4 + 2 * SOCKADDR_STORAGE;
constexpr int GROUP_FILTER_HEAD = 4 + SOCKADDR_STORAGE + 8;
constexpr int IP_MSFILTER_HEAD = 16;

// The word in a buffer's control block where the packet information lives
// once its options are no longer needed.
struct pktinfo_stash {
	// Zero in both fields means that no packet information was kept for the buffer;
	// ipv4_pktinfo_stash writes them in any case, so a reader never finds leftovers of the control
	// block.
	s32 ifindex;
	be32 spec_dst;
};
pktinfo_stash *pktinfo_of(skbuff *skb) { return reinterpret_cast<pktinfo_stash *>(skb->control_block); }

bool is_stream(const sock *sk) { return sk->type == SOCK_STREAM; }

// The router-alert chain: raw sockets that want datagrams with the option.
struct ip_ra_chain_entry {
	// Stays intact when the entry is unlinked, so a reader standing on the entry can still walk on
	// to the rest of the chain.
	ip_ra_chain_entry *next;
	// Set to null before the entry is unlinked. The chain holds a reference on the socket from
	// joining until ip_ra_entry_free drops it.
	sock *sk;
	// The two members share storage, so the destructor must have been called before saved_sk is
	// written.
	union {
		void (*destructor)(sock *);
		sock *saved_sk;
	};
	rcu_head rcu;
};
ip_ra_chain_entry *ip_ra_chain;

// Runs after the grace period. Dropping the socket reference here and not at unlink time keeps the
// socket alive for a delivery that loaded its pointer just before the entry was cleared.
void ip_ra_entry_free(rcu_head *head)
{
	ip_ra_chain_entry *ra = container_of(head, &ip_ra_chain_entry::rcu);
	sock_put(ra->saved_sk);
	kfree(ra);
}

int set_cmsg_bit(inet_sock *inet, u16 bit, int val)
{
	if (val)
		inet->recv_cmsg_mask |= bit;
	else
		inet->recv_cmsg_mask &= static_cast<u16>(~bit);
	return 0;
}

// Lists the options whose value do_ip_setsockopt fetches up front into val. An option missing here
// would see val as 0 whatever the user passed; those with structures or addresses copy their own
// data inside their case.
bool int_option(int optname)
{
	switch (optname) {
	case IP_TOS:
	case IP_TTL:
	case IP_HDRINCL:
	case ip_opt_router_alert:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case ip_opt_pktinfo:
	case ip_opt_mtu_discover:
	case ip_opt_recverr:
	case ip_opt_recvttl:
	case ip_opt_recvtos:
	case ip_opt_freebind:
	case ip_opt_passsec:
	case ip_opt_transparent:
	case ip_opt_recvorigdstaddr:
	case ip_opt_minttl:
	case ip_opt_nodefrag:
	case ip_opt_checksum:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
	case ip_opt_multicast_all:
	case ip_opt_unicast_if:
		return true;
	default:
		return false;
	}
}

// Covers a contiguous range of option numbers, from the any-source memberships through the
// protocol-independent filter. It decides whether RTNL is taken, so a new membership option
// outside the range would run without it.
bool needs_rtnl(int optname) { return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER; }

// Replaced options are freed through RCU because lock-free senders may still be reading them when
// the pointer is swapped.
void free_opts_rcu(rcu_head *head) { kfree(container_of(head, &ip_options_rcu::rcu)); }

// Reads an ip_mreqn (12 bytes or more) or an ip_mreq (8 to 11, index 0).
int read_mreqn(ip_mreqn *mreq, user_ptr<const void> optval, unsigned int optlen)
{
	*mreq = {};
	// The caller has already refused lengths under 8. The short form fills the two addresses, and
	// the index keeps the 0 set above.
	size_t n = optlen >= sizeof(ip_mreqn) ? sizeof(ip_mreqn) : 8;
	return copy_from_user(mreq, optval, n) ? -EFAULT : 0;
}

// Reads the group (and source) of a protocol-independent request as IPv4.
bool sockaddr_in_of(const u8 *storage, be32 *addr)
{
	// The storage is a 128-byte slot inside a buffer already copied from the user, so the cast
	// reads kernel memory. On a family other than AF_INET, addr is left untouched and each caller
	// picks its own error.
	auto *sin = reinterpret_cast<const sockaddr_in *>(storage);
	if (sin->sin_family != AF_INET)
		return false;
	*addr = sin->sin_addr;
	return true;
}

// Fetches simple integer values before any lock is taken, then runs the chosen case under the
// locks. Cases leave the switch with break and report through err; a return from inside would skip
// the unlocking at the end.
int do_ip_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	int val = 0;
	int err = 0;
	if (int_option(optname)) {
		// A length of 4 or more reads an int, 1 to 3 reads just the first byte, and 0 leaves val
		// at 0. A single byte is zero-extended, so 0xff becomes 255 and cannot express -1. Cases
		// that must tell an absent value from a zero one check optlen themselves.
		if (optlen >= sizeof(int)) {
			if (copy_from_user(&val, optval, sizeof(int)))
				return -EFAULT;
		} else if (optlen >= 1) {
			u8 ucval;
			if (copy_from_user(&ucval, optval, 1))
				return -EFAULT;
			val = ucval;
		}
	}
	(void)level;
	bool rtnl = needs_rtnl(optname);
	if (rtnl)
		rtnl_lock();
	// RTNL comes before the socket lock, and the release at the end runs in the reverse order.
	// Keeping one order everywhere is what prevents a deadlock between two paths that need both.
	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		if (optlen > 40) {
			err = -EINVAL;
			break;
		}
		ip_options_rcu *opt = nullptr;
		// Parsing comes first, so a malformed list leaves the socket's current options and header
		// length as they were.
		err = ip_options_from_user(ns, &opt, optval.cast<const u8>(),
					   static_cast<int>(optlen));
		if (err)
			break;
		ip_options_rcu *old = inet->ip_opts;
		// A connection's segments carry the options in every header:
		// its MSS makes room for the new length.
		if (inet->is_conn_sock) {
			inet_conn_sock *icsk = inet_csk(sk);
			// Takes off the old length and adds the new one, leaving any other share of
			// ext_hdr_len in place. Replacing 8 bytes of options with 12 raises it by 4; removing
			// them lowers it by 8. It must be updated before sync_mss, which derives the MSS.
			icsk->ext_hdr_len = static_cast<u16>(icsk->ext_hdr_len - (old ? old->opt.opt_length : 0) +
							     (opt ? opt->opt.opt_length : 0));
			icsk->sync_mss(sk, icsk->pmtu_cookie);
		}
		// The release store makes the parsed contents visible before the pointer, and the old
		// block is handed to RCU after it can no longer be found through the socket.
		__atomic_store_n(&inet->ip_opts, opt, __ATOMIC_RELEASE);
		if (old)
			call_rcu(&old->rcu, free_opts_rcu);
		break;
	}
	case IP_TOS:
		if (is_stream(sk)) {
			// The two low bits are the ECN field, which on a stream socket belongs to the
			// transport. With a current tos of 0x02, a request for 0xbb becomes 0xb8 | 0x02 =
			// 0xba.
			val &= ~3;
			val |= inet->tos & 3;
		}
		if (inet->tos != val) {
			inet->tos = static_cast<u8>(val);
			// A new TOS also changes the queueing priority, and the cached route is dropped
			// because it was looked up with the old TOS.
			sk->priority = ip_tos2prio[(val & ip_tos_mask) >> 1];
			sk_dst_reset(sk);
		}
		break;
	case IP_TTL:
		// -1 is stored as it is and means the system default, which ip_getsockopt substitutes when
		// the value is read. The signed 16-bit field holds it next to 1 to 255.
		if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
			err = -EINVAL;
		else
			inet->unicast_ttl = static_cast<s16>(val);
		break;
	case IP_HDRINCL:
		if (sk->type != SOCK_RAW)
			err = -ENOPROTOOPT;
		else
			inet->header_included = val ? 1 : 0;
		break;
	case ip_opt_nodefrag:
		if (sk->type != SOCK_RAW)
			err = -ENOPROTOOPT;
		else
			inet->no_defrag = val ? 1 : 0;
		break;
	case ip_opt_router_alert:
		err = ip_router_alert_control(sk, val != 0, nullptr);
		break;
	case IP_RECVOPTS:
		set_cmsg_bit(inet, IP_CMSG_RECVOPTS, val);
		break;
	case IP_RETOPTS:
		set_cmsg_bit(inet, IP_CMSG_RETOPTS, val);
		break;
	case ip_opt_pktinfo:
		set_cmsg_bit(inet, IP_CMSG_PKTINFO, val);
		break;
	case ip_opt_recvttl:
		set_cmsg_bit(inet, IP_CMSG_TTL, val);
		break;
	case ip_opt_recvtos:
		set_cmsg_bit(inet, IP_CMSG_TOS, val);
		break;
	case ip_opt_passsec:
		set_cmsg_bit(inet, IP_CMSG_PASSSEC, val);
		break;
	case ip_opt_recvorigdstaddr:
		set_cmsg_bit(inet, IP_CMSG_ORIGDSTADDR, val);
		break;
	case ip_opt_checksum:
		if (val) {
			// convert_csum is a count and not a flag, so it moves just when the mask bit changes.
			// Setting the option twice adds 1 once, and clearing it when it is already clear takes
			// nothing off.
			if (!(inet->recv_cmsg_mask & IP_CMSG_CHECKSUM)) {
				inet->recv_cmsg_mask |= IP_CMSG_CHECKSUM;
				inet->convert_csum++;
			}
		} else if (inet->recv_cmsg_mask & IP_CMSG_CHECKSUM) {
			inet->recv_cmsg_mask &= static_cast<u16>(~IP_CMSG_CHECKSUM);
			if (inet->convert_csum)
				inet->convert_csum--;
		}
		break;
	case ip_opt_mtu_discover:
		if (val < ip_pmtu_mode_dont || val > ip_pmtu_mode_omit)
			err = -EINVAL;
		else
			inet->pmtu_mode = static_cast<u8>(val);
		break;
	case ip_opt_recverr:
		inet->recv_errors = val ? 1 : 0;
		// Switching the option off also discards the errors already queued.
		if (!val)
			skb_queue_purge(&sk->error_queue);
		break;
	case IP_MULTICAST_TTL:
		if (is_stream(sk) || optlen < 1) {
			err = -EINVAL;
			break;
		}
		// -1 selects the multicast default of 1, which keeps datagrams on the local network. Zero
		// is accepted too, unlike for the unicast TTL.
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			err = -EINVAL;
		else
			inet->mc_ttl = static_cast<u8>(val);
		break;
	case IP_MULTICAST_LOOP:
		if (optlen < 1)
			err = -EINVAL;
		else
			inet->mc_loop = val ? 1 : 0;
		break;
	case ip_opt_unicast_if: {
		if (optlen != sizeof(int)) {
			err = -EINVAL;
			break;
		}
		// The index arrives in network byte order, unlike the index in ip_mreqn. Index 2 is passed
		// as the bytes 00 00 00 02, and ip_getsockopt converts back the same way.
		int ifindex = static_cast<int>(net_to_host32(static_cast<u32>(val)));
		if (ifindex == 0) {
			inet->unicast_ifindex = 0;
			break;
		}
		// The device is looked up just to prove that the index exists. Its reference is dropped at
		// once, since the socket stores the number and not the device.
		net_device *dev = dev_get_by_index(ns, ifindex);
		err = -EADDRNOTAVAIL;
		if (!dev)
			break;
		dev_put(dev);
		err = -EINVAL;
		if (sk->bound_ifindex)
			break;
		inet->unicast_ifindex = ifindex;
		err = 0;
		break;
	}
	case IP_MULTICAST_IF: {
		if (is_stream(sk) || optlen < sizeof(be32)) {
			err = -EINVAL;
			break;
		}
		ip_mreqn mreq = {};
		// Three layouts are told apart by length: 12 bytes or more is an ip_mreqn, 8 to 11 an
		// ip_mreq with the interface address in its second word, and 4 to 7 a bare interface
		// address.
		if (optlen >= sizeof(ip_mreqn)) {
			if (copy_from_user(&mreq, optval, sizeof(mreq)))
				err = -EFAULT;
		} else if (optlen >= 8) {
			if (copy_from_user(&mreq, optval, 8))
				err = -EFAULT;
		} else if (copy_from_user(&mreq.imr_address, optval, sizeof(be32))) {
			err = -EFAULT;
		}
		if (err)
			break;
		if (!mreq.imr_ifindex) {
			// Neither an index nor an address resets the choice, so later multicast goes out by
			// the route again.
			if (mreq.imr_address == INADDR_ANY) {
				inet->mc_ifindex = 0;
				inet->mc_source_addr = 0;
				break;
			}
			net_device *dev = ip_dev_find(ns, mreq.imr_address);
			if (dev) {
				mreq.imr_ifindex = dev->ifindex;
				dev_put(dev);
			}
		} else {
			net_device *dev = dev_get_by_index(ns, mreq.imr_ifindex);
			if (!dev)
				mreq.imr_ifindex = 0;
			else
				dev_put(dev);
		}
		// Both lookups above leave the index at 0 when they find no device, so this one test
		// covers an unknown address and an unknown index.
		err = -EADDRNOTAVAIL;
		if (!mreq.imr_ifindex)
			break;
		err = -EINVAL;
		// A socket bound to a device may name that same device here but no other.
		if (sk->bound_ifindex && mreq.imr_ifindex != sk->bound_ifindex)
			break;
		inet->mc_ifindex = mreq.imr_ifindex;
		inet->mc_source_addr = mreq.imr_address;
		err = 0;
		break;
	}
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP: {
		// Connection-oriented sockets cannot join multicast groups.
		if (inet->is_conn_sock) {
			err = -EPROTO;
			break;
		}
		if (optlen < 8) {
			err = -EINVAL;
			break;
		}
		ip_mreqn mreq;
		err = read_mreqn(&mreq, optval, optlen);
		if (err)
			break;
		err = optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
		break;
	}
	case IP_UNBLOCK_SOURCE:
	case IP_BLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP: {
		if (optlen != sizeof(ip_mreq_source)) {
			err = -EINVAL;
			break;
		}
		ip_mreq_source mreqs;
		if (copy_from_user(&mreqs, optval, sizeof(mreqs))) {
			err = -EFAULT;
			break;
		}
		// The four options reduce to two values. Block is add 1 in exclude mode, unblock add 0 in
		// exclude mode, adding a source membership add 1 in include mode, and dropping one add 0
		// in include mode.
		int add = 0;
		u32 omode = MCAST_EXCLUDE;
		if (optname == IP_BLOCK_SOURCE) {
			add = 1;
		} else if (optname == IP_ADD_SOURCE_MEMBERSHIP) {
			ip_mreqn mreq = {mreqs.imr_multiaddr, mreqs.imr_interface, 0};
			err = ip_mc_join_group(sk, &mreq);
			// -EADDRINUSE means the socket is already in the group, which is normal when a second
			// source is added. It is ignored here, and the source change below sets err anew.
			if (err && err != -EADDRINUSE)
				break;
			omode = MCAST_INCLUDE;
			add = 1;
		} else if (optname == IP_DROP_SOURCE_MEMBERSHIP) {
			omode = MCAST_INCLUDE;
		}
		err = ip_mc_source_change(add, static_cast<int>(omode), sk, &mreqs, 0);
		break;
	}
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		if (optlen < GROUP_REQ_LEN) {
			err = -EINVAL;
			break;
		}
		u8 greq[GROUP_REQ_LEN];
		if (copy_from_user(greq, optval, sizeof(greq))) {
			err = -EFAULT;
			break;
		}
		ip_mreqn mreq = {};
		if (!sockaddr_in_of(greq + 4, &mreq.imr_multiaddr)) {
			err = -EINVAL;
			break;
		}
		// The index sits in the first 4 bytes of the request, ahead of the group address. It is
		// copied with memcpy because the byte buffer has no alignment guarantee.
		memcpy(&mreq.imr_ifindex, greq, 4);
		err = optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
		break;
	}
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE: {
		if (optlen != GROUP_SOURCE_REQ_LEN) {
			err = -EINVAL;
			break;
		}
		u8 greqs[GROUP_SOURCE_REQ_LEN];
		if (copy_from_user(greqs, optval, sizeof(greqs))) {
			err = -EFAULT;
			break;
		}
		ip_mreq_source mreqs = {};
		s32 ifindex;
		memcpy(&ifindex, greqs, 4);
		if (!sockaddr_in_of(greqs + 4, &mreqs.imr_multiaddr) ||
		    !sockaddr_in_of(greqs + 4 + SOCKADDR_STORAGE, &mreqs.imr_sourceaddr)) {
			err = -EADDRNOTAVAIL;
			break;
		}
		int add = 0;
		u32 omode = MCAST_EXCLUDE;
		if (optname == MCAST_BLOCK_SOURCE) {
			add = 1;
		} else if (optname == MCAST_JOIN_SOURCE_GROUP) {
			// The group is joined by interface index with the address left 0, and the same index
			// goes to ip_mc_source_change below.
			ip_mreqn mreq = {mreqs.imr_multiaddr, 0, ifindex};
			err = ip_mc_join_group(sk, &mreq);
			if (err && err != -EADDRINUSE)
				break;
			omode = MCAST_INCLUDE;
			add = 1;
		} else if (optname == MCAST_LEAVE_SOURCE_GROUP) {
			omode = MCAST_INCLUDE;
		}
		err = ip_mc_source_change(add, static_cast<int>(omode), sk, &mreqs, ifindex);
		break;
	}
	case IP_MSFILTER: {
		if (optlen < IP_MSFILTER_HEAD) {
			err = -EINVAL;
			break;
		}
		// The length comes from the user and sizes a kernel allocation, so it is capped before
		// kmalloc.
		if (optlen > static_cast<unsigned int>(sysctl_optmem_max)) {
			err = -ENOBUFS;
			break;
		}
		auto *msf = static_cast<ip_msfilter *>(kmalloc(optlen, GFP_KERNEL));
		if (!msf) {
			err = -ENOBUFS;
			break;
		}
		if (copy_from_user(msf, optval, optlen)) {
			kfree(msf);
			err = -EFAULT;
			break;
		}
		// The first bound keeps the 32-bit size sum below from wrapping. The largest count it lets
		// through, 0x3ffffffb, gives 16 + 0xffffffec = 0xfffffffc, which still fits.
		if (msf->imsf_numsrc >= 0x3ffffffcu || msf->imsf_numsrc > static_cast<u32>(sysctl_igmp_max_msf)) {
			kfree(msf);
			err = -ENOBUFS;
			break;
		}
		// The count is the user's claim; the addresses must really lie within the bytes copied.
		// Three sources need 16 + 12 = 28 bytes.
		if (IP_MSFILTER_HEAD + 4 * msf->imsf_numsrc > optlen) {
			kfree(msf);
			err = -EINVAL;
			break;
		}
		err = ip_mc_set_filter(sk, msf, 0);
		kfree(msf);
		break;
	}
	case MCAST_MSFILTER: {
		if (optlen < GROUP_FILTER_HEAD) {
			err = -EINVAL;
			break;
		}
		if (optlen > static_cast<unsigned int>(sysctl_optmem_max)) {
			err = -ENOBUFS;
			break;
		}
		auto *gsf = static_cast<u8 *>(kmalloc(optlen, GFP_KERNEL));
		if (!gsf) {
			err = -ENOBUFS;
			break;
		}
		if (copy_from_user(gsf, optval, optlen)) {
			kfree(gsf);
			err = -EFAULT;
			break;
		}
		s32 ifindex;
		u32 fmode, numsrc;
		memcpy(&ifindex, gsf, 4);
		memcpy(&fmode, gsf + 4 + SOCKADDR_STORAGE, 4);
		memcpy(&numsrc, gsf + 8 + SOCKADDR_STORAGE, 4);
		if (numsrc >= 0x1ffffffu || numsrc > static_cast<u32>(sysctl_igmp_max_msf)) {
			kfree(gsf);
			err = -ENOBUFS;
			break;
		}
		// Each source takes a full 128-byte slot here, so two sources need 140 + 256 = 396 bytes.
		// The product is computed in 64 bits and cannot wrap.
		if (GROUP_FILTER_HEAD + static_cast<u64>(SOCKADDR_STORAGE) * numsrc > optlen) {
			kfree(gsf);
			err = -EINVAL;
			break;
		}
		// The request is rewritten in the compact IPv4 form, one 4-byte address for each 128-byte
		// slot, so that both filter options end in ip_mc_set_filter. The interface travels as an
		// index beside it.
		size_t msize = sizeof(ip_msfilter) - sizeof(be32) + numsrc * sizeof(be32);
		auto *msf = static_cast<ip_msfilter *>(kmalloc(msize, GFP_KERNEL));
		err = msf ? 0 : -ENOBUFS;
		if (msf && !sockaddr_in_of(gsf + 4, &msf->imsf_multiaddr))
			err = -EADDRNOTAVAIL;
		// The err test stops the loop at the first slot that is not IPv4, and also keeps it from
		// touching msf when the allocation failed.
		for (u32 i = 0; !err && i < numsrc; i++)
			if (!sockaddr_in_of(gsf + GROUP_FILTER_HEAD + SOCKADDR_STORAGE * i, &msf->imsf_slist[i]))
				err = -EADDRNOTAVAIL;
		if (!err) {
			msf->imsf_interface = 0;
			msf->imsf_fmode = fmode;
			msf->imsf_numsrc = numsrc;
			err = ip_mc_set_filter(sk, msf, ifindex);
		}
		// Every outcome after the second allocation comes through here, and kfree accepts the null
		// msf of a failed one.
		kfree(msf);
		kfree(gsf);
		break;
	}
	case ip_opt_multicast_all:
		if (optlen < 1 || (val != 0 && val != 1))
			err = -EINVAL;
		else
			inet->mc_all = static_cast<u8>(val);
		break;
	case ip_opt_freebind:
		if (optlen < 1)
			err = -EINVAL;
		else
			inet->free_bind = val ? 1 : 0;
		break;
	case ip_opt_ipsec_policy:
	case ip_opt_xfrm_policy:
		// These policies are not supported. A caller without CAP_NET_ADMIN is told -EPERM before
		// it can learn that.
		err = ns_capable(ns->owner_userns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
		break;
	case ip_opt_transparent:
		// Either capability is enough to switch the option on; switching it off needs none.
		if (val && !ns_capable(ns->owner_userns, CAP_NET_RAW) && !ns_capable(ns->owner_userns, CAP_NET_ADMIN)) {
			err = -EPERM;
			break;
		}
		if (optlen < 1)
			err = -EINVAL;
		else
			inet->transparent = val ? 1 : 0;
		break;
	case ip_opt_minttl:
		if (optlen < 1 || val < 0 || val > 255)
			err = -EINVAL;
		else
			inet->min_ttl = static_cast<u8>(val);
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	if (rtnl)
		rtnl_unlock();
	return err;
}

}  // namespace

// Multicast routing options are handed over before any lock is taken here, so ipmr_socket_setopt
// starts with neither RTNL nor the socket lock held by this function.
int ip_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	if (optname >= MRT_BASE && optname <= MRT_MAX)
		return ipmr_socket_setopt(sk, optname, optval, optlen);
	return do_ip_setsockopt(sk, level, optname, optval, optlen);
}

// Each case either sets val and breaks to the common integer reply at the end, or writes its own
// reply and returns. A case that returns must release the socket lock itself.
int ip_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	inet_sock *inet = inet_sk(sk);
	if (level != SOL_IP)
		return -EOPNOTSUPP;
	if (optname >= MRT_BASE && optname <= MRT_MAX)
		return ipmr_socket_getopt(sk, optname, optval, optlen);
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	int val;
	lock_sock(sk);
	switch (optname) {
	case IP_OPTIONS: {
		// The options are copied to the stack under the socket lock, so that setsockopt cannot
		// replace them meanwhile and the copies to user space run after the lock is released.
		ip_options_buffer buf;
		ip_options_rcu *opt = inet->ip_opts;
		buf.head.opt.opt_length = 0;
		if (opt)
			memcpy(&buf.head, opt, sizeof(ip_options_rcu) + opt->opt.opt_length);
		release_sock(sk);
		if (buf.head.opt.opt_length == 0)
			return put_user(0, optlen) ? -EFAULT : 0;
		// Turns the stored form back into the one the user supplied. It works on the private copy,
		// so the socket's own options stay in sending form.
		ip_options_unfill(&buf.head.opt);
		len = len < buf.head.opt.opt_length ? len : buf.head.opt.opt_length;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, buf.bytes, static_cast<size_t>(len)))
			return -EFAULT;
		return 0;
	}
	case IP_TOS:
		val = inet->tos;
		break;
	case IP_TTL:
		val = inet->unicast_ttl == -1 ? sysctl_ip_default_ttl : inet->unicast_ttl;
		break;
	case IP_HDRINCL:
		val = inet->header_included;
		break;
	case ip_opt_nodefrag:
		val = inet->no_defrag;
		break;
	case IP_RECVOPTS:
		val = (inet->recv_cmsg_mask & IP_CMSG_RECVOPTS) != 0;
		break;
	case IP_RETOPTS:
		val = (inet->recv_cmsg_mask & IP_CMSG_RETOPTS) != 0;
		break;
	case ip_opt_pktinfo:
		val = (inet->recv_cmsg_mask & IP_CMSG_PKTINFO) != 0;
		break;
	case ip_opt_recvttl:
		val = (inet->recv_cmsg_mask & IP_CMSG_TTL) != 0;
		break;
	case ip_opt_recvtos:
		val = (inet->recv_cmsg_mask & IP_CMSG_TOS) != 0;
		break;
	case ip_opt_recvorigdstaddr:
		val = (inet->recv_cmsg_mask & IP_CMSG_ORIGDSTADDR) != 0;
		break;
	case ip_opt_passsec:
		val = (inet->recv_cmsg_mask & IP_CMSG_PASSSEC) != 0;
		break;
	case ip_opt_checksum:
		val = (inet->recv_cmsg_mask & IP_CMSG_CHECKSUM) != 0;
		break;
	case ip_opt_mtu_discover:
		val = inet->pmtu_mode;
		break;
	case ip_opt_mtu: {
		// The path MTU is known only through a cached route that is still valid. Without one, or
		// with an MTU of 0, the answer is -ENOTCONN.
		dst_cache_entry *dst = sk_dst_check(sk, 0);
		val = 0;
		if (dst) {
			val = static_cast<int>(dst->ops->path_mtu(dst));
			dst_release(dst);
		}
		if (!val) {
			release_sock(sk);
			return -ENOTCONN;
		}
		break;
	}
	case ip_opt_recverr:
		val = inet->recv_errors;
		break;
	case IP_MULTICAST_TTL:
		val = inet->mc_ttl;
		break;
	case IP_MULTICAST_LOOP:
		val = inet->mc_loop;
		break;
	case ip_opt_unicast_if:
		val = static_cast<int>(host_to_net32(static_cast<u32>(inet->unicast_ifindex)));
		break;
	case IP_MULTICAST_IF: {
		be32 addr = inet->mc_source_addr;
		release_sock(sk);
		// The reply is the source address alone, cut to the user's length; an interface chosen by
		// index with no address reads back as 0.0.0.0.
		len = len < 4 ? len : 4;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &addr, static_cast<size_t>(len)))
			return -EFAULT;
		return 0;
	}
	case IP_MSFILTER: {
		if (len < IP_MSFILTER_HEAD) {
			release_sock(sk);
			return -EINVAL;
		}
		ip_msfilter msf;
		// The user's buffer serves both ways: its head names the group and interface to look up,
		// and ip_mc_get_filter then writes the answer to the same address.
		if (copy_from_user(&msf, user_ptr<const void>(optval.addr), IP_MSFILTER_HEAD)) {
			release_sock(sk);
			return -EFAULT;
		}
		int err = ip_mc_get_filter(sk, &msf, optval, optlen);
		release_sock(sk);
		return err;
	}
	case MCAST_MSFILTER: {
		if (len < GROUP_FILTER_HEAD) {
			release_sock(sk);
			return -EINVAL;
		}
		u8 gsf[GROUP_FILTER_HEAD];
		if (copy_from_user(gsf, user_ptr<const void>(optval.addr), sizeof(gsf))) {
			release_sock(sk);
			return -EFAULT;
		}
		int err = ip_mc_get_group_filter(sk, gsf, optval, optlen);
		release_sock(sk);
		return err;
	}
	case ip_opt_multicast_all:
		val = inet->mc_all;
		break;
	case ip_opt_pktoptions: {
		release_sock(sk);
		if (sk->type != SOCK_STREAM)
			return -ENOPROTOOPT;
		kernel_msghdr msg = {};
		// The user's buffer is used directly as the control area, so put_cmsg builds the messages
		// in place from values stored on the socket, with no datagram involved.
		msg.control = reinterpret_cast<void *>(optval.addr);
		msg.control_len = static_cast<size_t>(len);
		msg.flags = 0;
		if (inet->recv_cmsg_mask & IP_CMSG_PKTINFO) {
			in_pktinfo info = {inet->mc_ifindex, sk->bound_addr, sk->bound_addr};
			put_cmsg(&msg, SOL_IP, ip_opt_pktinfo, sizeof(info), &info);
		}
		if (inet->recv_cmsg_mask & IP_CMSG_TTL) {
			int hlim = inet->mc_ttl;
			put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
		}
		if (inet->recv_cmsg_mask & IP_CMSG_TOS) {
			int tos = inet->rcv_tos;
			put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
		}
		// put_cmsg lowers control_len by the space each message takes, so the difference is the
		// number of bytes written, and that is what the user reads back as the length.
		len -= static_cast<int>(msg.control_len);
		return put_user(len, optlen) ? -EFAULT : 0;
	}
	case ip_opt_freebind:
		val = inet->free_bind;
		break;
	case ip_opt_transparent:
		val = inet->transparent;
		break;
	case ip_opt_minttl:
		val = inet->min_ttl;
		break;
	default:
		release_sock(sk);
		return -ENOPROTOOPT;
	}
	release_sock(sk);
	// A buffer shorter than an int gets one byte if the value fits in it: a TTL of 64 with length
	// 1 or 2 returns the byte 64 and length 1. Otherwise up to 4 bytes of the int are copied, so a
	// larger value in a short buffer is cut. Length 0 copies nothing.
	if (len < static_cast<int>(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
		u8 ucval = static_cast<u8>(val);
		len = 1;
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &ucval, 1))
			return -EFAULT;
	} else {
		len = len < static_cast<int>(sizeof(int)) ? len : static_cast<int>(sizeof(int));
		if (put_user(len, optlen))
			return -EFAULT;
		if (copy_to_user(optval, &val, static_cast<size_t>(len)))
			return -EFAULT;
	}
	return 0;
}

// ---- Send control messages ----------------------------------------------------------------------

namespace {

// Walks the sender's control messages and fills ipc from those at SOL_IP level; other levels are
// stepped over, while an unknown IP type is refused. Fields set before an error stay set, and the
// wrapper below deals with the options among them.
int cmsg_parse(net *ns, kernel_msghdr *msg, ipv4_send_params *ipc)
{
	auto *base = static_cast<u8 *>(msg->control);
	size_t total = msg->control_len;
	size_t off = 0;
	while (off + sizeof(cmsghdr) <= total) {
		auto *cmsg = reinterpret_cast<cmsghdr *>(base + off);
		// The lower bound guarantees that each round moves forward, and the upper one keeps the
		// data inside the buffer. The comparison is against the bytes left, so a huge cmsg_len
		// cannot overflow a sum.
		if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off)
			return -EINVAL;
		const u8 *data = base + off + sizeof(cmsghdr);
		int dlen = static_cast<int>(cmsg->cmsg_len - sizeof(cmsghdr));
		if (cmsg->cmsg_level == SOL_IP) {
			switch (cmsg->cmsg_type) {
			case IP_RETOPTS: {
				// 40 bytes is the most an IPv4 header can carry: 60 bytes at its longest less the
				// fixed 20. Longer data is cut and not refused.
				int olen = dlen < 40 ? dlen : 40;
				int err = ip_options_from_kernel(ns, &ipc->options, data, olen);
				if (err)
					return err;
				break;
			}
			case ip_opt_pktinfo: {
				if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
					return -EINVAL;
				in_pktinfo info;
				memcpy(&info, data, sizeof(info));
				// The sender's choice of interface and source address. The third field of the
				// structure, the destination, is ignored on sending.
				ipc->out_ifindex = info.ipi_ifindex;
				ipc->address = info.ipi_spec_dst;
				break;
			}
			case IP_TTL: {
				if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
					return -EINVAL;
				int val;
				memcpy(&val, data, sizeof(val));
				if (val < 1 || val > 255)
					return -EINVAL;
				ipc->ttl = static_cast<u8>(val);
				break;
			}
			case IP_TOS: {
				if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
					return -EINVAL;
				int val;
				memcpy(&val, data, sizeof(val));
				if (val < 0 || val > 255)
					return -EINVAL;
				ipc->tos = static_cast<s16>(val);
				ipc->priority = static_cast<s8>(ip_tos2prio[(val & ip_tos_mask) >> 1]);
				break;
			}
			default:
				return -EINVAL;
			}
		}
		// Messages start on aligned offsets, so the padding after an odd-sized one is skipped. For
		// the last message this may step past the end, which simply ends the loop.
		off += CMSG_ALIGN(cmsg->cmsg_len);
	}
	return 0;
}

}  // namespace

// A refused message list leaves no options behind: the caller only frees
// those of a send that goes ahead.
int ipv4_cmsg_parse(net *ns, kernel_msghdr *msg, ipv4_send_params *ipc)
{
	int err = cmsg_parse(ns, msg, ipc);
	if (err) {
		kfree(ipc->options);
		ipc->options = nullptr;
	}
	return err;
}

// ---- Receive control messages -------------------------------------------------------------------

void ipv4_pktinfo_stash(const sock *sk, skbuff *skb)
{
	pktinfo_stash *pkt = pktinfo_of(skb);
	bool prepare = (inet_sk(sk)->recv_cmsg_mask & IP_CMSG_PKTINFO) != 0;
	// The answers come from the route, which is dropped at the end of this function, so they must
	// be worked out now and not when the user reads the datagram.
	if (prepare && skb_dst(skb)) {
		const ipv4_route *rt = skb_route(skb);
		// The route's input interface is preferred; when the route has none, the one recorded in
		// the buffer is used.
		pkt->ifindex = rt->input_ifindex ? rt->input_ifindex : skb->input_ifindex;
		pkt->spec_dst = fib_reply_source_address(skb);
	} else {
		pkt->ifindex = 0;
		pkt->spec_dst = 0;
	}
	// The route is released even when no information was wanted, so a datagram waiting in a
	// receive queue does not pin it.
	skb_dst_drop(skb);
}

// Emits the messages that the owning socket asked for, in a fixed order. Each bit is cleared once
// handled, and the function returns as soon as none is left. The buffer must have its owner set,
// and ipv4_pktinfo_stash or the error reader must have filled the packet information.
void ip_cmsg_recv_offset(kernel_msghdr *msg, skbuff *skb, int offset)
{
	inet_sock *inet = inet_sk(skb->owner_sock);
	unsigned int flags = inet->recv_cmsg_mask;
	const ipv4_header *iph = ip_hdr(skb);
	if (flags & IP_CMSG_PKTINFO) {
		in_pktinfo info = {pktinfo_of(skb)->ifindex, pktinfo_of(skb)->spec_dst, iph->daddr};
		put_cmsg(msg, SOL_IP, ip_opt_pktinfo, sizeof(info), &info);
	}
	flags &= ~IP_CMSG_PKTINFO;
	if (!flags)
		return;
	if (flags & IP_CMSG_TTL) {
		int ttl = iph->ttl;
		put_cmsg(msg, SOL_IP, IP_TTL, sizeof(ttl), &ttl);
	}
	flags &= ~IP_CMSG_TTL;
	if (!flags)
		return;
	// The TOS goes out as a single byte, while the TTL above is widened to an int; readers depend
	// on these sizes.
	if (flags & IP_CMSG_TOS)
		put_cmsg(msg, SOL_IP, IP_TOS, 1, &iph->tos);
	flags &= ~IP_CMSG_TOS;
	if (!flags)
		return;
	const ip_options *opt = &ipv4_cb(skb)->options;
	if ((flags & IP_CMSG_RECVOPTS) && opt->opt_length)
		put_cmsg(msg, SOL_IP, IP_RECVOPTS, opt->opt_length, iph + 1);
	flags &= ~IP_CMSG_RECVOPTS;
	if (!flags)
		return;
	if ((flags & IP_CMSG_RETOPTS) && opt->opt_length) {
		ip_options_buffer buf;
		// The received options are turned into ones usable for a reply, such as a reversed source
		// route. If that fails, the user sees MSG_CTRUNC in place of the message.
		if (ip_options_build_echo_reply(&buf.head.opt, skb, opt)) {
			msg->flags |= MSG_CTRUNC;
		} else {
			ip_options_unfill(&buf.head.opt);
			put_cmsg(msg, SOL_IP, IP_RETOPTS, buf.head.opt.opt_length, buf.bytes);
		}
	}
	flags &= ~(IP_CMSG_RETOPTS | IP_CMSG_PASSSEC);  // no security labels on this system
	if (!flags)
		return;
	if (flags & IP_CMSG_ORIGDSTADDR) {
		const u8 *th = skb_transport_header(skb);
		// The destination port is at bytes 2 and 3 of the transport header. The test makes sure
		// the first 4 bytes lie in the linear data; a shorter datagram yields no message.
		if (th + 4 <= skb->tail) {
			sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			memcpy(&sin.sin_port, th + 2, 2);
			sin.sin_addr = iph->daddr;
			put_cmsg(msg, SOL_IP, ip_opt_origdstaddr, sizeof(sin), &sin);
		}
	}
	flags &= ~IP_CMSG_ORIGDSTADDR;
	if (!flags)
		return;
	if ((flags & IP_CMSG_CHECKSUM) && skb->checksum_state == CHECKSUM_COMPLETE) {
		u32 csum = skb->csum;
		// The stored sum still covers the first offset bytes at skb->data, so their share is
		// subtracted before the user sees it.
		if (offset)
			csum = csum_sub(csum, csum_partial(skb->data, offset, 0));
		put_cmsg(msg, SOL_IP, ip_opt_checksum, sizeof(csum), &csum);
	}
}

// ---- The error queue ----------------------------------------------------------------------------

void ipv4_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload)
{
	// The clone has its own control block for the error record and its own data pointer to move,
	// while it shares the packet bytes. That is why payload, a pointer into the original, is valid
	// for the clone too.
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return;
	sock_exterr_skb *serr = SKB_EXT_ERR(clone);
	serr->ee.ee_errno = static_cast<u32>(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	// Type and code are the first two bytes of the ICMP message. The pointer must be taken before
	// the transport header is reset to the payload below.
	const u8 *icmph = skb_transport_header(clone);
	serr->ee.ee_type = icmph[0];
	serr->ee.ee_code = icmph[1];
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// The quoted header's destination: 8 bytes of ICMP header, then 16 into it.
	serr->addr_offset = static_cast<u16>(icmph + 8 + 16 - skb_network_header(clone));
	serr->port = port;
	// Moves the start of data to the quoted payload, which is what the reader receives as the
	// message body. The headers before it stay in the buffer and are still reached through the
	// network header. A payload before the data or a failed pull ends in freeing the clone.
	if (payload >= clone->data && skb_pull(clone, static_cast<unsigned int>(payload - clone->data))) {
		skb_reset_transport_header(clone);
		// A zero result hands the clone to the queue; otherwise it is still ours and is freed
		// below.
		if (!sock_queue_err_skb(sk, clone))
			return;
	}
	kfree_skb(clone);
}

void ipv4_queue_local_error(sock *sk, int err, be32 daddr, be16 port, u32 info)
{
	// Nothing is built unless the socket enabled the option. ipv4_queue_icmp_error has no such
	// test, so its callers decide.
	if (!inet_sk(sk)->recv_errors)
		return;
	skbuff *skb = alloc_skb(sizeof(ipv4_header), GFP_ATOMIC);
	if (!skb)
		return;
	skb_put(skb, sizeof(ipv4_header));
	skb_reset_network_header(skb);
	auto *iph = ip_hdr(skb);
	// The header exists to carry this one address. The rest of it is not filled in, so the reader
	// must not use other fields, such as the source, for a local error.
	iph->daddr = daddr;
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	serr->ee.ee_errno = static_cast<u32>(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_type = 0;
	serr->ee.ee_code = 0;
	serr->ee.ee_pad = 0;
	serr->ee.ee_info = info;
	serr->ee.ee_data = 0;
	// The destination is 16 bytes into the header, so the offset is 16, and the reader finds the
	// address the same way as for an ICMP error.
	serr->addr_offset = static_cast<u16>(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
	serr->port = port;
	// Pulling everything leaves a length of 0, so the reader gets no payload, yet the header bytes
	// remain in the buffer for the address lookup.
	__skb_pull(skb, static_cast<unsigned int>(skb->tail - skb->data));
	skb_reset_transport_header(skb);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

// Returns one queued error: the payload into the user's buffer, the original destination as the
// message name, and the error record as a control message. An empty queue gives -EAGAIN at once.
// The entry is already off the queue, so a failed copy loses it.
int ipv4_recv_error_queue(sock *sk, kernel_msghdr *msg, int len, int *addr_len)
{
	skbuff *skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	int copied = static_cast<int>(skb->len);
	if (copied > len) {
		msg->flags |= MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iter(skb, 0, &msg->iter, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	sock_recv_timestamp(msg, sk, skb);
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	auto *sin = static_cast<sockaddr_in *>(msg->name);
	// The name is the address the failed datagram was sent to, not the host that reported the
	// failure. For origins other than ICMP and local it is filled in only if a port was recorded.
	if (sin && (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP || serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL ||
		    serr->port)) {
		sin->sin_family = AF_INET;
		memcpy(&sin->sin_addr, skb_network_header(skb) + serr->addr_offset, 4);
		sin->sin_port = serr->port;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
		*addr_len = sizeof(*sin);
	}
	struct {
		sock_extended_err ee;
		sockaddr_in offender;
	} errhdr;
	memcpy(&errhdr.ee, &serr->ee, sizeof(sock_extended_err));
	// The offender is cleared in full because the whole structure is copied to the user, including
	// when there is no offender to name.
	memset(&errhdr.offender, 0, sizeof(errhdr.offender));
	bool with_offender = serr->ee.ee_origin == SO_EE_ORIGIN_ICMP;
	// Entries of other origins get an offender if the socket's flag asks for it and the device is
	// still known. The packet information is then written here, since nothing else on this path
	// supplies it.
	if (!with_offender && serr->ee.ee_origin != SO_EE_ORIGIN_LOCAL && (sk->ts_flags & 0x400) && skb->dev) {
		with_offender = true;
		pktinfo_of(skb)->ifindex = skb->dev->ifindex;
		pktinfo_of(skb)->spec_dst = ip_hdr(skb)->saddr;
	}
	if (with_offender) {
		errhdr.offender.sin_family = AF_INET;
		// For an ICMP error this is the source of the outer header: the router or host that sent
		// the report.
		errhdr.offender.sin_addr = ip_hdr(skb)->saddr;
		if (inet_sk(sk)->recv_cmsg_mask) {
			skb->owner_sock = sk;  // the reader's settings choose the messages
			ip_cmsg_recv_offset(msg, skb, 0);
		}
	}
	put_cmsg(msg, SOL_IP, ip_opt_recverr, sizeof(errhdr), &errhdr);
	msg->flags |= MSG_ERRQUEUE;
	kfree_skb(skb);
	return copied;
}

// ---- Router alert -------------------------------------------------------------------------------

int ip_router_alert_control(sock *sk, bool on, void (*destructor)(sock *))
{
	// For raw sockets local_port holds the IP protocol number, which delivery compares with the
	// datagram's. IPPROTO_RAW sockets are refused.
	if (sk->type != SOCK_RAW || sk->local_port == IPPROTO_RAW)
		return -EINVAL;
	// Allocated before bottom halves are disabled, since GFP_KERNEL may sleep. A failure is not
	// acted on until the chain has been searched.
	ip_ra_chain_entry *new_ra = on ? static_cast<ip_ra_chain_entry *>(kmalloc(sizeof(ip_ra_chain_entry), GFP_KERNEL))
				       : nullptr;
	local_bh_disable();
	ip_ra_chain_entry **rap;
	// rap points at the link that leads to the current entry, so unlinking needs no special case
	// for the head. When the loop runs out, it points at the final null link, where a new entry is
	// attached.
	for (rap = &ip_ra_chain; *rap; rap = &(*rap)->next) {
		ip_ra_chain_entry *ra = *rap;
		if (ra->sk != sk)
			continue;
		// A socket can be on the chain once. The unused allocation is freed, which is harmless if
		// it was null.
		if (on) {
			local_bh_enable();
			kfree(new_ra);
			return -EADDRINUSE;
		}
		// Lock-free readers skip an entry without a socket.
		__atomic_store_n(&ra->sk, nullptr, __ATOMIC_RELEASE);
		__atomic_store_n(rap, ra->next, __ATOMIC_RELEASE);
		local_bh_enable();
		// Called after bottom halves are enabled again and while the chain's reference still keeps
		// the socket alive.
		if (ra->destructor)
			ra->destructor(sk);
		ra->saved_sk = sk;
		call_rcu(&ra->rcu, ip_ra_entry_free);
		return 0;
	}
	// Reached with no entry for the socket, either because the allocation failed or because there
	// was nothing to remove; both report -ENOBUFS.
	if (!new_ra) {
		local_bh_enable();
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	new_ra->next = nullptr;
	// The entry is completely filled in before this release store, which pairs with the acquire
	// loads in ip_router_alert_deliver. The reader sees either the old end of the chain or a
	// finished entry.
	__atomic_store_n(rap, new_ra, __ATOMIC_RELEASE);
	sock_hold(sk);
	local_bh_enable();
	return 0;
}

// Datagrams with the router-alert option for the raw sockets on the chain
// that match their protocol and device: a clone for each but the last
// match, which takes the datagram. Runs in the receive softirq, reading
// the chain without locks.
int ip_router_alert_deliver(skbuff *skb)
{
	u8 protocol = ip_hdr(skb)->protocol;
	net_device *dev = skb->dev;
	sock *last = nullptr;
	for (ip_ra_chain_entry *ra = __atomic_load_n(&ip_ra_chain, __ATOMIC_ACQUIRE); ra;
	     ra = __atomic_load_n(&ra->next, __ATOMIC_ACQUIRE)) {
		// Loaded once, because a removal may clear the field at any moment; the checks and the
		// delivery must use the same pointer.
		sock *sk = __atomic_load_n(&ra->sk, __ATOMIC_ACQUIRE);
		if (!sk || sk->local_port != protocol || (sk->bound_ifindex && sk->bound_ifindex != dev->ifindex) ||
		    !net_eq(sock_net(sk), dev_net(dev)))
			continue;
		// Reassembly waits for the first match, so fragments nobody here wants are left alone, and
		// it is done once for all matches. A nonzero result means the buffer has been taken over
		// and must not be touched again.
		if (!last && ipv4_is_fragment(ip_hdr(skb))) {
			if (ip_defrag(dev_net(dev), skb, ip_defrag_call_ra_chain))
				return 1;  // queued until the datagram is whole
		}
		if (last) {
			// Delivery lags one match behind, since the final receiver is known only when the
			// chain ends. With matches A, B and C, A and B get clones and C gets the original. A
			// failed clone costs that one socket its copy, and the walk goes on.
			if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
				raw_sock_receive(last, clone);
		}
		last = sk;
	}
	// 0 leaves the datagram with the caller for normal handling; 1 means it was consumed here or
	// by reassembly.
	if (!last)
		return 0;
	raw_sock_receive(last, skb);
	return 1;
}

}  // namespace quarn
