// Pending connection requests of a listener: the hashed table made when
// listening starts and torn down when it stops, and the fast-open
// requests kept after a reset. The queue's lock is bottom-half masking,
// dropped around each request's release.
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/request_sock.h"
#include "printk.h"
#include "random.h"
#include "slab.h"
#include "vmalloc.h"

namespace quarn {

int sysctl_max_syn_backlog = 256;

void reqsk_put(request_sock *req)
{
	if (!atomic_dec_and_test(&req->ref_count))
		return;
	const request_sock_ops *ops = req->req_ops;
	if (ops->destructor)
		ops->destructor(req);
	if (req->listener)
		sock_put(req->listener);
	kmem_cache_free(ops->slab, req);
}

int reqsk_listen_table_alloc(request_sock_queue *queue, unsigned int nr_table_entries)
{
	unsigned int n = nr_table_entries;
	if (n > static_cast<unsigned int>(sysctl_max_syn_backlog))
		n = static_cast<unsigned int>(sysctl_max_syn_backlog);
	if (n < 8)
		n = 8;
	// The smallest power of two above n.
	unsigned int slots = 1;
	unsigned int log2 = 0;
	while (slots <= n) {
		slots <<= 1;
		log2++;
	}
	size_t size = sizeof(reqsk_listen_table) + slots * sizeof(request_sock *);
	reqsk_listen_table *table = nullptr;
	if (size <= 32768)
		table = static_cast<reqsk_listen_table *>(kzalloc(size, GFP_KERNEL | GFP_NO_WARN | GFP_NO_RETRY));
	if (!table)
		table = static_cast<reqsk_listen_table *>(vzalloc(size));
	if (!table)
		return -ENOMEM;
	get_random_bytes(&table->hash_seed, sizeof(table->hash_seed));
	queue->accept_first = nullptr;
	table->slot_count = slots;
	table->slots_log2 = static_cast<u8>(log2);
	local_bh_disable();
	queue->listen_table = table;
	local_bh_enable();
	return 0;
}

void reqsk_listen_table_free(request_sock_queue *queue)
{
	reqsk_listen_table *table = queue->listen_table;
	queue->listen_table = nullptr;
	kvfree(table);
}

void reqsk_listen_queue_teardown(request_sock_queue *queue)
{
	local_bh_disable();
	reqsk_listen_table *table = queue->listen_table;
	queue->listen_table = nullptr;
	local_bh_enable();
	if (!table)
		return;
	if (table->added - atomic_read(&table->removed)) {
		for (u32 i = 0; i < table->slot_count; i++) {
			local_bh_disable();
			request_sock *req;
			while ((req = table->slots[i]) != nullptr) {
				table->slots[i] = req->next;
				local_bh_enable();
				atomic_inc(&table->removed);
				// An armed timer holds a reference of its own.
				if (del_timer(&req->timer))
					reqsk_put(req);
				reqsk_put(req);
				local_bh_disable();
			}
			local_bh_enable();
		}
	}
	int left = table->added - atomic_read(&table->removed);
	if (left)
		pr_err("qlen %u\n", static_cast<unsigned int>(left));
	kvfree(table);
}

void reqsk_fastopen_detach(request_sock_queue *queue, request_sock **child_req, request_sock *req, bool reset)
{
	sock *listener = req->listener;
	fastopen_queue *fq = queue->fastopen;
	*child_req = nullptr;
	local_bh_disable();
	fq->pending--;
	req->fastopen_counted = false;
	if (req->child) {
		// Not accepted yet: the accept path finishes with it.
		local_bh_enable();
		return;
	}
	if (!reset || listener->state != TCP_LISTEN) {
		local_bh_enable();
		reqsk_put(req);
		return;
	}
	// Kept for 60 s after the reset, still counting against the
	// listener's fast-open limit, so that a flood of such requests
	// cannot go around it.
	req->timer.expires = jiffies + 60 * HZ;
	req->next = nullptr;
	if (!fq->reset_tail)
		fq->reset_head = req;
	else
		fq->reset_tail->next = req;
	fq->reset_tail = req;
	fq->pending++;
	local_bh_enable();
}

}  // namespace quarn
