// The kernel side of netlink: kernel sockets of the services, the receive
// walker of their input routines, acknowledgements and errors, dumps that
// continue as the requester reads, the capability tests on a request's
// sender, and the changes of a protocol's group count.
//
// Input routines run synchronously in the sending task, inside its
// sendmsg, and may sleep. Dump steps of an endpoint are serialised by its
// callback mutex (the protocol's, when its kernel socket gave one).
#include "af_netlink.h"

#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "module.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

// ---- Messages ------------------------------------------------------------------------------------

netlink_msg_header *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
	// nlmsg_len holds the unpadded size while the buffer grows by the aligned one. A payload of 5
	// gives a length of 21 and takes 24 bytes; the 3 padding bytes are zeroed so that no old
	// memory reaches the reader. The caller must have made sure of the room.
	int size = nlmsg_msg_size(payload);
	auto *nlh = reinterpret_cast<netlink_msg_header *>(skb_put(skb, static_cast<unsigned int>(NLMSG_ALIGN(size))));
	nlh->nlmsg_type = static_cast<u16>(type);
	nlh->nlmsg_len = static_cast<u32>(size);
	nlh->nlmsg_flags = static_cast<u16>(flags);
	nlh->nlmsg_pid = portid;
	nlh->nlmsg_seq = seq;
	if (NLMSG_ALIGN(size) != size)
		memset(reinterpret_cast<u8 *>(nlh) + size, 0, static_cast<size_t>(NLMSG_ALIGN(size) - size));
	return nlh;
}

skbuff *netlink_alloc_skb(sock *, unsigned int size, u32, gfp_t gfp) { return alloc_skb(size, gfp); }

int nlmsg_parse(const netlink_msg_header *nlh, int hdrlen, netlink_attr_header **table, int maxtype,
		const netlink_attr_policy *policy)
{
	// Without this test the attribute length worked out below could become negative.
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
		return -EINVAL;
	return nla_parse(table, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

// ---- Kernel sockets --------------------------------------------------------------------------------

namespace {

// Kernel endpoints take their input synchronously and never queue.
void netlink_kernel_data_ready_trap(sock *) { printk(KERN_ERR "netlink: data queued on a kernel socket\n"); }

netlink_listeners *netlink_alloc_listeners(unsigned int groups, gfp_t gfp)
{
	return static_cast<netlink_listeners *>(
		kzalloc(sizeof(netlink_listeners) + netlink_group_words(groups) * sizeof(u32), gfp));
}

}  // namespace

// Makes the service's endpoint at port 0 and enters the protocol in the table, or counts one more
// endpoint if it is there already. Returns null on any failure, with everything released.
sock *__netlink_kernel_create(net *ns, int unit, module *owner, const netlink_kernel_config *cfg)
{
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	socket *so;
	if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &so))
		return nullptr;
	if (netlink_endpoint_init(ns, so, cfg ? cfg->cb_mutex : nullptr, unit) < 0) {
		sock_release(so);
		return nullptr;
	}
	sock *sk = so->sk;
	// At least 32 groups, so the listener mask has at least one whole word.
	unsigned int groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
	netlink_listeners *listeners = netlink_alloc_listeners(groups, GFP_KERNEL);
	if (!listeners)
		goto out_release;

	sk->on_data_ready = netlink_kernel_data_ready_trap;
	if (cfg && cfg->input)
		nlk_sk(sk)->netlink_rcv = cfg->input;
	// Port 0 is the kernel's address. The flag is set only after the insertion succeeded, so the
	// failure path releases an ordinary endpoint.
	if (netlink_port_insert(sk, 0))
		goto out_free;
	nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;

	netlink_table_write_lock();
	{
		netlink_table_entry *tbl = &nl_table[unit];
		// The first endpoint's configuration holds for the whole protocol. Later ones, such as
		// those of other namespaces, only raise the count, and their listener mask is dropped.
		if (!tbl->registered) {
			tbl->groups = groups;
			tbl->listeners = listeners;
			tbl->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
			tbl->owner = owner;
			if (cfg) {
				tbl->bind = cfg->bind;
				tbl->unbind = cfg->unbind;
				tbl->flags = cfg->flags;
			}
			tbl->registered = 1;
		} else {
			kfree(listeners);
			tbl->registered++;
		}
	}
	netlink_table_write_unlock();
	return sk;

out_free:
	kfree(listeners);
out_release:
	// Not yet a kernel endpoint of the protocol: its release leaves the entry.
	sock_release(so);
	return nullptr;
}

