// The collector of local sockets kept alive only by messages in flight:
// a socket passed in a message queued on another socket holds a file
// reference that no close ever drops. A collection finds the sockets
// whose every file reference sits in queues of other such sockets and
// frees the messages that form the cycles.
#include "file.h"
#include "net/af_unix.h"
#include "sched.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

unsigned int unix_inflight_total;
bool unix_gc_running;

namespace {

list_link unix_inflight_list = LIST_HEAD_INIT(unix_inflight_list);
list_link unix_gc_candidates = LIST_HEAD_INIT(unix_gc_candidates);
DECLARE_WAIT_QUEUE_HEAD(unix_gc_waitq);

using gc_action = void (*)(unix_sock *u);

void dec_inflight(unix_sock *u) { u->inflight_count--; }
void inc_inflight(unix_sock *u) { u->inflight_count++; }
void inc_inflight_move_tail(unix_sock *u)
{
	u->inflight_count++;
	// Reachable from a socket found reachable: the walk reaches it again.
	if (u->gc_marks & UNIX_GC_MAYBE_CYCLE)
		list_move_tail(&u->gc_link, &unix_gc_candidates);
}

void scan_inflight(sock *x, gc_action action, skbuff_queue_head *hitlist)
{
	skbuff *skb, *next;
	skb_queue_walk_safe(&x->receive_queue, skb, next)
	{
		scm_file_list *files = UNIXCB(skb)->files;
		if (!files)
			continue;
		bool hit = false;
		for (int i = files->count - 1; i >= 0; i--) {
			sock *s = unix_sock_from_file(files->fp[i]);
			if (s && (unix_sk(s)->gc_marks & UNIX_GC_CANDIDATE)) {
				hit = true;
				action(unix_sk(s));
			}
		}
		if (hit && hitlist) {
			__skb_unlink(skb, &x->receive_queue);
			__skb_queue_tail(hitlist, skb);
		}
	}
}

void scan_children(sock *x, gc_action action, skbuff_queue_head *hitlist)
{
	if (x->state != TCP_LISTEN) {
		scan_inflight(x, action, hitlist);
		return;
	}
	// A listener's queue holds embryos, its children here: their queues
	// carry the messages, and a message of a cycle through one goes on
	// the hit list as well as any other.
	list_link embryos = LIST_HEAD_INIT(embryos);
	skbuff *skb, *next;
	skb_queue_walk_safe(&x->receive_queue, skb, next)
	{
		unix_sock *u = unix_sk(skb->owner_sock);
		if (list_empty(&u->gc_link))
			list_add_tail(&u->gc_link, &embryos);
	}
	while (!list_empty(&embryos)) {
		unix_sock *u = list_first_entry(&embryos, unix_sock, gc_link);
		scan_inflight(&u->sk, action, hitlist);
		list_del_init(&u->gc_link);
	}
}

}  // namespace

sock *unix_sock_from_file(filp *file)
{
	inode_cache *inode = file->inode;
	if (!inode || !S_ISSOCK(inode->mode) || (file->mode & FMODE_PATH))
		return nullptr;
	socket *so = SOCKET_I(inode);
	if (so && so->sk && so->call_ops && so->call_ops->family == AF_UNIX)
		return so->sk;
	return nullptr;
}

void unix_fd_mark_inflight(filp *file)
{
	sock *s = unix_sock_from_file(file);
	if (!s)
		return;
	unix_sock *u = unix_sk(s);
	if (u->inflight_count++ == 0)
		list_add_tail(&u->gc_link, &unix_inflight_list);
	unix_inflight_total++;
}

void unix_fd_unmark_inflight(filp *file)
{
	sock *s = unix_sock_from_file(file);
	if (!s)
		return;
	unix_sock *u = unix_sk(s);
	if (--u->inflight_count == 0)
		list_del_init(&u->gc_link);
	unix_inflight_total--;
}

void unix_gc_wait_busy()
{
	if (unix_inflight_total > UNIX_GC_THRESHOLD && !unix_gc_running)
		unix_gc_collect();
	wait_event(unix_gc_waitq, !unix_gc_running);
}

void unix_gc_collect()
{
	if (unix_gc_running)
		return;
	unix_gc_running = true;

	unix_sock *u, *next;
	list_for_each_entry_safe(u, next, &unix_inflight_list, gc_link)
	{
		filp *file = u->sk.owner_socket ? u->sk.owner_socket->file : nullptr;
		if (!file)
			continue;
		long total = atomic_read(&file->count);
		if (total == u->inflight_count) {
			list_move_tail(&u->gc_link, &unix_gc_candidates);
			u->gc_marks = UNIX_GC_CANDIDATE | UNIX_GC_MAYBE_CYCLE;
		}
	}

	list_for_each_entry(u, &unix_gc_candidates, gc_link) scan_children(&u->sk, dec_inflight, nullptr);

	// The walk's cursor: entries move behind it while it runs.
	list_link cursor;
	list_add(&cursor, &unix_gc_candidates);
	list_link not_cycle = LIST_HEAD_INIT(not_cycle);
	while (cursor.next != &unix_gc_candidates) {
		u = list_entry(cursor.next, unix_sock, gc_link);
		list_move(&cursor, &u->gc_link);
		if (u->inflight_count > 0) {
			list_move_tail(&u->gc_link, &not_cycle);
			u->gc_marks &= static_cast<u8>(~UNIX_GC_MAYBE_CYCLE);
			scan_children(&u->sk, inc_inflight_move_tail, nullptr);
		}
	}
	list_del(&cursor);

	// What is left forms the cycles: its children get back the counts the
	// first pass took, and the messages that carry them go on the hit
	// list. The sockets found reachable still count as candidates here:
	// a child of the garbage may be one of them, and it too lost a count
	// in the first pass.
	skbuff_queue_head hitlist;
	skb_queue_head_init(&hitlist);
	list_for_each_entry(u, &unix_gc_candidates, gc_link) scan_children(&u->sk, inc_inflight, &hitlist);

	while (!list_empty(&not_cycle)) {
		u = list_first_entry(&not_cycle, unix_sock, gc_link);
		u->gc_marks &= static_cast<u8>(~UNIX_GC_CANDIDATE);
		list_move_tail(&u->gc_link, &unix_inflight_list);
	}

	skb_queue_purge(&hitlist);
	// Whatever the freed messages did not release goes back, unmarked.
	while (!list_empty(&unix_gc_candidates)) {
		u = list_first_entry(&unix_gc_candidates, unix_sock, gc_link);
		u->gc_marks = 0;
		list_move_tail(&u->gc_link, &unix_inflight_list);
	}

	unix_gc_running = false;
	wake_up_all(&unix_gc_waitq);
}

}  // namespace quarn
