// ARP on a fake Ethernet port with a fake IPv4 layer beside it (local
// addresses, routes and the configuration blocks set by each test): the
// replies to requests and probes and what they leave in the table, the
// acceptance checks, the ignore, filter, accept and proxy rules, the
// solicitations, the constructor's states, the ioctls and /proc/net/arp.
#include "../fs/host_first.h"

#include "net_test.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include "err.h"
#include "file.h"
#include "net/arp.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "vfs.h"
#include "net_namespace.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "sock_env.h"
#include "timer.h"
#include "workqueue.h"

using namespace quarn;
using namespace net_test;

namespace {

// The first byte is widened before the shift, since 128 or more shifted left by 24 would not fit a
// signed int. v4(10, 0, 0, 1) is 0x0A000001 in host order, then stored in network order.
be32 v4(u8 a, u8 b, u8 c, u8 d) { return host_to_net32(static_cast<u32>(a) << 24 | b << 16 | c << 8 | d); }

// ---- The fake IPv4 layer ------------------------------------------------------------------------

struct local_address {
	net_device *dev;
	be32 mask;
	int scope;
};
// Keys are in network order, so iteration follows the raw stored value, and inet_select_addr
// returns the first match in that order.
std::map<be32, local_address> locals;  // this host's addresses
std::map<be32, u8> address_types;      // other addresses' types (unicast by default)
struct fake_route {
	net_device *dev;
	u16 type;
};
std::map<be32, fake_route> routes;  // by destination; none: unreachable
ipv4_devconf conf_all, conf_default;
u32 ext_counters[113];
// The third pointer leads to ext_counters, where the filter test reads the driver's events.
ipv4_mib fake_mib = {nullptr, nullptr, ext_counters, nullptr, nullptr, nullptr, nullptr};
int cache_flushes;
int app_solicits;

dst_family_ops route_ops = {};
// Owns every route made during a test. TearDown deletes them whatever their reference counts have
// become.
std::vector<ipv4_route *> routes_made;

ipv4_route *make_route(net_device *dev, u16 type)
{
	auto *rt = new ipv4_route{};
	rt->head.dev = dev;
	rt->head.ops = &route_ops;
	rt->type = type;
	atomic_set(&rt->head.refcount, 1);
	routes_made.push_back(rt);
	return rt;
}

// /proc/net/arp: the show operation writes here.
std::string seq_text;
// Set by proc_create_data while arp_boot_init runs, which happens once in the program, so SetUp
// must not clear it.
const file_ops *arp_fops;

}  // namespace

namespace quarn {
u8 inet_addr_type(net *, be32 addr)
{
	if (locals.count(addr))
		return route_type_local;
	if ((net_to_host32(addr) & 0xF0000000) == 0xE0000000)
		return route_type_multicast;
	if (address_types.count(addr))
		return address_types[addr];
	return route_type_unicast;
}
be32 inet_select_addr(const net_device *dev, be32, int)
{
	for (auto &[addr, l] : locals)
		if (l.dev == dev)
			return addr;
	return 0;
}
be32 inet_confirm_addr(net *, in_device *idev, be32 dst, be32 local, int scope)
{
	auto it = locals.find(local);
	if (it == locals.end() || (idev && it->second.dev != idev->dev) || it->second.scope > scope)
		return 0;
	if (dst && ((dst ^ local) & it->second.mask))
		return 0;
	return local;
}
// Both addresses must fall in the subnet of the same local address on this device; a zero b is not
// checked.
int ipv4_addr_onlink(in_device *idev, be32 a, be32 b)
{
	for (auto &[addr, l] : locals)
		if (l.dev == idev->dev && !((a ^ addr) & l.mask) && (!b || !((b ^ addr) & l.mask)))
			return 1;
	return 0;
}
// Local addresses win over the route table. Without an entry in either, the packet gets no route
// and the caller sees -EHOSTUNREACH.
int ip_route_input_noref(skbuff *skb, be32 daddr, be32, u8, net_device *dev)
{
	if (locals.count(daddr)) {
		skb_dst_set(skb, &make_route(dev, route_type_local)->head);
		return 0;
	}
	auto it = routes.find(daddr);
	if (it == routes.end())
		return -EHOSTUNREACH;
	skb_dst_set(skb, &make_route(it->second.dev, it->second.type)->head);
	return 0;
}
// Looks at the destination alone and reports failure as an encoded pointer, so callers must test
// with IS_ERR and not for null.
ipv4_route *__ip_route_output_key(net *, ipv4_flow_key *key)
{
	auto it = routes.find(key->dst);
	if (it == routes.end())
		return ERR_PTR<ipv4_route>(-ENETUNREACH);
	ipv4_route *rt = make_route(it->second.dev, it->second.type);
	// One reference for the caller, on top of the one from make_route, so that the caller's
	// release does not bring the count to zero.
	atomic_inc(&rt->head.refcount);
	return rt;
}
ipv4_route *ip_route_output_flow(net *ns, ipv4_flow_key *key, sock *) { return __ip_route_output_key(ns, key); }
void ipv4_route_cache_flush(net *) { cache_flushes++; }
ipv4_mib *ipv4_mib_of(net *) { return &fake_mib; }
void neigh_app_ns(neighbour *) { app_solicits++; }
void neigh_notify(neighbour *, int, int) {}
int neigh_sysctl_register(net_device *, neigh_parms *, sysctl_handler) { return 0; }
proc_entry *proc_create_data(const char *name, umode_t, proc_entry *, const file_ops *fops, void *)
{
	if (!strcmp(name, "arp"))
		arp_fops = fops;
	// Any non-null pointer will do as a sign of success; nothing here reads through it.
	return reinterpret_cast<proc_entry *>(&arp_fops);
}
void remove_proc_entry(const char *, proc_entry *) {}
workqueue *system_power_efficient_wq;
bool cancel_delayed_work_sync(delayed_work *dwork)
{
	bool was = del_timer(&dwork->timer);
	// With the timer stopped the work will not run and clear its pending bit itself. Left set, the
	// bit would keep the work from being queued again.
	dwork->work.data &= ~WORK_STRUCT_PENDING;
	return was;
}
int seq_open_net(inode_cache *, filp *file, const seq_iter_ops *op, int size)
{
	auto *seq = new seq_file();
	seq->op = op;
	// The iterator's state starts zeroed, in a block of the size the caller asks for.
	// seq_release_net frees both the block and the seq_file.
	seq->private_data = calloc(1, static_cast<size_t>(size));
	file->private_data = seq;
	return 0;
}
int seq_release_net(inode_cache *, filp *file)
{
	auto *seq = static_cast<seq_file *>(file->private_data);
	free(seq->private_data);
	delete seq;
	return 0;
}
void *PDE_DATA(const inode_cache *) { return nullptr; }
int seq_open(filp *, const seq_iter_ops *) { return -ENOMEM; }
int seq_release(inode_cache *, filp *) { return 0; }
ssize_t seq_read(filp *, user_ptr<char>, size_t, loff_t *) { return 0; }
loff_t seq_lseek(filp *, loff_t, int) { return 0; }
// Appends to the global seq_text and leaves the seq_file's own buffer alone, so the text outlives
// the release of the file. One call can add at most 511 characters.
int seq_printf(seq_file *, const char *fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	seq_text += buf;
	return 0;
}
int seq_puts(seq_file *, const char *s)
{
	seq_text += s;
	return 0;
}
}  // namespace quarn

