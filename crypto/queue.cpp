// Bounded queues of asynchronous requests. Past the limit only requests
// that allow it are queued, as backlog; the caller learns that from
// -EBUSY and should slow down.
#include "crypto/algapi.h"
#include "errno.h"

namespace quarn {

void crypto_init_queue(crypto_request_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(crypto_request_queue *queue, crypto_async_request *request)
{
	int err = -EINPROGRESS;

	if (queue->qlen >= queue->max_qlen) {
		err = -EBUSY;
		if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
			return err;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}

void *__crypto_dequeue_request(crypto_request_queue *queue, unsigned int offset)
{
	if (!queue->qlen)
		return nullptr;

	queue->qlen--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;

	list_link *oldest = queue->list.next;
	list_del(oldest);
	return reinterpret_cast<char *>(list_entry(oldest, crypto_async_request, list)) - offset;
}

crypto_async_request *crypto_dequeue_request(crypto_request_queue *queue)
{
	return static_cast<crypto_async_request *>(__crypto_dequeue_request(queue, 0));
}

int crypto_tfm_in_queue(crypto_request_queue *queue, crypto_tfm *tfm)
{
	crypto_async_request *req;

	list_for_each_entry(req, &queue->list, list) {
		if (req->tfm == tfm)
			return 1;
	}
	return 0;
}

}  // namespace quarn