void netlink_kernel_release(sock *sk) { sk_release_kernel(sk); }

// The caller holds the table write lock, which is why the allocation is atomic. The mask is
// replaced only when more words are needed: going from 32 to 64 groups does so, from 33 to 64 does
// not.
int netlink_set_group_count_locked(sock *sk, unsigned int groups)
{
	netlink_table_entry *tbl = &nl_table[sk->protocol];
	if (groups < 32)
		groups = 32;
	if (netlink_group_words(tbl->groups) < netlink_group_words(groups)) {
		netlink_listeners *fresh = netlink_alloc_listeners(groups, GFP_ATOMIC);
		if (!fresh)
			return -ENOMEM;
		netlink_listeners *old = tbl->listeners;
		memcpy(fresh->masks, old->masks, netlink_group_words(tbl->groups) * sizeof(u32));
		// The release store makes the copied bits visible before the pointer. Readers under RCU
		// may still use the old mask, so its freeing is deferred.
		__atomic_store_n(&tbl->listeners, fresh, __ATOMIC_RELEASE);
		kfree_rcu(old, rcu);
	}
	tbl->groups = groups;
	return 0;
}

int netlink_set_group_count(sock *sk, unsigned int groups)
{
	netlink_table_write_lock();
	int err = netlink_set_group_count_locked(sk, groups);
	netlink_table_write_unlock();
	return err;
}

void netlink_clear_group_members(sock *sk, unsigned int group)
{
	list_link *pos, *next;
	// Dropping an endpoint's last group can take it off this list, so the next link is fetched
	// beforehand.
	list_for_each_safe(pos, next, &nl_table[sk->protocol].mc_list) {
		netlink_endpoint *nlk = container_of(pos, &netlink_endpoint::mc_link);
		// Groups count from 1, so ngroups itself is still valid; an endpoint with a smaller bitmap
		// cannot be a member.
		if (group <= nlk->ngroups)
			netlink_set_membership(&nlk->sk, group, false);
	}
}

// ---- Capability tests --------------------------------------------------------------------------------

bool __netlink_ns_capable(const netlink_buffer_info *nsp, user_namespace *ns, int cap)
{
	// Both the opener of the socket and the current task need the capability. Otherwise a socket
	// opened without privilege could be handed to a privileged program that writes to it.
	// NETLINK_SKB_DST in the buffer's flags replaces the opener's half only.
	bool opener = false;
	if (!(nsp->flags & NETLINK_SKB_DST)) {
		socket *so = nsp->sk ? nsp->sk->owner_socket : nullptr;
		opener = so && so->file && file_ns_capable(so->file, ns, cap);
	}
	return ((nsp->flags & NETLINK_SKB_DST) || opener) && ns_capable(ns, cap);
}

bool netlink_ns_capable(const skbuff *skb, user_namespace *ns, int cap)
{
	return __netlink_ns_capable(&NETLINK_CB(skb), ns, cap);
}

