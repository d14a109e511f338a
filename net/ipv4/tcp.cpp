// The TCP sock's life outside the data path: initialisation of a new sock,
// the state setter every state change goes through, and the state table
// close and shutdown walk.
#include "interrupt.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net_namespace.h"

namespace quarn {

u64 tcp_sockets_allocated;
int tcp_orphan_count;

const u8 tcp_close_transitions[16] = {
	TCP_CLOSE,			    // 0: unused
	TCP_FIN_WAIT1 | TCP_ACTION_FIN,	    // ESTABLISHED
	TCP_CLOSE,			    // SYN_SENT
	TCP_FIN_WAIT1 | TCP_ACTION_FIN,	    // SYN_RECV
	TCP_FIN_WAIT1,			    // FIN_WAIT1
	TCP_FIN_WAIT2,			    // FIN_WAIT2
	TCP_CLOSE,			    // TIME_WAIT
	TCP_CLOSE,			    // CLOSE
	TCP_LAST_ACK | TCP_ACTION_FIN,	    // CLOSE_WAIT
	TCP_LAST_ACK,			    // LAST_ACK
	TCP_CLOSE,			    // LISTEN
	TCP_CLOSING,			    // CLOSING
	TCP_CLOSE,			    // NEW_SYN_RECV
	0, 0, 0,
};

void tcp_set_state(sock *sk, int state)
{
	int oldstate = sk->state;
	u32 *mib = ipv4_mib_of(sock_net(sk))->tcp;

	switch (state) {
	case TCP_ESTABLISHED:
		if (oldstate != TCP_ESTABLISHED)
			snmp_inc_stats(mib, TCP_MIB_CURRESTAB);
		break;
	case TCP_CLOSE:
		if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
			snmp_inc_stats(mib, TCP_MIB_ESTABRESETS);
		if (sk->cur_proto->unhash)
			sk->cur_proto->unhash(sk);
		if (inet_csk(sk)->bind_hash && !(sk->user_set & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
		[[fallthrough]];
	default:
		if (oldstate == TCP_ESTABLISHED) {
			unsigned long flags = arch_local_irq_save();
			mib[TCP_MIB_CURRESTAB]--;
			arch_local_irq_restore(flags);
		}
	}
	// Written last: the sock is out of the tables before it reads CLOSE.
	sk->state = static_cast<u8>(state);
}

bool tcp_close_next_state(sock *sk)
{
	int next = tcp_close_transitions[sk->state & 0xf];
	tcp_set_state(sk, next & TCP_STATE_MASK);
	return next & TCP_ACTION_FIN;
}

void tcp_init_sock_fields(tcp_socket *tp)
{
	inet_conn_sock *icsk = &tp->inet_conn;
	sock *sk = &icsk->inet.sk;

	tp->ooo_queue.next = tp->ooo_queue.prev = reinterpret_cast<skbuff *>(&tp->ooo_queue);
	tp->ooo_queue.qlen = 0;
	tp->prequeue.next = tp->prequeue.prev = reinterpret_cast<skbuff *>(&tp->prequeue);
	tp->prequeue.qlen = 0;
	tp->prequeue_reader = nullptr;
	tp->prequeue_len = 0;
	tp->prequeue_memory = 0;
	INIT_LIST_HEAD(&tp->small_queue_link);

	icsk->rto = 250;  // 1 s
	tp->rtt_mdev_x4_us = 1000000;

	tp->cwnd = TCP_INIT_CWND;
	tp->ssthresh = TCP_INFINITE_SSTHRESH;
	tp->cwnd_cap = ~0u;
	tp->cached_mss = TCP_MSS_DEFAULT;

	tp->reordering = static_cast<u32>(sysctl_tcp_reordering);
	tp->early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 && !sysctl_tcp_thin_dupack &&
			    sysctl_tcp_reordering == 3;

	tp->timestamp_offset = 0;
	sk->state = TCP_CLOSE;
	sk->on_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_NO_WRITE_SPACE_CALL);
	icsk->sync_mss = tcp_sync_mss;

	sk->snd_limit = sysctl_tcp_wmem[1];
	sk->rcv_limit = sysctl_tcp_rmem[1];
}

int tcp_init_sock(sock *sk)
{
	tcp_init_xmit_timers(sk);
	tcp_init_sock_fields(tcp_sk(sk));
	tcp_ca_assign(sk);
	local_bh_disable();
	tcp_sockets_allocated++;
	local_bh_enable();
	return 0;
}

}  // namespace quarn
