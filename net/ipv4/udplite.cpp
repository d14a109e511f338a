// UDP-Lite (IP protocol 136): UDP whose checksum may cover only the first
// part of a datagram. It shares UDP's socket record, table code, send and
// receive paths; what is its own is the table, the counter set (chosen by
// the protocol number), the proto record, the protocol handler and
// /proc/net/udplite.
#include "errno.h"
#include "net/inet_sock.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "printk.h"
#include "proc_fs.h"
#include "slab.h"

namespace quarn {

struct udp_table udplite_table;

int udplite_sock_init(sock *sk)
{
	udp_sk(sk)->lite_flags = UDPLITE_BIT;
	return 0;
}

int udplite_receive(skbuff *skb) { return udp_lib_receive(skb, &udplite_table, IPPROTO_UDPLITE); }
void udplite_icmp_error(skbuff *skb, u32 info) { udp_lib_icmp_error(skb, info, &udplite_table); }

namespace {

constexpr proto make_udplite_prot()
{
	proto p{};
	p.close = udp_close;
	p.connect = ip4_datagram_connect;
	p.disconnect = udp_disconnect;
	p.ioctl = udp_ioctl;
	p.init = udplite_sock_init;
	p.destroy = udp_socket_destroy;
	p.setsockopt = udp_set_option;
	p.getsockopt = udp_get_option;
	p.sendmsg = udp_sendmsg;
	p.recvmsg = udp_receive_msg;
	p.sendpage = udp_send_page;
	p.backlog_rcv = udp_socket_enqueue;
	p.hash = udp_hash_unsupported;
	p.unhash = udp_lib_unhash;
	p.rehash = udp_ipv4_rehash;
	p.get_port = udp_ipv4_get_port;
	p.clear_sk = sk_prot_clear_portaddr_nulls;
	p.object_size = sizeof(udp_socket);
	p.slab_extra_flags = SLAB_DESTROY_BY_RCU;
	p.hash_tables = &udplite_table;
	const char name[] = "UDP-Lite";
	for (unsigned int i = 0; i < sizeof(name); i++)
		p.name[i] = name[i];
	return p;
}

inet_protocol_handler udplite_protocol = {nullptr, udplite_receive, udplite_icmp_error, 1, 1, 0};
inet_protosw udplite4_protosw = {{}, SOCK_DGRAM, IPPROTO_UDPLITE, nullptr, &inet_dgram_ops, INET_PROTOSW_PERMANENT};

udp_seq_afinfo udplite4_seq_afinfo = {"udplite", AF_INET, &udplite_table};

int udplite4_proc_net_init(net *ns) { return udp_proc_register(ns, &udplite4_seq_afinfo); }
void udplite4_proc_net_exit(net *ns) { remove_proc_entry("udplite", ns->proc_dir); }

pernet_ops udplite4_net_ops = {{}, udplite4_proc_net_init, udplite4_proc_net_exit, nullptr, nullptr, 0};

}  // namespace

proto udplite_prot = make_udplite_prot();

void udplite4_register()
{
	udp_table_setup(&udplite_table, "UDP-Lite");
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		goto out_unregister_proto;
	udplite4_protosw.prot = &udplite_prot;
	inet_register_protosw(&udplite4_protosw);
	if (register_pernet_subsys(&udplite4_net_ops))
		pr_err("UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
	return;
out_unregister_proto:
	proto_unregister(&udplite_prot);
out_register_err:
	pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
}

}  // namespace quarn