bool netlink_capable(const skbuff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

// The receiving sock's namespace is owned by the initial user namespace.
bool netlink_net_capable(const skbuff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

// ---- Dumps -------------------------------------------------------------------------------------------

namespace {

// Uses up the buffer in each case. One refused by the socket filter is dropped silently, and the
// dump carries on.
void netlink_deliver_dump_buffer(sock *sk, skbuff *skb)
{
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
		return;
	}
	netlink_copy_to_taps(skb, sk);
	skb_queue_tail(&sk->receive_queue, skb);
	sk->on_data_ready(sk);
}

void netlink_dump_finish(netlink_endpoint *nlk)
{
	netlink_dump_state *cb = &nlk->cb;
	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	// Module and request are copied out before the unlock, because a new dump may refill cb as
	// soon as the mutex is free. The module is put last, after its done hook has returned.
	module *owner = cb->module;
	skbuff *request = cb->skb;
	cb->skb = nullptr;
	mutex_unlock(nlk->cb_mutex);
	module_put(owner);
	consume_skb(request);
}

}  // namespace

// Fills one buffer and queues it. A positive length from the dump hook means there may be more;
// zero or a negative value ends the dump and is sent in the NLMSG_DONE message.
int netlink_dump_step(sock *sk)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	netlink_dump_state *cb = &nlk->cb;
	mutex_lock(nlk->cb_mutex);
	int err = -EINVAL;
	if (!nlk->cb_running)
		goto out_unlock;
	err = -ENOBUFS;
	// A full receive queue stops the step before anything is produced, so the dump's position is
	// kept for a later one.
	if (sk_rmem_alloc_get(sk) >= sk->rcv_limit)
		goto out_unlock;

	{
		unsigned int alloc_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
		skbuff *skb = nullptr;
		// A reader that showed it takes more gets fewer, larger buffers,
		// while the dump fills them. A dump puts messages in while they
		// fit, so one that left a standard buffer's room unused has come
		// to its end: the next step holds the done message, or what a
		// standard buffer takes, and the larger buffer would be for
		// nothing (at the reader's 16 KiB, an allocation of pages).
		if (alloc_size < nlk->max_recvmsg_len && !cb->last_step_short) {
			// The larger buffer is only an attempt, made without warnings or retries; the standard
			// size below is the fallback.
			skb = netlink_alloc_skb(sk, static_cast<unsigned int>(nlk->max_recvmsg_len), nlk->portid,
						GFP_KERNEL | GFP_NO_WARN | GFP_NO_RETRY);
			if (skb)
				alloc_size = static_cast<unsigned int>(nlk->max_recvmsg_len);
		}
		if (!skb)
			skb = netlink_alloc_skb(sk, alloc_size, nlk->portid, GFP_KERNEL);
		if (!skb)
			goto out_unlock;
		// The allocator may give more room than asked. Reserving the excess at the front keeps the
		// dump within alloc_size, so a reader's buffer of that size can hold the message.
		skb_reserve(skb, skb_tailroom(skb) - static_cast<int>(alloc_size));
		netlink_charge_receiver(skb, sk);

		int len = cb->dump(skb, cb);
		if (len > 0) {
			cb->last_step_short = alloc_size - static_cast<unsigned int>(len) >= NLMSG_GOODSIZE;
			// The lock is dropped before delivery, and cb must not be touched after that, since
			// another step may already be running.
			mutex_unlock(nlk->cb_mutex);
			netlink_deliver_dump_buffer(sk, skb);
			return 0;
		}

		netlink_msg_header *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
						    sizeof(len), NLM_F_MULTI);
		if (!nlh) {
			kfree_skb(skb);
			goto out_unlock;
		}
		// A changed sequence count means the dumped data changed between steps, so the reader is
		// told that the result may be inconsistent. A prev_seq of 0 means no count was recorded.
		if (cb->prev_seq && cb->seq != cb->prev_seq)
			nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
		cb->prev_seq = cb->seq;
		memcpy(nlmsg_data(nlh), &len, sizeof(len));
		netlink_deliver_dump_buffer(sk, skb);
		netlink_dump_finish(nlk);
		return 0;
	}

out_unlock:
	mutex_unlock(nlk->cb_mutex);
	return err;
}

// Takes no lock, so the caller must ensure that a dump is running and that no step can run
// alongside.
void netlink_dump_abandon(netlink_endpoint *nlk)
{
	netlink_dump_state *cb = &nlk->cb;
	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	module_put(cb->module);
	consume_skb(cb->skb);
	cb->skb = nullptr;
}

