// Multicast memberships of IPv4 sockets (the source filter API of RFC
// 3678): each socket's list of joined (group, interface) pairs with their
// source lists, turned into the interface filters of the devices, the
// filter read-back, and the delivery check of the datagram receive paths.
//
// Changes run under RTNL; receive reads the lists under RCU, and replaced
// lists and left memberships are freed after a grace period.
#include "err.h"
#include "errno.h"
#include "net/igmp.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"

// A change here resolves the interface, finds the membership by group and interface index, reports
// added or removed sources to the device's group code and updates the socket's own list.
// ip_mc_resolve_device writes the index it finds back into the request, and the lookups that
// follow depend on it. Memory is charged to the socket on allocation and uncharged by hand on
// release, ahead of the RCU free. Receive walks the same records without locks, so a new
// membership or an appended source is filled in before a release store makes it visible.
#define QUARN_NET_FILE "net/ipv4/mc_socket.cpp"

namespace quarn {

namespace {

constexpr unsigned int SOURCE_BLOCK = 10;  // source lists grow by this many slots

// Sizes come from the capacity, not the count, because charge and uncharge must agree while the
// count changes. A list with 10 slots costs the header plus 40 bytes even when it holds one
// source.
int list_size(u32 capacity) { return static_cast<int>(sizeof(ipv4_mc_source_list) + 4 * capacity); }

// The grace-period frees cannot reach the socket to uncharge, so the
// charge goes back when the record leaves the list.
void membership_free_rcu(rcu_head *head) { kfree(container_of(head, &ipv4_mc_membership::rcu)); }
void source_list_free_rcu(rcu_head *head) { kfree(container_of(head, &ipv4_mc_source_list::rcu)); }

void source_list_release(sock *sk, ipv4_mc_source_list *psl)
{
	atomic_sub(list_size(psl->capacity), &sk->opt_charged);
	call_rcu(&psl->rcu, source_list_free_rcu);
}

ipv4_mc_source_list *source_list_alloc(sock *sk, u32 capacity)
{
	auto *psl = static_cast<ipv4_mc_source_list *>(sock_kmalloc(sk, list_size(capacity), GFP_KERNEL));
	if (!psl)
		return nullptr;
	psl->capacity = capacity;
	psl->count = 0;
	// sock_kmalloc charged it; the grace-period free uncharges by hand.
	return psl;
}

void membership_release(sock *sk, ipv4_mc_membership *iml)
{
	atomic_sub(static_cast<int>(sizeof(*iml)), &sk->opt_charged);
	call_rcu(&iml->rcu, membership_free_rcu);
}

ipv4_mc_membership *find_membership(sock *sk, be32 group, int ifindex)
{
	for (ipv4_mc_membership *iml = inet_sk(sk)->mc_memberships; iml; iml = iml->next)
		if (iml->multi.imr_multiaddr == group && iml->multi.imr_ifindex == ifindex)
			return iml;
	return nullptr;
}

void unlink_membership(sock *sk, ipv4_mc_membership *iml)
{
	for (ipv4_mc_membership **link = &inet_sk(sk)->mc_memberships; *link; link = &(*link)->next) {
		if (*link == iml) {
			// The record's own next pointer stays as it is, so a reader standing on it can still
			// walk on to the rest of the list.
			__atomic_store_n(link, iml->next, __ATOMIC_RELEASE);
			return;
		}
	}
}

int membership_drop_sources(sock *sk, ipv4_mc_membership *iml, in_device *idev)
{
	ipv4_mc_source_list *psl = iml->sflist;
	if (!psl)
		return ip_mc_sources_del(idev, iml->multi.imr_multiaddr, static_cast<int>(iml->sfmode), 0, nullptr, 0);
	// The device reads the addresses while the list is still attached. The list is then dropped
	// even if this call fails, and the error is just passed on.
	int err = ip_mc_sources_del(idev, iml->multi.imr_multiaddr, static_cast<int>(iml->sfmode),
				    static_cast<int>(psl->count), psl->addr, 0);
	__atomic_store_n(&iml->sflist, static_cast<ipv4_mc_source_list *>(nullptr), __ATOMIC_RELEASE);
	source_list_release(sk, psl);
	return err;
}

}  // namespace

in_device *ip_mc_resolve_device(net *ns, ip_mreqn *imr)
{
	// A given index wins over an address, and an address over the route to the group. The last two
	// store the index they find in the request, so that later comparisons with imr_ifindex work.
	if (imr->imr_ifindex)
		return inetdev_by_index(ns, imr->imr_ifindex);
	net_device *dev = nullptr;
	if (imr->imr_address) {
		dev = __ip_dev_find(ns, imr->imr_address, false);
		if (!dev)
			return nullptr;
	} else {
		ipv4_flow_key key = {};
		key.dst = imr->imr_multiaddr;
		ipv4_route *rt = ip_route_output_key(ns, &key);
		if (IS_ERR(rt))
			return nullptr;
		dev = rt->head.dev;
		dst_release(&rt->head);
	}
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

int ip_mc_join_group(sock *sk, ip_mreqn *imr)
{
	ASSERT_RTNL();
	if (!ipv4_is_multicast(imr->imr_multiaddr))
		return -EINVAL;
	in_device *idev = ip_mc_resolve_device(sock_net(sk), imr);
	if (!idev)
		return -ENODEV;
	int count = 0;
	for (ipv4_mc_membership *i = inet_sk(sk)->mc_memberships; i; i = i->next) {
		if (i->multi.imr_multiaddr == imr->imr_multiaddr && i->multi.imr_ifindex == imr->imr_ifindex)
			return -EADDRINUSE;
		count++;
	}
	// The loop has counted the existing memberships, so the limit is inclusive: with a limit of
	// 20, the twentieth join succeeds and the next gets -ENOBUFS.
	if (count >= sysctl_igmp_max_memberships)
		return -ENOBUFS;
	auto *iml = static_cast<ipv4_mc_membership *>(sock_kmalloc(sk, sizeof(ipv4_mc_membership), GFP_KERNEL));
	if (!iml)
		return -ENOBUFS;
	memset(iml, 0, sizeof(*iml));
	iml->multi = *imr;
	// EXCLUDE with no source list lets every source through, which is what a plain join asks for.
	iml->sfmode = MCAST_EXCLUDE;
	iml->next = inet_sk(sk)->mc_memberships;
	// The record is complete, next pointer included, before this store puts it at the head,
	// because receive may walk the list at that moment.
	__atomic_store_n(&inet_sk(sk)->mc_memberships, iml, __ATOMIC_RELEASE);
	ip_mc_inc_group(idev, imr->imr_multiaddr);
	return 0;
}

int ip_mc_leave_group(sock *sk, ip_mreqn *imr)
{
	ASSERT_RTNL();
	in_device *idev = ip_mc_resolve_device(sock_net(sk), imr);
	if (!idev)
		return -ENODEV;
	ipv4_mc_membership *iml = inet_sk(sk)->mc_memberships;
	for (; iml; iml = iml->next) {
		if (iml->multi.imr_multiaddr != imr->imr_multiaddr)
			continue;
		if (imr->imr_ifindex) {
			if (iml->multi.imr_ifindex != imr->imr_ifindex)
				continue;
		} else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
			continue;
		}
		break;
	}
	if (!iml)
		return -EADDRNOTAVAIL;
	// The source filter goes first, while the membership still holds its mode and list. The
	// device's group count follows, and the record is released last because the steps before it
	// still use it.
	membership_drop_sources(sk, iml, idev);
	unlink_membership(sk, iml);
	ip_mc_dec_group(idev, imr->imr_multiaddr);
	membership_release(sk, iml);
	return 0;
}

int ip_mc_source_change(int add, int omode, sock *sk, ip_mreq_source *mreqs, int ifindex)
{
	ASSERT_RTNL();
	if (!ipv4_is_multicast(mreqs->imr_multiaddr))
		return -EINVAL;
	ip_mreqn imr = {mreqs->imr_multiaddr, mreqs->imr_interface, ifindex};
	in_device *idev = ip_mc_resolve_device(sock_net(sk), &imr);
	if (!idev)
		return -ENODEV;
	ipv4_mc_membership *pmc = find_membership(sk, imr.imr_multiaddr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	ipv4_mc_source_list *psl = pmc->sflist;
	// A membership with a source list has its mode fixed by that list; a request in the other mode
	// gets -EINVAL. The mode may change only when no list is attached.
	if (psl) {
		if (static_cast<int>(pmc->sfmode) != omode)
			return -EINVAL;
	} else if (static_cast<int>(pmc->sfmode) != omode) {
		// An empty filter changes mode; this stays even if what follows fails.
		ip_mc_sources_add(idev, imr.imr_multiaddr, omode, 0, nullptr, 0);
		// The new mode was added before the old one is removed, so the device has a filter from
		// this socket throughout the switch.
		ip_mc_sources_del(idev, imr.imr_multiaddr, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
		pmc->sfmode = static_cast<u32>(omode);
	}
	be32 source = mreqs->imr_sourceaddr;
	u32 i = 0;
	if (psl)
		while (i < psl->count && psl->addr[i] != source)
			i++;
	if (!add) {
		if (!psl || i == psl->count)
			return -EADDRNOTAVAIL;
		// INCLUDE without sources would accept nothing, so removing the last included source
		// leaves the group. In EXCLUDE mode the count may drop to 0 and the membership stays.
		if (psl->count == 1 && omode == MCAST_INCLUDE)
			return ip_mc_leave_group(sk, &imr);
		ip_mc_sources_del(idev, imr.imr_multiaddr, omode, 1, &source, 1);
		for (u32 j = i + 1; j < psl->count; j++)
			psl->addr[j - 1] = psl->addr[j];
		psl->count--;
		return 0;
	}
	// The limit is tested before the search for duplicates, so adding a source that is already
	// listed to a list at the limit gives -ENOBUFS, not -EADDRNOTAVAIL.
	if (psl && psl->count >= static_cast<u32>(sysctl_igmp_max_msf))
		return -ENOBUFS;
	if (!psl || psl->count == psl->capacity) {
		// The array cannot grow in place, so a full list is copied into a larger one: the first
		// has 10 slots, and the eleventh source brings 20.
		u32 capacity = psl ? psl->capacity + SOURCE_BLOCK : SOURCE_BLOCK;
		ipv4_mc_source_list *newpsl = source_list_alloc(sk, capacity);
		if (!newpsl)
			return -ENOBUFS;
		if (psl) {
			newpsl->count = psl->count;
			memcpy(newpsl->addr, psl->addr, 4 * psl->count);
			source_list_release(sk, psl);
		}
		__atomic_store_n(&pmc->sflist, newpsl, __ATOMIC_RELEASE);
		psl = newpsl;
		i = psl->count;
	}
	for (u32 j = 0; j < psl->count; j++)
		if (psl->addr[j] == source)
			return -EADDRNOTAVAIL;
	psl->addr[psl->count] = source;
	// The address is written before the count that covers it. The release store pairs with the
	// acquire load in ip_mc_socket_accepts, so a reader that sees the new count also sees the
	// address.
	__atomic_store_n(&psl->count, psl->count + 1, __ATOMIC_RELEASE);
	ip_mc_sources_add(idev, imr.imr_multiaddr, omode, 1, &source, 1);
	return 0;
}

int ip_mc_set_filter(sock *sk, ip_msfilter *msf, int ifindex)
{
	ASSERT_RTNL();
	if (!ipv4_is_multicast(msf->imsf_multiaddr))
		return -EINVAL;
	if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	ip_mreqn imr = {msf->imsf_multiaddr, msf->imsf_interface, ifindex};
	in_device *idev = ip_mc_resolve_device(sock_net(sk), &imr);
	if (!idev)
		return -ENODEV;
	// Accepting only sources from an empty set means receiving nothing, so this request is carried
	// out as a leave.
	if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
		return ip_mc_leave_group(sk, &imr);
	ipv4_mc_membership *pmc = find_membership(sk, imr.imr_multiaddr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	int mode = static_cast<int>(msf->imsf_fmode);
	ipv4_mc_source_list *newpsl = nullptr;
	if (msf->imsf_numsrc) {
		// The capacity is exactly the number given, so a later single-source add has to grow the
		// list.
		newpsl = source_list_alloc(sk, msf->imsf_numsrc);
		if (!newpsl)
			return -ENOBUFS;
		newpsl->count = msf->imsf_numsrc;
		memcpy(newpsl->addr, msf->imsf_slist, 4 * msf->imsf_numsrc);
		// The new sources are added to the device before the old ones are removed. If this fails,
		// the old filter is still in force and only the new list has to go.
		int err = ip_mc_sources_add(idev, imr.imr_multiaddr, mode, static_cast<int>(newpsl->count),
					    newpsl->addr, 0);
		if (err) {
			// No reader has seen this list, so it is freed at once without a grace period, and
			// sock_kfree_s returns the charge.
			sock_kfree_s(sk, newpsl, list_size(newpsl->capacity));
			return err;
		}
	} else {
		ip_mc_sources_add(idev, imr.imr_multiaddr, mode, 0, nullptr, 0);
	}
	ipv4_mc_source_list *psl = pmc->sflist;
	if (psl) {
		ip_mc_sources_del(idev, imr.imr_multiaddr, static_cast<int>(pmc->sfmode), static_cast<int>(psl->count),
				  psl->addr, 0);
		source_list_release(sk, psl);
	} else {
		ip_mc_sources_del(idev, imr.imr_multiaddr, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
	}
	__atomic_store_n(&pmc->sflist, newpsl, __ATOMIC_RELEASE);
	pmc->sfmode = static_cast<u32>(mode);
	return 0;
}

int ip_mc_get_filter(sock *sk, ip_msfilter *msf, user_ptr<void> optval, user_ptr<int> optlen)
{
	if (!ipv4_is_multicast(msf->imsf_multiaddr))
		return -EINVAL;
	rtnl_lock();
	ip_mreqn imr = {msf->imsf_multiaddr, msf->imsf_interface, 0};
	in_device *idev = ip_mc_resolve_device(sock_net(sk), &imr);
	if (!idev) {
		rtnl_unlock();
		return -ENODEV;
	}
	ipv4_mc_membership *pmc = find_membership(sk, imr.imr_multiaddr, imr.imr_ifindex);
	if (!pmc) {
		rtnl_unlock();
		return -EADDRNOTAVAIL;
	}
	msf->imsf_fmode = pmc->sfmode;
	ipv4_mc_source_list *psl = pmc->sflist;
	rtnl_unlock();
	u32 total = psl ? psl->count : 0;
	u32 copycount = total < msf->imsf_numsrc ? total : msf->imsf_numsrc;
	// The caller gets the full number of sources even if its buffer took fewer. With 12 sources
	// and room for 5, this reports 12 while 16 + 20 bytes are copied, so it can retry with a
	// larger buffer.
	msf->imsf_numsrc = total;
	int len = static_cast<int>(IP_MSFILTER_SIZE(copycount));
	if (put_user(len, optlen) || copy_to_user(optval, msf, 16))
		return -EFAULT;
	if (copycount && copy_to_user(optval + 16, psl->addr, 4 * copycount))
		return -EFAULT;
	return 0;
}

int ip_mc_get_group_filter(sock *sk, void *gsf, user_ptr<void> optval, user_ptr<int> optlen)
{
	auto *hdr = static_cast<u8 *>(gsf);
	u16 family;
	be32 group;
	s32 ifindex;
	u32 numsrc;
	// The buffer is read by byte offset: the index at 0, then a 128-byte socket address from 4,
	// with its family at 4 and IPv4 address at 8, and after it the mode at 132 and the count at
	// 136. The mode and count are later overwritten in place with the answer.
	memcpy(&ifindex, hdr, 4);
	memcpy(&family, hdr + 4, 2);
	memcpy(&group, hdr + 8, 4);
	memcpy(&numsrc, hdr + 136, 4);
	if (family != 2 || !ipv4_is_multicast(group))
		return -EINVAL;
	rtnl_lock();
	// The index is matched as given, without ip_mc_resolve_device, so the caller must name the
	// interface itself.
	ipv4_mc_membership *pmc = find_membership(sk, group, ifindex);
	if (!pmc) {
		rtnl_unlock();
		return -EADDRNOTAVAIL;
	}
	u32 fmode = pmc->sfmode;
	ipv4_mc_source_list *psl = pmc->sflist;
	rtnl_unlock();
	u32 total = psl ? psl->count : 0;
	u32 copycount = total < numsrc ? total : numsrc;
	memcpy(hdr + 132, &fmode, 4);
	memcpy(hdr + 136, &total, 4);
	int len = static_cast<int>(GROUP_FILTER_HEADER + SOCKADDR_STORAGE_SIZE * copycount);
	if (put_user(len, optlen) || copy_to_user(optval, hdr, GROUP_FILTER_HEADER))
		return -EFAULT;
	for (u32 i = 0; i < copycount; i++) {
		// Each address goes out as a full socket address. Zeroing it first means the port and
		// padding reach user space as zeros, not as old stack contents.
		u8 ss[SOCKADDR_STORAGE_SIZE] = {};
		ss[0] = 2;  // AF_INET, little-endian
		memcpy(ss + 4, &psl->addr[i], 4);
		if (copy_to_user(optval + static_cast<ptrdiff_t>(GROUP_FILTER_HEADER + SOCKADDR_STORAGE_SIZE * i), ss,
				 sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

bool ip_mc_socket_accepts(sock *sk, be32 loc_addr, be32 rmt_addr, int dif)
{
	if (!ipv4_is_multicast(loc_addr))
		return true;
	inet_sock *inet = inet_sk(sk);
	ipv4_mc_membership *pmc = __atomic_load_n(&inet->mc_memberships, __ATOMIC_CONSUME);
	for (; pmc; pmc = pmc->next)
		if (pmc->multi.imr_multiaddr == loc_addr && pmc->multi.imr_ifindex == dif)
			break;
	// A socket that did not join this group on this interface falls back to its mc_all setting.
	if (!pmc)
		return inet->mc_all;
	ipv4_mc_source_list *psl = __atomic_load_n(&pmc->sflist, __ATOMIC_CONSUME);
	if (!psl)
		return pmc->sfmode == MCAST_EXCLUDE;
	u32 count = __atomic_load_n(&psl->count, __ATOMIC_ACQUIRE);
	// A listed source passes in INCLUDE mode and is refused in EXCLUDE mode; an unlisted one is
	// treated the other way round. With one source listed under EXCLUDE, that source is dropped
	// and others are delivered.
	for (u32 i = 0; i < count; i++)
		if (psl->addr[i] == rmt_addr)
			return pmc->sfmode == MCAST_INCLUDE;
	return pmc->sfmode == MCAST_EXCLUDE;
}

void ip_mc_socket_drop_all(sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	// Sockets without memberships leave here and avoid taking RTNL.
	if (!inet->mc_memberships)
		return;
	rtnl_lock();
	while (ipv4_mc_membership *iml = inet->mc_memberships) {
		// The head is unlinked before its sources and record are released, so a new reader cannot
		// reach it. This also moves the loop on to the next membership.
		__atomic_store_n(&inet->mc_memberships, iml->next, __ATOMIC_RELEASE);
		// The device may be gone: then only the lists are freed.
		in_device *idev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
		membership_drop_sources(sk, iml, idev);
		if (idev)
			ip_mc_dec_group(idev, iml->multi.imr_multiaddr);
		membership_release(sk, iml);
	}
	rtnl_unlock();
}

}  // namespace quarn
