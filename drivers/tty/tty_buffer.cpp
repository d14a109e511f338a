// Flip buffers: the chain of buffers in which a port's driver stores
// received bytes with their flag bytes, from interrupt context and without
// sleeping, and the work that later hands them in order to the line
// discipline of the terminal reading the port.
//
// The producer shares only `committed` and the `next` link with the
// delivery work: it stores the commit before the link, the work reads the
// commit before following the link.
#include "atomic_rmw.h"
#include "slab.h"
#include "tty_internal.h"

namespace quarn {

namespace {

constexpr int FLIPBUF_MIN_SIZE = 256;
constexpr int FLIPBUF_DEFAULT_LIMIT = 65536;
// A chunk with flag bytes and the header fit one page.
constexpr int FLIPBUF_CHUNK = 1792;

void flip_buffer_reset(tty_flip_buffer *b, int size)
{
	b->next = nullptr;
	b->used = b->committed = b->consumed = 0;
	b->flags = 0;
	b->size = size;
}

tty_flip_head *port_buf(tty_port *port) { return &port->buf; }

tty_flip_buffer *flip_buffer_alloc(tty_port *port, int size)
{
	tty_flip_head *buf = port_buf(port);
	size = (size + FLIPBUF_MIN_SIZE - 1) & ~(FLIPBUF_MIN_SIZE - 1);
	tty_flip_buffer *b = nullptr;
	if (size <= FLIPBUF_MIN_SIZE) {
		size = FLIPBUF_MIN_SIZE;
		llist_entry *e = llist_del_first(&buf->recycled);
		if (e)
			b = container_of(e, &tty_flip_buffer::free_link);
	}
	if (!b) {
		// Reaching the limit exactly still allows one more buffer.
		if (atomic_read(&buf->bytes_in_use) > buf->byte_limit)
			return nullptr;
		b = static_cast<tty_flip_buffer *>(
			kmalloc(sizeof(tty_flip_buffer) + 2 * static_cast<size_t>(size), GFP_ATOMIC | __GFP_NOWARN));
		if (!b)
			return nullptr;
	}
	flip_buffer_reset(b, size);
	atomic_add(size, &buf->bytes_in_use);
	return b;
}

void tty_buffer_release_one(tty_port *port, tty_flip_buffer *b)
{
	tty_flip_head *buf = port_buf(port);
	if (b->size == 0)
		return;  // the sentinel
	atomic_sub(b->size, &buf->bytes_in_use);
	if (b->size > FLIPBUF_MIN_SIZE)
		kfree(b);
	else
		llist_add(&b->free_link, &buf->recycled);
}

int flip_room_left(tty_flip_buffer *b)
{
	return (b->flags & FLIPBUF_NO_FLAGS) ? 2 * b->size - b->used : b->size - b->used;
}

int tty_buffer_make_room(tty_port *port, int count, unsigned long wanted)
{
	tty_flip_head *buf = port_buf(port);
	tty_flip_buffer *b = buf->last;
	int left = flip_room_left(b);
	bool change = (b->flags & FLIPBUF_NO_FLAGS) && !(wanted & FLIPBUF_NO_FLAGS);
	if (!change && left >= count)
		return count;
	tty_flip_buffer *n = flip_buffer_alloc(port, count);
	if (!n)
		return change ? 0 : left;
	n->flags = wanted;
	buf->last = n;
	__atomic_store_n(&b->committed, b->used, __ATOMIC_RELEASE);
	__atomic_store_n(&b->next, n, __ATOMIC_RELEASE);
	return count;
}

}  // namespace

int tty_buffer_request_room(tty_port *port, size_t count)
{
	return tty_buffer_make_room(port, static_cast<int>(count), 0);
}

int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t count)
{
	int copied = 0;
	int want = static_cast<int>(count);
	while (copied < want) {
		int goal = want - copied < FLIPBUF_CHUNK ? want - copied : FLIPBUF_CHUNK;
		int space = tty_buffer_make_room(port, goal, 0);
		if (!space)
			break;
		tty_flip_buffer *b = port->buf.last;
		memcpy(b->chars(b->used), chars + copied, static_cast<size_t>(space));
		memcpy(b->flag_bytes(b->used), flags + copied, static_cast<size_t>(space));
		b->used += space;
		copied += space;
	}
	return copied;
}