namespace {

const u8 host_mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const u8 other_mac[6] = {0x52, 0x54, 0, 0x65, 0x43, 0x21};
const u8 broadcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

const be32 board_ip = v4(10, 0, 0, 1);
const be32 host_ip = v4(10, 0, 0, 2);

// A received ARP frame's packet (data at the ARP header, as the device
// core hands it over).
struct arp_frame {
	u16 hw_type = 1, proto = 0x0800;
	u8 hln = 6, pln = 4;
	u16 op = ARPOP_REQUEST;
	const u8 *sha = host_mac;
	be32 sip = host_ip;
	const u8 *tha = nullptr;
	be32 tip = board_ip;
	u8 packet_kind = PACKET_BROADCAST;
	// An 8-byte header plus two pairs of a 6-byte hardware and a 4-byte protocol address: 8 + 2 *
	// 10 = 28.
	unsigned int len = 28;
};

// A transmitted frame taken apart by Arp::decode. The 16-bit fields are in host order, while sip
// and tip stay in network order so that they compare directly with v4().
struct sent_arp {
	u8 eth_dst[6], eth_src[6];
	u16 eth_type;
	u16 hw_type, proto;
	u8 hln, pln;
	u16 op;
	u8 sha[6];
	be32 sip;
	u8 tha[6];
	be32 tip;
	unsigned int len;
};

struct Arp : Fixture {
	net_env::fake_device *eth = nullptr, *eth1 = nullptr;
	in_device idev0 = {}, idev1 = {};
	void SetUp() override
	{
		// arp_tbl is a global that arp_boot_init sets up, so the set-up runs for the first test
		// and is skipped for later ones.
		static bool ready;
		if (!ready) {
			// The table's own allocations live as long as the program.
			net_env::reset();
			ASSERT_EQ(0, arp_boot_init());
			ready = true;
		}
		Fixture::SetUp();
		// The fake IPv4 layer lives in globals, so whatever the previous test put there has to go.
		locals.clear();
		address_types.clear();
		routes.clear();
		memset(&conf_all, 0, sizeof(conf_all));
		memset(&conf_default, 0, sizeof(conf_default));
		memset(ext_counters, 0, sizeof(ext_counters));
		init_net.ipv4_conf.devconf_all = &conf_all;
		init_net.ipv4_conf.devconf_dflt = &conf_default;
		cache_flushes = app_solicits = 0;
		seq_text.clear();
		// ArpIoctl.Errors takes the privilege away; this gives it back.
		sock_env::set_capable(true);
		eth = net_env::make_device("eth0", 0, 1);
		eth1 = net_env::make_device("eth1", 0, 9);
		// Must come before any traffic: neigh_create answers -EINVAL for a device without an
		// in_device.
		attach(&idev0, eth->dev);
		attach(&idev1, eth1->dev);
		locals[board_ip] = {eth->dev, v4(255, 255, 255, 0), route_scope_universe};
		routes[host_ip] = {eth->dev, route_type_unicast};
	}
	void attach(in_device *idev, net_device *dev)
	{
		idev->dev = dev;
		// Each device gets its own parameters, which its entries point to. A test can therefore
		// change probe counts without touching the other port.
		idev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
		dev->ipv4_data = idev;
	}
	// Entries point to arp_parms, so the device's entries are flushed first, then the parameters
	// are released and the in_device is unhooked.
	void detach(in_device *idev)
	{
		arp_device_down(idev->dev);
		neigh_parms_release(&arp_tbl, idev->arp_parms);
		idev->dev->ipv4_data = nullptr;
	}
	void TearDown() override
	{
		for (int i = 0; i <= static_cast<int>(PNEIGH_HASHMASK); i++)
			while (arp_tbl.proxy_buckets[i])
				pneigh_remove_proxy_entry(&arp_tbl, &init_net, arp_tbl.proxy_buckets[i]->key,
							  arp_tbl.proxy_buckets[i]->dev);
		// Requests still waiting out a proxy delay would otherwise be answered during a later
		// test.
		skb_queue_purge(&arp_tbl.proxy_pending);
		detach(&idev0);
		detach(&idev1);
		net_env::run_rcu();
		net_env::drop_sent(eth);
		net_env::drop_sent(eth1);
		net_env::destroy_device(eth);
		net_env::destroy_device(eth1);
		for (ipv4_route *rt : routes_made)
			delete rt;
		routes_made.clear();
		net_env::run_rcu();
		Fixture::TearDown();
	}