int __netlink_dump_start(sock *ssk, skbuff *skb, const netlink_msg_header *nlh, const netlink_dump_request *req)
{
	// This extra reference keeps the request alive for the whole dump, as cb->nlh points into it.
	// It is dropped when the dump ends, or on the error paths here.
	skb_get(skb);
	sock *sk = netlink_lookup(ssk->protocol, NETLINK_CB(skb).portid);
	if (!sk) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	netlink_endpoint *nlk = nlk_sk(sk);
	mutex_lock(nlk->cb_mutex);
	int err = -EBUSY;
	// An endpoint has a single cb, so a second dump is refused until the running one has finished.
	if (nlk->cb_running)
		goto error_unlock;
	err = -EPROTONOSUPPORT;
	// Holds the module over later steps too, since its hooks are called long after this request
	// has returned.
	if (!try_module_get(req->module))
		goto error_unlock;
	{
		netlink_dump_state *cb = &nlk->cb;
		memset(cb, 0, sizeof(*cb));
		cb->dump = req->dump;
		cb->done = req->done;
		cb->nlh = nlh;
		cb->data = req->data;
		cb->module = req->module;
		cb->min_dump_alloc = req->min_dump_alloc;
		cb->skb = skb;
		nlk->cb_running = true;
	}
	mutex_unlock(nlk->cb_mutex);

	err = netlink_dump_step(sk);
	sock_put(sk);
	// -EINTR makes netlink_rcv_skb skip the acknowledgement, because the dump ends with its own
	// NLMSG_DONE.
	return err ? err : -EINTR;

error_unlock:
	sock_put(sk);
	mutex_unlock(nlk->cb_mutex);
	kfree_skb(skb);
	return err;
}

// ---- Answers ------------------------------------------------------------------------------------------

void netlink_ack(skbuff *in_skb, const netlink_msg_header *nlh, int err)
{
	int payload = static_cast<int>(sizeof(netlink_error_payload));
	// An error returns the whole request, a plain acknowledgement only its header. With a 4-byte
	// error code and a failed request of 36 bytes, the payload is 20 + 36 - 16 = 40.
	if (err)
		payload += static_cast<int>(nlh->nlmsg_len) - static_cast<int>(sizeof(*nlh));
	u32 portid = NETLINK_CB(in_skb).portid;
	sock *ksk = in_skb->owner_sock;
	skbuff *skb = nlmsg_new(payload, GFP_KERNEL);
	if (!skb) {
		sock *sk = netlink_lookup(ksk->protocol, portid);
		if (sk) {
			// With no memory for the answer, the sender's socket is at least marked with ENOBUFS,
			// so that it can notice the loss.
			sk->pending_error = ENOBUFS;
			sk->on_error_report(sk);
			sock_put(sk);
		}
		return;
	}
	netlink_msg_header *rep = __nlmsg_put(skb, portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, 0);
	auto *errmsg = static_cast<netlink_error_payload *>(nlmsg_data(rep));
	errmsg->error = err;
	memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
	netlink_unicast(ksk, skb, portid, MSG_DONTWAIT);
}

int netlink_rcv_skb(skbuff *skb, int (*handler)(skbuff *skb, netlink_msg_header *nlh))
{
	while (skb->len >= static_cast<u32>(NLMSG_HDRLEN)) {
		auto *nlh = reinterpret_cast<netlink_msg_header *>(skb->data);
		// A length shorter than the header or longer than the rest ends the walk without an
		// answer, as the start of the next message cannot be known.
		if (nlh->nlmsg_len < static_cast<u32>(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len)
			return 0;
		int err = 0;
		// Only requests of a service's own types reach the handler.
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = handler(skb, nlh);
			if (err == -EINTR)
				goto skip;
		}
		// Errors are answered even when no acknowledgement was asked for; success only on
		// NLM_F_ACK. The walk goes on after a failed message.
		if ((nlh->nlmsg_flags & NLM_F_ACK) || err)
			netlink_ack(skb, nlh, err);
	skip:
		u32 msglen = static_cast<u32>(NLMSG_ALIGN(static_cast<int>(nlh->nlmsg_len)));
		// The last message may lack its padding. With 21 bytes left and a length of 21, the
		// aligned 24 is cut back to 21.
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

}  // namespace quarn