int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t count)
{
	int copied = 0;
	int want = static_cast<int>(count);
	unsigned long wanted = flag == TTYFLAG_NORMAL ? FLIPBUF_NO_FLAGS : 0;
	while (copied < want) {
		int goal = want - copied < FLIPBUF_CHUNK ? want - copied : FLIPBUF_CHUNK;
		int space = tty_buffer_make_room(port, goal, wanted);
		if (!space)
			break;
		tty_flip_buffer *b = port->buf.last;
		memcpy(b->chars(b->used), chars + copied, static_cast<size_t>(space));
		if (!(b->flags & FLIPBUF_NO_FLAGS))
			memset(b->flag_bytes(b->used), flag, static_cast<size_t>(space));
		b->used += space;
		copied += space;
	}
	return copied;
}

int tty_prepare_flip_string(tty_port *port, u8 **chars, size_t count)
{
	int space = tty_buffer_make_room(port, static_cast<int>(count), FLIPBUF_NO_FLAGS);
	if (space) {
		tty_flip_buffer *b = port->buf.last;
		*chars = b->chars(b->used);
		if (!(b->flags & FLIPBUF_NO_FLAGS))
			memset(b->flag_bytes(b->used), TTYFLAG_NORMAL, static_cast<size_t>(space));
		b->used += space;
	}
	return space;
}

int tty_flip_add_char(tty_port *port, u8 ch, u8 flag)
{
	tty_flip_buffer *b = port->buf.last;
	bool keeps_flags = !(b->flags & FLIPBUF_NO_FLAGS);
	if (b->used < b->size && (keeps_flags || flag == TTYFLAG_NORMAL)) {
		if (keeps_flags)
			*b->flag_bytes(b->used) = flag;
		*b->chars(b->used) = ch;
		b->used++;
		return 1;
	}
	return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}

void tty_flip_buffer_push(tty_port *port)
{
	tty_flip_buffer *b = port->buf.last;
	__atomic_store_n(&b->committed, b->used, __ATOMIC_RELEASE);
	tty_schedule_work(&port->buf.deliver_work);
}

void tty_flip_setup(tty_port *port)
{
	tty_flip_head *buf = &port->buf;
	mutex_init(&buf->lock);
	flip_buffer_reset(&buf->sentinel, 0);
	buf->first = buf->last = &buf->sentinel;
	INIT_WORK(&buf->deliver_work, tty_flip_deliver_work);
	init_llist_head(&buf->recycled);
	atomic_set(&buf->bytes_in_use, 0);
	atomic_set(&buf->exclusive_holders, 0);
	buf->byte_limit = FLIPBUF_DEFAULT_LIMIT;
}

int tty_buffer_set_limit(tty_port *port, int limit)
{
	if (limit < FLIPBUF_MIN_SIZE)
		return -EINVAL;
	port->buf.byte_limit = limit;
	return 0;
}

int tty_buffer_space_avail(tty_port *port)
{
	int space = port->buf.byte_limit - atomic_read(&port->buf.bytes_in_use);
	return space > 0 ? space : 0;
}

void tty_buffer_lock_exclusive(tty_port *port)
{
	atomic_inc(&port->buf.exclusive_holders);
	mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port *port)
{
	tty_flip_head *buf = &port->buf;
	tty_flip_buffer *h = buf->first;
	bool waiting = __atomic_load_n(&h->committed, __ATOMIC_ACQUIRE) != h->consumed;
	atomic_dec(&buf->exclusive_holders);
	mutex_unlock(&buf->lock);
	if (waiting)
		tty_schedule_work(&buf->deliver_work, true);
}