	// Builds the frame, hands it to arp_receive as the device core would, and leaves the packet to
	// the handler, which owns it from then on. Frames arrive on eth unless another port is given.
	// f.len must not exceed 64, the room left behind the headroom.
	void receive(const arp_frame &f, net_env::fake_device *on = nullptr)
	{
		net_device *dev = (on ? on : eth)->dev;
		skbuff *skb = alloc_skb(64 + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = skb_put(skb, f.len);
		memset(p, 0, f.len);
		// The frame is laid out at full size first and then copied up to f.len. A short frame is
		// thus truly cut off at its end, with its leading fields intact.
		u8 full[64] = {};
		arp_header *h = reinterpret_cast<arp_header *>(full);
		h->hw_type = host_to_net16(f.hw_type);
		h->proto_type = host_to_net16(f.proto);
		h->hw_len = f.hln;
		h->proto_len = f.pln;
		h->operation = host_to_net16(f.op);
		// The addresses follow the 8-byte header at fixed places: sender hardware at 0, sender IP
		// at 6, target hardware at 10, target IP at 16. They stay there even when a test puts a
		// false length in hln or pln.
		u8 *a = full + 8;
		memcpy(a, f.sha, 6);
		memcpy(a + 6, &f.sip, 4);
		if (f.tha)
			memcpy(a + 10, f.tha, 6);
		memcpy(a + 16, &f.tip, 4);
		memcpy(p, full, f.len < sizeof(full) ? f.len : sizeof(full));
		skb_reset_network_header(skb);
		skb->dev = dev;
		skb->protocol = ETH_P_ARP;
		skb->packet_kind = f.packet_kind;
		rcu_read_lock();
		arp_receive(skb, dev, &arp_packet_handler, dev);
		rcu_read_unlock();
	}

	// Reads byte by byte, so neither alignment nor host byte order matters. The ARP part starts
	// after the 14-byte Ethernet header, and the frame must hold at least 42 bytes.
	static sent_arp decode(const skbuff *skb)
	{
		sent_arp s = {};
		const u8 *d = skb->data;
		s.len = skb->len;
		memcpy(s.eth_dst, d, 6);
		memcpy(s.eth_src, d + 6, 6);
		s.eth_type = static_cast<u16>(d[12] << 8 | d[13]);
		const u8 *a = d + 14;
		s.hw_type = static_cast<u16>(a[0] << 8 | a[1]);
		s.proto = static_cast<u16>(a[2] << 8 | a[3]);
		s.hln = a[4];
		s.pln = a[5];
		s.op = static_cast<u16>(a[6] << 8 | a[7]);
		memcpy(s.sha, a + 8, 6);
		memcpy(&s.sip, a + 14, 4);
		memcpy(s.tha, a + 18, 6);
		memcpy(&s.tip, a + 24, 4);
		return s;
	}

	neighbour *entry(be32 ip, net_env::fake_device *on = nullptr)
	{
		neighbour *n = neigh_lookup(&arp_tbl, &ip, (on ? on : eth)->dev);
		// The reference is given back at once, and the pointer returned lives on the table's own
		// reference. It must not be used after the entry has been flushed.
		if (n)
			neigh_drop_ref(n);
		return n;
	}
	static void conf(ipv4_devconf *c, int id, int value) { ipv4_devconf_set(c, id, value); }
};

TEST_F(Arp, RequestForOurAddressIsAnsweredAndLearnsTheSender)
{
	// The default frame: a broadcast request from host_ip for board_ip.
	receive({});
	ASSERT_EQ(1u, eth->sent.size());
	sent_arp r = decode(eth->sent[0]);
	EXPECT_EQ(14u + 28u, r.len) << "a 28-byte packet after the Ethernet header";
	EXPECT_EQ(0, memcmp(r.eth_dst, host_mac, 6)) << "straight to the asker";
	EXPECT_EQ(0, memcmp(r.eth_src, eth->dev->address, 6));
	EXPECT_EQ(0x0806, r.eth_type);
	EXPECT_EQ(1, r.hw_type);
	EXPECT_EQ(0x0800, r.proto);
	EXPECT_EQ(6, r.hln);
	EXPECT_EQ(4, r.pln);
	EXPECT_EQ(ARPOP_REPLY, r.op);
	EXPECT_EQ(0, memcmp(r.sha, eth->dev->address, 6));
	EXPECT_EQ(board_ip, r.sip);
	EXPECT_EQ(0, memcmp(r.tha, host_mac, 6));
	EXPECT_EQ(host_ip, r.tip);
	neighbour *n = entry(host_ip);
	ASSERT_NE(nullptr, n) << "the request taught us the sender";
	// A broadcast request gives the sender's address but no proof that it can be reached, hence
	// stale and not reachable.
	EXPECT_EQ(NUD_STALE, n->state);
	EXPECT_EQ(0, memcmp(n->link_addr, host_mac, 6));
}

TEST_F(Arp, ProbeFromNoAddressIsAnsweredWithTargetZeroAndLeavesNoEntry)
{
	arp_frame probe;
	probe.sip = 0;
	receive(probe);
	ASSERT_EQ(1u, eth->sent.size());
	sent_arp r = decode(eth->sent[0]);
	EXPECT_EQ(ARPOP_REPLY, r.op);
	EXPECT_EQ(0u, r.tip) << "target 0";
	EXPECT_EQ(board_ip, r.sip);
	EXPECT_EQ(0, memcmp(r.tha, host_mac, 6));
	u32 zero = 0;
	// No reference needs dropping, since the lookup is expected to find nothing.
	EXPECT_EQ(nullptr, neigh_lookup(&arp_tbl, &zero, eth->dev));
	EXPECT_EQ(nullptr, entry(host_ip));
	// A probe for an address that is not ours is not answered.
	probe.tip = v4(10, 0, 0, 77);
	receive(probe);
	EXPECT_EQ(1u, eth->sent.size());
}

TEST_F(Arp, MalformedAndForeignPacketsAreDropped)
{
	// Each case changes one field of a valid request, so a drop can be put down to that field.
	// Both checks matter: a dropped packet must neither be answered nor teach an address.
	struct {
		const char *what;
		arp_frame f;
	} cases[] = {
		{"short packet", [] { arp_frame f; f.len = 27; return f; }()},
		{"hardware length 8", [] { arp_frame f; f.hln = 8; return f; }()},
		{"protocol length 6", [] { arp_frame f; f.pln = 6; return f; }()},
		{"hardware type 32", [] { arp_frame f; f.hw_type = 32; return f; }()},
		{"protocol 0x86dd", [] { arp_frame f; f.proto = 0x86dd; return f; }()},
		{"operation 3", [] { arp_frame f; f.op = 3; return f; }()},
		{"multicast target", [] { arp_frame f; f.tip = v4(224, 0, 0, 1); return f; }()},
		{"loopback target", [] { arp_frame f; f.tip = v4(127, 0, 0, 1); return f; }()},
		{"another host's frame", [] { arp_frame f; f.packet_kind = PACKET_OTHERHOST; return f; }()},
		{"looped back", [] { arp_frame f; f.packet_kind = PACKET_LOOPBACK; return f; }()},
	};
	locals[v4(127, 0, 0, 1)] = {eth->dev, v4(255, 0, 0, 0), route_scope_host};
	for (auto &c : cases) {
		receive(c.f);
		EXPECT_EQ(0u, eth->sent.size()) << c.what;
		EXPECT_EQ(nullptr, entry(host_ip)) << c.what;
	}
	// Hardware type 6 is Ethernet too; route_localnet lets 127/8 in.
	arp_frame ieee802;
	ieee802.hw_type = 6;
	receive(ieee802);
	EXPECT_EQ(1u, eth->sent.size()) << "hardware type 6 on an Ethernet port";
	conf(&idev0.cnf, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
	arp_frame loop;
	loop.tip = v4(127, 0, 0, 1);
	receive(loop);
	EXPECT_EQ(2u, eth->sent.size()) << "127.0.0.1 with route_localnet";
	// A NOARP device hears nothing.
	eth->dev->flags |= IFF_NOARP;
	receive({});
	EXPECT_EQ(2u, eth->sent.size());
}

TEST_F(Arp, RepliesUpdateOnlyExistingEntriesUnlessAccepted)
{
	arp_frame reply;
	reply.op = ARPOP_REPLY;
	reply.tha = eth->dev->address;
	reply.packet_kind = PACKET_HOST;
	receive(reply);
	EXPECT_EQ(nullptr, entry(host_ip)) << "an unsolicited reply leaves no entry";
	EXPECT_EQ(0u, eth->sent.size());

	conf(&conf_all, IPV4_DEVCONF_ARP_ACCEPT, 1);
	receive(reply);
	neighbour *n = entry(host_ip);
	ASSERT_NE(nullptr, n) << "arp_accept on all";
	// The reply was sent to this host itself, which confirms that the sender can be reached.
	// Learned from a broadcast it would only be stale.
	EXPECT_EQ(NUD_REACHABLE, n->state) << "a reply to us";
	// A second reply within the lock time does not override the first.
	net_env::advance_jiffies(10);
	arp_frame second = reply;
	second.sha = other_mac;
	receive(second);
	EXPECT_EQ(0, memcmp(n->link_addr, host_mac, 6)) << "locked for a second";
	net_env::advance_jiffies(251);  // the refused update restarted the lock
	receive(second);
	EXPECT_EQ(0, memcmp(n->link_addr, other_mac, 6)) << "after the lock time";
	// A gratuitous request overrides the lock at once.
	arp_frame gratuitous;
	// Sender and target are now the same address, host_ip, which is what makes the request
	// gratuitous.
	gratuitous.tip = host_ip;
	receive(gratuitous);
	EXPECT_EQ(0, memcmp(n->link_addr, host_mac, 6)) << "gratuitous request";
	EXPECT_EQ(NUD_STALE, n->state);
}

TEST_F(Arp, GratuitousRequestCreatesAnEntryOnlyWithArpAccept)
{
	arp_frame gratuitous;
	gratuitous.sip = gratuitous.tip = v4(10, 0, 0, 5);
	receive(gratuitous);
	EXPECT_EQ(nullptr, entry(v4(10, 0, 0, 5)));
	// The device's own setting is enough; the test above sets it on "all" instead.
	conf(&idev0.cnf, IPV4_DEVCONF_ARP_ACCEPT, 1);
	receive(gratuitous);
	ASSERT_NE(nullptr, entry(v4(10, 0, 0, 5)));
	EXPECT_EQ(NUD_STALE, entry(v4(10, 0, 0, 5))->state);
	EXPECT_EQ(0u, eth->sent.size()) << "not our address: no reply";
}

TEST_F(Arp, ArpIgnoreModes)
{
	const be32 eth1_ip = v4(10, 9, 0, 1);
	locals[eth1_ip] = {eth1->dev, v4(255, 255, 255, 0), route_scope_universe};
	// Mode 0 answers for an address on any port, 1 only for one on the receiving port, 2 also
	// wants the sender in its subnet, and 8 answers for none. Mode 4 acts like 0.
	struct {
		int mode;
		be32 tip;
		bool answered;
	} cases[] = {
		{0, eth1_ip, true},   {1, eth1_ip, false}, {1, board_ip, true}, {2, board_ip, true},
		{2, eth1_ip, false},  {4, eth1_ip, true},  {8, board_ip, false},
	};
	for (auto &c : cases) {
		conf(&conf_all, IPV4_DEVCONF_ARP_IGNORE, c.mode);
		net_env::drop_sent(eth);
		arp_frame f;
		f.tip = c.tip;
		receive(f);
		EXPECT_EQ(c.answered ? 1u : 0u, eth->sent.size()) << "arp_ignore " << c.mode;
	}
	// Mode 2 wants the sender on a subnet of the device holding the target.
	conf(&conf_all, IPV4_DEVCONF_ARP_IGNORE, 2);
	net_env::drop_sent(eth);
	arp_frame stranger;
	stranger.sip = v4(192, 168, 1, 1);
	receive(stranger);
	EXPECT_EQ(0u, eth->sent.size());
	// The larger of "all" and the device counts.
	conf(&conf_all, IPV4_DEVCONF_ARP_IGNORE, 0);
	conf(&idev0.cnf, IPV4_DEVCONF_ARP_IGNORE, 8);
	receive({});
	EXPECT_EQ(0u, eth->sent.size());
}

TEST_F(Arp, ArpFilterRefusesRequestsWhoseReplyWouldLeaveElsewhere)
{
	conf(&conf_all, IPV4_DEVCONF_ARPFILTER, 1);
	// The way back to the asker now leads out of eth1 while the request came in on eth.
	routes[host_ip] = {eth1->dev, route_type_unicast};
	receive({});
	EXPECT_EQ(0u, eth->sent.size());
	EXPECT_EQ(1u, ext_counters[10]) << "one ARP-filter event";
	routes[host_ip] = {eth->dev, route_type_unicast};
	receive({});
	EXPECT_EQ(1u, eth->sent.size());
	EXPECT_EQ(1u, ext_counters[10]);
}

TEST_F(Arp, ProxyArpAnswersForHostsBehindAnotherPort)
{
	const be32 behind = v4(10, 9, 0, 7);
	routes[behind] = {eth1->dev, route_type_unicast};
	arp_frame f;
	f.tip = behind;
	// Addressed to this host, so that a reply comes at once and the checks need not wait for the
	// proxy delay.
	f.packet_kind = PACKET_HOST;
	receive(f);
	EXPECT_EQ(0u, eth->sent.size()) << "proxy_arp off";
	// Settings are turned on one at a time: proxy_arp alone is not enough, and forwarding must be
	// on as well.
	conf(&idev0.cnf, IPV4_DEVCONF_PROXY_ARP, 1);
	receive(f);
	EXPECT_EQ(0u, eth->sent.size()) << "forwarding off";
	conf(&idev0.cnf, IPV4_DEVCONF_FORWARDING, 1);
	receive(f);
	ASSERT_EQ(1u, eth->sent.size()) << "to a host: answered at once";
	sent_arp r = decode(eth->sent[0]);
	EXPECT_EQ(behind, r.sip);
	EXPECT_EQ(0, memcmp(r.sha, eth->dev->address, 6)) << "with the receiving port's address";
	EXPECT_NE(nullptr, entry(host_ip)) << "the asker is learned";
	// A broadcast request waits the proxy delay, then is answered.
	net_env::drop_sent(eth);
	f.packet_kind = PACKET_BROADCAST;
	receive(f);
	EXPECT_EQ(0u, eth->sent.size()) << "delayed";
	// The delay is at most 0.8 s, which is 200 jiffies at 250 a second; one more lets the timer
	// expire.
	net_env::advance_jiffies(201);
	EXPECT_EQ(1u, eth->sent.size()) << "answered within 0.8 s";
	// Another medium id on both ports: no proxying between them.
	net_env::drop_sent(eth);
	conf(&idev0.cnf, IPV4_DEVCONF_MEDIUM_ID, 3);
	conf(&idev1.cnf, IPV4_DEVCONF_MEDIUM_ID, 3);
	f.packet_kind = PACKET_HOST;
	receive(f);
	EXPECT_EQ(0u, eth->sent.size()) << "one medium";
	conf(&idev1.cnf, IPV4_DEVCONF_MEDIUM_ID, 4);
	receive(f);
	EXPECT_EQ(1u, eth->sent.size()) << "another medium";
}

TEST_F(Arp, PublishedEntriesAreAnswered)
{
	const be32 published = v4(10, 9, 0, 8);
	routes[published] = {eth1->dev, route_type_unicast};
	conf(&idev0.cnf, IPV4_DEVCONF_FORWARDING, 1);
	rtnl_lock();
	// The final 1 asks for the entry to be created, which needs the RTNL lock. proxy_arp stays
	// off, so the replies below come from this entry alone.
	ASSERT_NE(nullptr, pneigh_lookup(&arp_tbl, &init_net, &published, eth->dev, 1));
	rtnl_unlock();
	arp_frame f;
	f.tip = published;
	f.packet_kind = PACKET_HOST;
	receive(f);
	EXPECT_EQ(1u, eth->sent.size());
	// Not when the route goes back out of the asking port.
	routes[published] = {eth->dev, route_type_unicast};
	receive(f);
	EXPECT_EQ(1u, eth->sent.size());
}

TEST_F(Arp, SolicitationsBroadcastThenUnicastThenAskUserSpace)
{
	const be32 target = v4(10, 0, 0, 3);
	neighbour *n = neigh_create(&arp_tbl, &target, eth->dev);
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_EQ(&arp_ops_header_cache, n->ops) << "Ethernet caches headers";
	// No reply has filled in the address, so it is written by hand to give the unicast case a
	// destination.
	memcpy(n->link_addr, host_mac, 6);
	// The probe count is used up in stages, with ucast_solicit at 3. 0 probes is below 3: unicast.
	// 3 - 3 = 0 with app_solicit 1 is below 1: user space. 4 - 3 = 1 has used that up too:
	// broadcast. With app_solicit 0, broadcasts start at 3.
	struct {
		int probes, app_solicit;
		const char *what;
		int sent;  // 0 none, 1 broadcast, 2 unicast
	} cases[] = {
		{3, 0, "ucast_solicit probes sent: broadcast", 1},
		{0, 0, "below ucast_solicit: unicast to the known address", 2},
		{3, 1, "app_solicit left: user space asks", 0},
		{4, 1, "past app_solicit: broadcast again", 1},
	};
	for (auto &c : cases) {
		net_env::drop_sent(eth);
		atomic_set(&n->probe_count, c.probes);
		n->params->data[NEIGH_VAR_APP_PROBES] = c.app_solicit;
		app_solicits = 0;
		arp_send_solicitation(n, nullptr);
		// Fatal on failure, because sent[0] is read below.
		ASSERT_EQ(c.sent ? 1u : 0u, eth->sent.size()) << c.what;
		EXPECT_EQ(c.sent ? 0 : 1, app_solicits) << c.what;
		if (!c.sent)
			continue;
		sent_arp r = decode(eth->sent[0]);
		EXPECT_EQ(ARPOP_REQUEST, r.op) << c.what;
		EXPECT_EQ(0, memcmp(r.eth_dst, c.sent == 1 ? broadcast_mac : host_mac, 6)) << c.what;
		EXPECT_EQ(board_ip, r.sip) << "the device's address as source";
		EXPECT_EQ(target, r.tip);
		const u8 zero[6] = {};
		EXPECT_EQ(0, memcmp(r.tha, zero, 6)) << "target hardware unknown";
	}
	// Back to the broadcast stage, so that both calls below send a frame whose source can be read.
	n->params->data[NEIGH_VAR_APP_PROBES] = 0;
	atomic_set(&n->probe_count, 3);
	// arp_announce 2 ignores the packet's own source.
	skbuff *pkt = linear_skb(32, 20);
	skb_reset_network_header(pkt);
	reinterpret_cast<ipv4_header *>(pkt->data)->saddr = v4(10, 0, 0, 200);
	// A packet's source is taken over only if it is one of this host's addresses, so it is made
	// one.
	locals[v4(10, 0, 0, 200)] = {eth->dev, v4(255, 255, 255, 0), route_scope_universe};
	arp_send_solicitation(n, pkt);
	EXPECT_EQ(v4(10, 0, 0, 200), decode(eth->sent.back()).sip) << "arp_announce 0: the packet's source";
	conf(&conf_all, IPV4_DEVCONF_ARP_ANNOUNCE, 2);
	arp_send_solicitation(n, pkt);
	EXPECT_EQ(board_ip, decode(eth->sent.back()).sip) << "arp_announce 2: the best address";
	// A solicitation only reads the packet, which still belongs to the test.
	kfree_skb(pkt);
	neigh_drop_ref(n);
}

TEST_F(Arp, ConstructorStates)
{
	struct {
		const char *what;
		be32 key;
		u8 state;
		u8 link[6];
	} cases[] = {
		{"unicast", v4(10, 0, 0, 3), NUD_NONE, {}},
		{"multicast", v4(224, 1, 2, 3), NUD_NOARP, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
		{"broadcast", v4(10, 0, 0, 255), NUD_NOARP, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
	};
	// The fake layer does not work out broadcasts from a mask and would call this address unicast.
	address_types[v4(10, 0, 0, 255)] = route_type_broadcast;
	for (auto &c : cases) {
		neighbour *n = neigh_create(&arp_tbl, &c.key, eth->dev);
		ASSERT_FALSE(IS_ERR(n)) << c.what;
		EXPECT_EQ(c.state, n->state) << c.what;
		if (c.state == NUD_NOARP) {
			EXPECT_EQ(0, memcmp(n->link_addr, c.link, 6)) << c.what;
			// Entries that are ready from the start use the fast output, while an unresolved one
			// must take the output that resolves first.
			EXPECT_EQ(n->ops->connected_output, n->output) << c.what;
		} else {
			EXPECT_EQ(n->ops->output, n->output) << c.what;
		}
		EXPECT_EQ(idev0.arp_parms, n->params) << "the device's parameters";
		neigh_drop_ref(n);
	}
	// No in_device: refused.
	net_device *saved = eth1->dev;
	saved->ipv4_data = nullptr;
	be32 k = v4(10, 9, 0, 3);
	EXPECT_EQ(-EINVAL, PTR_ERR(neigh_create(&arp_tbl, &k, saved)));
	// Put back, since the NOARP case below creates an entry on the same port.
	saved->ipv4_data = &idev1;
	// A NOARP device needs no resolution.
	eth1->dev->flags |= IFF_NOARP;
	neighbour *n = neigh_create(&arp_tbl, &k, eth1->dev);
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_EQ(NUD_NOARP, n->state);
	EXPECT_EQ(0, memcmp(n->link_addr, eth1->dev->address, 6));
	neigh_drop_ref(n);
	eth1->dev->flags &= ~IFF_NOARP;
}

struct ArpIoctl : Arp {
	int ioctl(unsigned int cmd, arp_ioctl_request *r)
	{
		// The request is passed as a user pointer, and the call writes its answer back into the
		// same structure.
		return arp_table_ioctl(&init_net, cmd, user_ptr<void>(reinterpret_cast<uintptr_t>(r)));
	}
	static arp_ioctl_request request(be32 ip, const char *dev, s32 flags, const u8 *mac = nullptr)
	{
		arp_ioctl_request r = {};
		r.protocol_addr.sa_family = 2;
		// An IPv4 socket address has a two-byte port before the address, hence the offset of 2
		// into sa_data.
		memcpy(r.protocol_addr.sa_data + 2, &ip, 4);
		r.flags = flags;
		if (mac) {
			r.hardware_addr.sa_family = 1;
			memcpy(r.hardware_addr.sa_data, mac, 6);
		}
		if (dev)
			strlcpy(r.device, dev, sizeof(r.device));
		return r;
	}
};

TEST_F(ArpIoctl, Errors)
{
	struct {
		const char *what;
		unsigned int cmd;
		arp_ioctl_request r;
		int expected;
	} cases[] = {
		{"unknown command", 0x8950, request(host_ip, "eth0", 0), -EINVAL},
		{"family 10", SIOCGARP, [] { auto r = request(host_ip, "eth0", 0); r.protocol_addr.sa_family = 10; return r; }(), -EPFNOSUPPORT},
		{"netmask without publish", SIOCSARP, request(host_ip, "eth0", ATF_NETMASK), -EINVAL},
		{"dontpub without publish", SIOCSARP, request(host_ip, "eth0", ATF_DONTPUB), -EINVAL},
		{"no such device", SIOCGARP, request(host_ip, "eth7", 0), -ENODEV},
		{"get without a device", SIOCGARP, request(host_ip, nullptr, 0), -ENODEV},
		{"unknown address", SIOCGARP, request(v4(10, 0, 0, 99), "eth0", 0), -ENXIO},
		{"publish with netmask 255.255.0.0", SIOCSARP,
		 [] { auto r = request(host_ip, "eth0", ATF_PUBL | ATF_NETMASK); be32 m = v4(255, 255, 0, 0); memcpy(r.netmask.sa_data + 2, &m, 4); return r; }(), -EINVAL},
		{"complete with hardware type 6", SIOCSARP,
		 [] { auto r = request(host_ip, "eth0", ATF_COM, host_mac); r.hardware_addr.sa_family = 6; return r; }(), -EINVAL},
		{"delete unknown", SIOCDARP, request(v4(10, 0, 0, 99), "eth0", 0), -ENXIO},
		{"set without a route", SIOCSARP, request(v4(172, 16, 0, 1), nullptr, ATF_COM, host_mac), -ENETUNREACH},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.expected, ioctl(c.cmd, &c.r)) << c.what;
	sock_env::set_capable(false);
	auto r = request(host_ip, "eth0", ATF_COM, host_mac);
	EXPECT_EQ(-EPERM, ioctl(SIOCSARP, &r));
	EXPECT_EQ(-EPERM, ioctl(SIOCDARP, &r));
	// The same request gets past the privilege check and fails only because there is no entry.
	// This also shows that none of the failed sets above left one for host_ip.
	EXPECT_EQ(-ENXIO, ioctl(SIOCGARP, &r)) << "reading needs no privilege";
}

TEST_F(ArpIoctl, SetGetDelete)
{
	auto r = request(host_ip, "eth0", ATF_PERM, host_mac);
	ASSERT_EQ(0, ioctl(SIOCSARP, &r));
	neighbour *n = entry(host_ip);
	ASSERT_NE(nullptr, n);
	EXPECT_EQ(NUD_PERMANENT, n->state);
	auto g = request(host_ip, "eth0", 0);
	ASSERT_EQ(0, ioctl(SIOCGARP, &g));
	// ATF_PERM alone was set, but a permanent entry has a usable address, so it is reported as
	// complete too.
	EXPECT_EQ(ATF_PERM | ATF_COM, g.flags);
	EXPECT_EQ(1, g.hardware_addr.sa_family);
	EXPECT_EQ(0, memcmp(g.hardware_addr.sa_data, host_mac, 6));
	EXPECT_STREQ("eth0", g.device);
	// Without a device the on-link route names it.
	auto stale = request(host_ip, nullptr, ATF_COM, other_mac);
	// The fake route for host_ip points to eth0, so the request finds the entry made above and not
	// a new one.
	ASSERT_EQ(0, ioctl(SIOCSARP, &stale));
	EXPECT_EQ(NUD_STALE, n->state) << "the administrator overrides a permanent entry";
	g = request(host_ip, "eth0", 0);
	ASSERT_EQ(0, ioctl(SIOCGARP, &g));
	EXPECT_EQ(ATF_COM, g.flags);
	auto d = request(host_ip, "eth0", 0);
	ASSERT_EQ(0, ioctl(SIOCDARP, &d));
	// Deleting marks the entry as failed but leaves it in the table, so n can still be read, and
	// the get below returns 0 with no flags instead of -ENXIO.
	EXPECT_EQ(NUD_FAILED, n->state);
	g = request(host_ip, "eth0", 0);
	ASSERT_EQ(0, ioctl(SIOCGARP, &g));
	EXPECT_EQ(0, g.flags);
}

TEST_F(ArpIoctl, PublishedEntriesAndProxyFlag)
{
	auto p = request(v4(10, 9, 0, 8), "eth0", ATF_PUBL);
	ASSERT_EQ(0, ioctl(SIOCSARP, &p)) << "netmask defaults to 255.255.255.255";
	be32 key = v4(10, 9, 0, 8);
	// The final 0 only looks and creates nothing, so no lock is taken here.
	EXPECT_NE(nullptr, pneigh_lookup(&arp_tbl, &init_net, &key, eth->dev, 0));
	// Address 0 with netmask 0 covers everything, so no proxy entry is made and the proxy_arp
	// setting is switched instead.
	auto whole = request(0, "eth0", ATF_PUBL | ATF_NETMASK);
	ASSERT_EQ(0, ioctl(SIOCSARP, &whole));
	EXPECT_EQ(1, in_dev_conf(&idev0, IPV4_DEVCONF_PROXY_ARP)) << "netmask 0: proxy_arp on the device";
	auto all = request(0, nullptr, ATF_PUBL | ATF_NETMASK);
	ASSERT_EQ(0, ioctl(SIOCSARP, &all));
	EXPECT_EQ(1, ipv4_devconf_get(&conf_all, IPV4_DEVCONF_PROXY_ARP)) << "without a device: all";
	ASSERT_EQ(0, ioctl(SIOCDARP, &whole));
	// Only the device's own value was cleared; the one on "all" stays 1 until the next SetUp.
	EXPECT_EQ(0, in_dev_conf(&idev0, IPV4_DEVCONF_PROXY_ARP));
	ASSERT_EQ(0, ioctl(SIOCDARP, &p));
	EXPECT_EQ(nullptr, pneigh_lookup(&arp_tbl, &init_net, &key, eth->dev, 0));
	EXPECT_EQ(-ENOENT, ioctl(SIOCDARP, &p));
}

TEST_F(Arp, ProcNetArpShowsResolvedEntriesAndProxies)
{
	receive({});  // learns the host (STALE, flags 0x2)
	be32 published = v4(10, 9, 0, 8);
	rtnl_lock();
	// Without a device the entry holds for any port, and the listing shows "*" in that column.
	pneigh_lookup(&arp_tbl, &init_net, &published, nullptr, 1);
	rtnl_unlock();
	be32 noarp = v4(224, 1, 2, 3);
	neighbour *m = neigh_create(&arp_tbl, &noarp, eth->dev);
	ASSERT_NE(nullptr, arp_fops);
	inode_cache inode = {};
	filp file = {};
	ASSERT_EQ(0, arp_fops->open(&inode, &file));
	auto *seq = static_cast<seq_file *>(file.private_data);
	loff_t pos = 0;
	// The fake seq_read does nothing, so the loop walks the iterator itself. The first item start
	// returns prints the heading.
	for (void *v = seq->op->start(seq, &pos); v; v = seq->op->next(seq, v, &pos))
		seq->op->show(seq, v);
	seq->op->stop(seq, nullptr);
	arp_fops->release(&inode, &file);
	// Flags 0x2 is ATF_COM, a resolved entry; 0xc is ATF_PUBL and ATF_PERM together, 0x8 + 0x4,
	// which proxies are listed with.
	EXPECT_EQ("IP address       HW type     Flags       HW address            Mask     Device\n"
		  "10.0.0.2         0x1         0x2         52:54:00:12:34:56     *        eth0\n"
		  "10.9.0.8         0x0         0xc         00:00:00:00:00:00     *        *\n",
		  seq_text)
		<< "the multicast (NOARP) entry is left out";
	neigh_drop_ref(m);
}

TEST_F(Arp, AddressChangeFlushesTheDevicesEntries)
{
	receive({});
	ASSERT_NE(nullptr, entry(host_ip));
	netdev_notifier_info info = {eth->dev};
	// The event travels through the notifier chain to the ARP code, which drops the port's entries
	// and flushes the route cache once.
	call_netdevice_notifiers_info(netdev_event_change_addr, eth->dev, &info);
	EXPECT_EQ(nullptr, entry(host_ip));
	EXPECT_EQ(1, cache_flushes);
	receive({});
	// The second field names the flags that changed, and the handler goes by that: the device's
	// own flags are untouched here.
	netdev_notifier_change_info change = {{eth->dev}, IFF_NOARP};
	call_netdevice_notifiers_info(netdev_event_change, eth->dev, &change.info);
	EXPECT_EQ(nullptr, entry(host_ip)) << "the NOARP flag changed";
	// Learned again, so that the check below can show that a change of IFF_PROMISC leaves the
	// entry alone.
	receive({});
	change.flags_changed = IFF_PROMISC;
	call_netdevice_notifiers_info(netdev_event_change, eth->dev, &change.info);
	EXPECT_NE(nullptr, entry(host_ip)) << "another flag";
}

}  // namespace