void tty_flip_note_peer_done(tty *tty)
{
	unsigned long old = __atomic_load_n(&tty->flags, __ATOMIC_RELAXED);
	while (old & (1ul << TTYF_OTHER_CLOSED)) {
		if (rmw_compare_exchange(&tty->flags, &old, old | (1ul << TTYF_OTHER_DONE), false,
						__ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
			wake_up_interruptible(&tty->read_wait);
			return;
		}
	}
}

void tty_flip_deliver_work(work_struct *work)
{
	tty_flip_head *buf = container_of(work, &tty_flip_head::deliver_work);
	tty_port *port = container_of(buf, &tty_port::buf);
	tty *tty = port->input_terminal;
	if (!tty)
		return;
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return;

	mutex_lock(&buf->lock);
	for (;;) {
		if (atomic_read(&buf->exclusive_holders))
			break;
		tty_flip_buffer *h = buf->first;
		int n = __atomic_load_n(&h->committed, __ATOMIC_ACQUIRE) - h->consumed;
		if (!n) {
			tty_flip_buffer *next = __atomic_load_n(&h->next, __ATOMIC_ACQUIRE);
			if (!next) {
				tty_flip_note_peer_done(tty);
				break;
			}
			// The commit of h was stored before the link: look again
			// now that the link is seen.
			if (__atomic_load_n(&h->committed, __ATOMIC_ACQUIRE) != h->consumed)
				continue;
			buf->first = next;
			tty_buffer_release_one(port, h);
			continue;
		}
		const u8 *chars = h->chars(h->consumed);
		const u8 *flags = (h->flags & FLIPBUF_NO_FLAGS) ? nullptr : h->flag_bytes(h->consumed);
		int taken;
		if (ld->ops->receive_chars_counted) {
			taken = ld->ops->receive_chars_counted(tty, chars, flags, n);
		} else {
			if (static_cast<unsigned int>(n) > tty->receive_space)
				n = static_cast<int>(tty->receive_space);
			if (n && ld->ops->receive_chars)
				ld->ops->receive_chars(tty, chars, flags, n);
			taken = n;
		}
		h->consumed += taken;
		if (!taken)
			break;
	}
	mutex_unlock(&buf->lock);
	tty_ldisc_deref(ld);
}

void tty_flip_discard(tty *tty, tty_ldisc *ld)
{
	tty_port *port = tty->port;
	if (!port)
		return;
	tty_flip_head *buf = &port->buf;
	atomic_inc(&buf->exclusive_holders);
	mutex_lock(&buf->lock);
	while (tty_flip_buffer *next = buf->first->next) {
		tty_flip_buffer *h = buf->first;
		buf->first = next;
		tty_buffer_release_one(port, h);
	}
	buf->first->consumed = buf->first->committed;
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	tty_flip_note_peer_done(tty);
	atomic_dec(&buf->exclusive_holders);
	mutex_unlock(&buf->lock);
}

void tty_buffer_release_all(tty_port *port)
{
	tty_flip_head *buf = &port->buf;
	tty_flip_buffer *b = buf->first;
	while (b) {
		tty_flip_buffer *next = b->next;
		if (b->size)
			kfree(b);
		b = next;
	}
	llist_entry *e = llist_del_all(&buf->recycled);
	while (e) {
		llist_entry *next = e->next;
		kfree(container_of(e, &tty_flip_buffer::free_link));
		e = next;
	}
	flip_buffer_reset(&buf->sentinel, 0);
	buf->first = buf->last = &buf->sentinel;
	atomic_set(&buf->bytes_in_use, 0);
}

void tty_flip_lock_class_hook(tty_port *) {}

void tty_buffer_cancel_work(tty_port *port) { tty_cancel_work_sync(&port->buf.deliver_work); }

}  // namespace quarn
