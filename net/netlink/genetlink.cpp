// Generic netlink: the family registry with its id and group-id
// allocation, request dispatch with the permission check and dumps, the
// message helpers of families, and the controller "nlctrl" that finds
// families by name or id.
//
// Locks: genl_family_rwsem (readers: the receive path and the group
// hooks; writers: registration), then genl_serial_mutex, which also
// serialises the handlers and dump steps of non-parallel families.
#include "net/genetlink.h"

#include "af_netlink.h"
#include "capability.h"
#include "errno.h"
#include "init.h"
#include "kmod.h"
#include "mutex.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "panic.h"
#include "semaphore.h"
#include "slab.h"
#include "string.h"
#include "wait.h"

namespace quarn {

// genl_unregister_family sleeps until this count reads zero, so the code that lowers it to zero
// has to wake the queue declared next to it.
atomic_t genl_sockets_closing;
DECLARE_WAIT_QUEUE_HEAD(genl_sockets_closing_wait);

namespace {

// Registration and removal take both locks before they change the buckets, so holding either one
// is enough to walk them.
DEFINE_MUTEX(genl_serial_mutex);
DECLARE_RWSEM(genl_family_rwsem);

constexpr unsigned int GENL_FAM_TAB_SIZE = 16;
list_link genl_family_buckets[GENL_FAM_TAB_SIZE];
// The candidate for the next dynamic id. It stays on the id handed out last, and the following
// search steps past it only if that id is still registered.
u16 genl_next_id = GENL_ID_CTRL;

// Group ids in use: 0, 1 (a fixed family's), 16 (the controller's), 17
// and 18 (two fixed families') from the start.
unsigned long genl_group_start = 0x00070003;
// Points at the static word until the first growth, and at a heap array from then on;
// grow_group_bitmap uses the address to tell which case it has.
unsigned long *genl_group_bitmap = &genl_group_start;
unsigned int genl_group_words = 1;

constexpr u16 GENL_ID_VFS_DQUOT = 17;
constexpr u16 GENL_ID_PMCRAID = 18;

// Families hash by id modulo the table size, so id 35 lands in bucket 3. Names have no index of
// their own.
list_link *genl_bucket(unsigned int id) { return &genl_family_buckets[id % GENL_FAM_TAB_SIZE]; }

// Needs genl_family_rwsem or the serial mutex held, and the result may be used only while the
// family is kept registered.
genl_family *genl_family_find_byid(unsigned int id)
{
	list_link *pos;
	list_for_each(pos, genl_bucket(id)) {
		genl_family *f = container_of(pos, &genl_family::family_list);
		if (f->id == id)
			return f;
	}
	return nullptr;
}

// The buckets are keyed by id, so a search by name walks the whole table. Registration relies on
// this to refuse a second family of the same name.
genl_family *genl_family_find_byname(const char *name)
{
	for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++) {
		list_link *pos;
		list_for_each(pos, &genl_family_buckets[i]) {
			genl_family *f = container_of(pos, &genl_family::family_list);
			if (!strcmp(f->name, name))
				return f;
		}
	}
	return nullptr;
}

// A linear search. Once genl_unregister_family has set n_ops to 0 it finds nothing, even though
// the ops array is still there.
const genl_command *genl_get_cmd(u8 cmd, const genl_family *family)
{
	for (unsigned int i = 0; i < family->n_ops; i++)
		if (family->ops[i].cmd == cmd)
			return &family->ops[i];
	return nullptr;
}

// An unused id from the candidate on, skipping the fixed ones.
u16 genl_generate_id()
{
	// The bound makes one full round from GENL_ID_CTRL to GENL_MAX_ID. If each id is taken or
	// reserved the result is 0, which the caller turns into -ENOMEM.
	for (int i = 0; i <= GENL_MAX_ID - GENL_ID_CTRL; i++) {
		u16 id = genl_next_id;
		if (id != GENL_ID_VFS_DQUOT && id != GENL_ID_PMCRAID && !genl_family_find_byid(id))
			return id;
		// Wraps to GENL_ID_CTRL rather than 0, because ids below it are refused by registration
		// and 0 stands for "assign one".
		if (++genl_next_id > GENL_MAX_ID)
			genl_next_id = GENL_ID_CTRL;
	}
	return 0;
}

constexpr unsigned int BITS = 8 * sizeof(unsigned long);

// The id must lie below genl_group_words * BITS; neither this nor set_group_bit checks it.
bool group_bit(unsigned int id) { return (genl_group_bitmap[id / BITS] >> (id % BITS)) & 1; }
void set_group_bit(unsigned int id, bool on)
{
	if (on)
		genl_group_bitmap[id / BITS] |= 1UL << (id % BITS);
	else
		genl_group_bitmap[id / BITS] &= ~(1UL << (id % BITS));
}

// Returns the bitmap's size in bits when nothing is free from the given place on. A start beyond
// the end comes back unchanged, so callers must compare the result with the size.
unsigned int next_zero_bit(unsigned int from)
{
	unsigned int total = genl_group_words * BITS;
	while (from < total && group_bit(from))
		from++;
	return from;
}

// Adds enough whole words for count more bits, whatever is free already. With 64-bit words, one
// word and a count of 3, the result is 1 + 1 = 2 words. On failure the old bitmap stays in use.
int grow_group_bitmap(unsigned int count)
{
	unsigned int words = genl_group_words + (count + BITS - 1) / BITS;
	unsigned long *fresh;
	// The first growth has to copy by hand, since the static word did not come from the allocator
	// and cannot go to krealloc.
	if (genl_group_bitmap == &genl_group_start) {
		fresh = static_cast<unsigned long *>(kcalloc(words, sizeof(unsigned long), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		fresh[0] = genl_group_start;
	} else {
		fresh = static_cast<unsigned long *>(krealloc(genl_group_bitmap, words * sizeof(unsigned long), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		// krealloc leaves the added tail uninitialised, and stray set bits there would look like
		// group ids in use.
		memset(fresh + genl_group_words, 0, (words - genl_group_words) * sizeof(unsigned long));
	}
	genl_group_bitmap = fresh;
	genl_group_words = words;
	return 0;
}

// A run of n consecutive free group ids.
int genl_allocate_groups(unsigned int n, unsigned int *first)
{
	// First fit. From the starting bitmap a request for 3 ids gets 2, 3 and 4. A request for 20
	// starts at 2, hits the taken 16 after 14 free ids, restarts at 19 and gets 19 to 38.
	unsigned int id = next_zero_bit(0);
	for (;;) {
		// The room for the whole run is ensured before any bit is tested, so the loop below cannot
		// read past the bitmap.
		if (id + n > genl_group_words * BITS) {
			int err = grow_group_bitmap(n);
			if (err)
				return err;
		}
		unsigned int i = 0;
		while (i < n && !group_bit(id + i))
			i++;
		if (i == n)
			break;
		// id + i is the taken bit that broke the run, so no run can start at or before it and the
		// search resumes one further on.
		id = next_zero_bit(id + i + 1);
	}
	// Bits are set only once the whole run is known to be free, so a failed growth leaves nothing
	// to undo.
	for (unsigned int i = 0; i < n; i++)
		set_group_bit(id + i, true);
	*first = id;
	return 0;
}

// Gives the family's groups their global ids and widens the netlink table to cover them. The
// caller holds both genl locks, which protect the bitmap. A family without groups returns at once
// with mcgrp_offset untouched.
int genl_validate_assign_mc_groups(genl_family *family)
{
	unsigned int n = family->n_mcgrps;
	if (!n)
		return 0;
	for (unsigned int i = 0; i < n; i++) {
		const char *name = family->mcgrps[i].name;
		// The name must be non-empty and end within GENL_NAMSIZ bytes, because it is later sent as
		// a string attribute.
		if (!name[0] || !memchr(name, '\0', GENL_NAMSIZ))
			return -EINVAL;
	}
	// Remembers whether the ids came from the bitmap search. The fixed ids are reserved from the
	// start and must not be given back when a later step fails.
	bool allocated = false;
	unsigned int first;
	if (family->id == GENL_ID_CTRL) {
		first = GENL_ID_CTRL;
	} else if (!strcmp(family->name, "NET_DM")) {
		first = 1;
	} else if (family->id == GENL_ID_VFS_DQUOT) {
		first = GENL_ID_VFS_DQUOT;
	} else if (family->id == GENL_ID_PMCRAID) {
		first = GENL_ID_PMCRAID;
	} else {
		int err = genl_allocate_groups(n, &first);
		if (err)
			return err;
		allocated = true;
	}
	family->mcgrp_offset = first;

	// The controller registers before the first socket exists. Nothing has to be widened then, as
	// genl_make_socket sizes the socket from the bitmap.
	sock *gsk = init_net.genl_sock;
	if (!gsk)
		return 0;
	unsigned int groups = genl_group_words * BITS;
	int err;
	if (family->netnsok) {
		netlink_table_write_lock();
		err = netlink_set_group_count_locked(gsk, groups);
		netlink_table_write_unlock();
	} else {
		err = netlink_set_group_count(gsk, groups);
	}
	if (err && allocated)
		for (unsigned int i = 0; i < n; i++)
			set_group_bit(first + i, false);
	return err;
}

void genl_unregister_mc_groups(genl_family *family);
void genl_ctrl_event(int event, const genl_family *family, const genl_mcast_group *grp, unsigned int grp_id);

}  // namespace

// Serialises the handlers of non-parallel families. Code that also needs genl_family_rwsem must
// take that one first, as registration does.
void genl_lock() { mutex_lock(&genl_serial_mutex); }
void genl_unlock() { mutex_unlock(&genl_serial_mutex); }

// Checks the family, then under both locks gives it an id, an attribute table and group ids before
// linking it. The family object itself is linked, not a copy, so it must stay in place until it is
// unregistered.
int __genl_register_family(genl_family *family)
{
	// Id 0 asks for a dynamic id; otherwise it must lie between GENL_ID_CTRL and GENL_MAX_ID.
	if ((family->id && family->id < GENL_ID_CTRL) || family->id > GENL_MAX_ID)
		return -EINVAL;
	if (family->n_ops && !family->ops)
		return -EINVAL;
	// Each command needs at least one of doit and dumpit, and a command number may appear once,
	// since genl_get_cmd would only ever find the first.
	for (unsigned int i = 0; i < family->n_ops; i++) {
		const genl_command *op = &family->ops[i];
		if (!op->dumpit && !op->doit)
			return -EINVAL;
		for (unsigned int j = i + 1; j < family->n_ops; j++)
			if (op->cmd == family->ops[j].cmd)
				return -EINVAL;
	}

	down_write(&genl_family_rwsem);
	genl_lock();
	int err = -EEXIST;
	if (genl_family_find_byname(family->name))
		goto errout_locked;
	if (family->id == 0) {
		u16 newid = genl_generate_id();
		err = -ENOMEM;
		if (!newid)
			goto errout_locked;
		family->id = newid;
	} else if (genl_family_find_byid(family->id)) {
		goto errout_locked;
	}

	family->attrbuf = nullptr;
	// One table is enough for a non-parallel family, because its doit handlers run one at a time
	// under the serial mutex. Parallel families allocate one per request. Attribute types index it
	// directly, hence maxattr + 1 slots.
	if (family->maxattr && !family->parallel_ops) {
		family->attrbuf = static_cast<netlink_attr_header **>(
			kmalloc((family->maxattr + 1) * sizeof(netlink_attr_header *), GFP_KERNEL));
		err = -ENOMEM;
		if (!family->attrbuf)
			goto errout_locked;
	}
	err = genl_validate_assign_mc_groups(family);
	if (err)
		goto errout_free;

	// Linking comes last, so the receive path cannot find a family whose id, table or groups are
	// still missing.
	list_add_tail(&family->family_list, genl_bucket(family->id));
	genl_unlock();
	up_write(&genl_family_rwsem);

	// The announcements go out after both locks are dropped, the family first and then its groups,
	// each with its global id.
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
	for (unsigned int i = 0; i < family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
	return 0;

errout_free:
	kfree(family->attrbuf);
	family->attrbuf = nullptr;
errout_locked:
	genl_unlock();
	up_write(&genl_family_rwsem);
	return err;
}

namespace {

void genl_unregister_mc_groups(genl_family *family)
{
	// Members are removed before the bits are cleared. Otherwise the next family given such an id
	// would inherit the old subscribers.
	sock *gsk = init_net.genl_sock;
	if (gsk) {
		netlink_table_write_lock();
		for (unsigned int i = 0; i < family->n_mcgrps; i++)
			netlink_clear_group_members(gsk, family->mcgrp_offset + i);
		netlink_table_write_unlock();
	}
	for (unsigned int i = 0; i < family->n_mcgrps; i++) {
		unsigned int grp_id = family->mcgrp_offset + i;
		// Id 1 stays reserved for the family that has it by name, so that the search never hands
		// it to another.
		if (grp_id != 1)
			set_group_bit(grp_id, false);
		genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], grp_id);
	}
}

}  // namespace

int genl_unregister_family(genl_family *family)
{
	down_write(&genl_family_rwsem);
	genl_lock();
	list_link *pos;
	list_for_each(pos, genl_bucket(family->id)) {
		genl_family *f = container_of(pos, &genl_family::family_list);
		// Ids and names must both match, so a family that was never registered ends in -ENOENT
		// instead of unlinking another one.
		if (f->id != family->id || strcmp(f->name, family->name))
			continue;
		genl_unregister_mc_groups(family);
		list_del(&family->family_list);
		family->n_ops = 0;
		// The wait must come after this release. The unbind hooks being waited for take the
		// semaphore for reading in genl_unbind_group, and would block for good against a held
		// write lock.
		up_write(&genl_family_rwsem);
		wait_event(genl_sockets_closing_wait, atomic_read(&genl_sockets_closing) == 0);
		genl_unlock();
		// The family is unlinked and the serial mutex has been held since, so no non-parallel
		// handler can still be using the shared table.
		kfree(family->attrbuf);
		family->attrbuf = nullptr;
		// n_ops is already 0, so this message carries no list of operations.
		genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
		return 0;
	}
	genl_unlock();
	up_write(&genl_family_rwsem);
	return -ENOENT;
}

// Returns the place of the family's own header, hdrsize bytes long, right behind the generic
// header; attributes follow it. Returns null when the message does not fit.
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, static_cast<int>(family->id),
					    GENL_HDRLEN + static_cast<int>(family->hdrsize), flags);
	if (!nlh)
		return nullptr;
	auto *hdr = static_cast<genl_msg_header *>(nlmsg_data(nlh));
	hdr->cmd = cmd;
	hdr->version = static_cast<u8>(family->version);
	hdr->reserved = 0;
	return reinterpret_cast<u8 *>(hdr) + GENL_HDRLEN;
}

skbuff *genlmsg_new_unicast(size_t payload, genl_request_info *info, gfp_t gfp)
{
	unsigned int size = static_cast<unsigned int>(nlmsg_total_size(NLMSG_ALIGN(static_cast<int>(payload) + GENL_HDRLEN)));
	return netlink_alloc_skb(info->dst_sk, size, info->snd_portid, gfp);
}

// netlink_unicast reports success as a positive byte count, which callers see as 0. Negative
// errors pass through.
int genlmsg_reply(skbuff *skb, genl_request_info *info)
{
	int err = netlink_unicast(info->dst_sk, skb, info->snd_portid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

// The group is the index within the family, not the global id: with mcgrp_offset 19, group 1 goes
// out as 20. The buffer is used up in either case, also when the index is out of range.
int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned int group, gfp_t gfp)
{
	if (group >= family->n_mcgrps) {
		kfree_skb(skb);
		return -EINVAL;
	}
	group = family->mcgrp_offset + group;
	NETLINK_CB(skb).dst_group = group;
	int err = netlink_broadcast(init_net.genl_sock, skb, portid, group, gfp);
	return err > 0 ? 0 : err;
}

void genl_notify(const genl_family *family, skbuff *skb, net *ns, u32 portid, u32 group,
		 const netlink_msg_header *nlh, gfp_t gfp)
{
	// The requester gets its own copy only if its request asked for an echo; without a request
	// header there is no such copy.
	int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) : 0;
	if (group >= family->n_mcgrps) {
		kfree_skb(skb);
		return;
	}
	nlmsg_notify(ns->genl_sock, skb, portid, family->mcgrp_offset + group, report, gfp);
}

// ---- Dispatch ------------------------------------------------------------------------------------

namespace {

// Dump steps run from recvmsg as well, where no genl lock is held, so the serial mutex is taken
// here around each step. cb->data carries the command, put there by genl_family_rcv_msg.
int genl_locked_dumpit(skbuff *skb, netlink_dump_state *cb)
{
	auto *ops = static_cast<const genl_command *>(cb->data);
	genl_lock();
	int rc = ops->dumpit(skb, cb);
	genl_unlock();
	return rc;
}

int genl_locked_done(netlink_dump_state *cb)
{
	auto *ops = static_cast<const genl_command *>(cb->data);
	int rc = 0;
	if (ops->done) {
		genl_lock();
		rc = ops->done(cb);
		genl_unlock();
	}
	return rc;
}

// Runs with genl_family_rwsem held for reading and, for non-parallel families, with the serial
// mutex held too. The order is length, command, permission, then dump or doit.
int genl_family_rcv_msg(genl_family *family, skbuff *skb, netlink_msg_header *nlh)
{
	int hdrlen = GENL_HDRLEN + static_cast<int>(family->hdrsize);
	// The length must cover the generic and family headers before hdr->cmd may be read.
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen)))
		return -EINVAL;
	auto *hdr = static_cast<genl_msg_header *>(nlmsg_data(nlh));
	const genl_command *ops = genl_get_cmd(hdr->cmd, family);
	if (!ops)
		return -EOPNOTSUPP;
	if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	// NLM_F_DUMP is made of two bits, so the whole mask is compared; one bit alone is an ordinary
	// request.
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		if (!ops->dumpit)
			return -EOPNOTSUPP;
		netlink_dump_request req = {};
		req.module = family->module;
		if (!family->parallel_ops) {
			req.dump = genl_locked_dumpit;
			req.done = genl_locked_done;
			req.data = const_cast<genl_command *>(ops);
			// The first dump step runs inside __netlink_dump_start and takes the serial mutex
			// through genl_locked_dumpit, so keeping it here would deadlock. It is retaken because
			// genl_dispatch unlocks it on return.
			genl_unlock();
			int rc = __netlink_dump_start(init_net.genl_sock, skb, nlh, &req);
			genl_lock();
			return rc;
		}
		req.dump = ops->dumpit;
		req.done = ops->done;
		return __netlink_dump_start(init_net.genl_sock, skb, nlh, &req);
	}

	if (!ops->doit)
		return -EOPNOTSUPP;
	netlink_attr_header **attrbuf = nullptr;
	bool private_table = false;
	if (family->maxattr && family->parallel_ops) {
		attrbuf = static_cast<netlink_attr_header **>(
			kmalloc((family->maxattr + 1) * sizeof(netlink_attr_header *), GFP_KERNEL));
		if (!attrbuf)
			return -ENOMEM;
		private_table = true;
	} else {
		// This is null for a family with maxattr 0. Parsing is then skipped and the handler sees
		// null attrs.
		attrbuf = family->attrbuf;
	}
	int err = 0;
	if (attrbuf) {
		err = nlmsg_parse(nlh, hdrlen, attrbuf, static_cast<int>(family->maxattr), ops->policy);
		if (err < 0)
			goto out;
	}
	{
		genl_request_info info = {};
		info.snd_seq = nlh->nlmsg_seq;
		info.snd_portid = NETLINK_CB(skb).portid;
		info.nlhdr = nlh;
		info.genlhdr = hdr;
		info.userhdr = reinterpret_cast<u8 *>(hdr) + GENL_HDRLEN;
		info.attrs = attrbuf;
		info.dst_sk = skb->owner_sock;
		// A failing pre_doit skips both doit and post_doit, so it must undo its own work. After
		// doit, post_doit runs whatever the result was.
		if (family->pre_doit) {
			err = family->pre_doit(ops, skb, &info);
			if (err)
				goto out;
		}
		err = ops->doit(skb, &info);
		if (family->post_doit)
			family->post_doit(ops, skb, &info);
	}
out:
	// Only the per-request table is freed; the shared one belongs to the family until it is
	// unregistered.
	if (private_table)
		kfree(attrbuf);
	return err;
}

// The message type is the family id. The read lock taken in genl_receive keeps the family found
// here registered while its handler runs.
int genl_dispatch(skbuff *skb, netlink_msg_header *nlh)
{
	genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
	if (!family)
		return -ENOENT;
	if (family->parallel_ops)
		return genl_family_rcv_msg(family, skb, nlh);
	genl_lock();
	int err = genl_family_rcv_msg(family, skb, nlh);
	genl_unlock();
	return err;
}

void genl_receive(skbuff *skb)
{
	down_read(&genl_family_rwsem);
	netlink_rcv_skb(skb, genl_dispatch);
	up_read(&genl_family_rwsem);
}

// The family owning a global group id.
genl_family *genl_group_owner(int group)
{
	unsigned int id = static_cast<unsigned int>(group);
	for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++) {
		list_link *pos;
		list_for_each(pos, &genl_family_buckets[i]) {
			genl_family *f = container_of(pos, &genl_family::family_list);
			if (f->n_mcgrps && id >= f->mcgrp_offset && id < f->mcgrp_offset + f->n_mcgrps)
				return f;
		}
	}
	return nullptr;
}

// Turns the global group id into the family's own index for the hook. A group nobody owns gives
// -ENOENT, and a family without a hook accepts each join.
int genl_bind_group(net *ns, int group)
{
	down_read(&genl_family_rwsem);
	int err = -ENOENT;
	genl_family *f = genl_group_owner(group);
	if (f)
		err = f->mcast_bind ? f->mcast_bind(ns, group - static_cast<int>(f->mcgrp_offset)) : 0;
	up_read(&genl_family_rwsem);
	return err;
}

void genl_unbind_group(net *ns, int group)
{
	down_read(&genl_family_rwsem);
	genl_family *f = genl_group_owner(group);
	if (f && f->mcast_unbind)
		f->mcast_unbind(ns, group - static_cast<int>(f->mcgrp_offset));
	up_read(&genl_family_rwsem);
}

// ---- The controller ------------------------------------------------------------------------------

genl_family genl_ctrl = {};

// Writes one complete family message or takes it back. A negative result means it did not fit, and
// the dump relies on the buffer then holding only whole messages.
int ctrl_fill_info(const genl_family *family, u32 portid, u32 seq, int flags, skbuff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;
	if (family->n_ops) {
		netlink_attr_header *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
		if (!nla_ops)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_ops; i++) {
			const genl_command *op = &family->ops[i];
			// The capability bits are worked out from the pointers present, so families need not
			// set them. A command with doit and a policy but no dumpit gets GENL_CMD_CAP_DO and
			// GENL_CMD_CAP_HASPOL.
			u32 op_flags = op->flags;
			if (op->dumpit)
				op_flags |= GENL_CMD_CAP_DUMP;
			if (op->doit)
				op_flags |= GENL_CMD_CAP_DO;
			if (op->policy)
				op_flags |= GENL_CMD_CAP_HASPOL;
			// The nested entries are numbered from 1 by position; the command itself is in
			// CTRL_ATTR_OP_ID.
			netlink_attr_header *nest = nla_nest_start(skb, static_cast<int>(i + 1));
			if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, op->cmd) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}
	if (family->n_mcgrps) {
		netlink_attr_header *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!nla_grps)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_mcgrps; i++) {
			netlink_attr_header *nest = nla_nest_start(skb, static_cast<int>(i + 1));
			if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_grps);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	// Cuts the buffer back to before this message, open nests included.
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(const genl_family *family, const genl_mcast_group *grp, unsigned int grp_id, u32 portid,
			 u32 seq, int flags, skbuff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, static_cast<u16>(family->id)))
		goto nla_put_failure;
	{
		// The single group is wrapped in the same two levels of nesting as the list in
		// ctrl_fill_info, so readers can parse both alike.
		netlink_attr_header *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
		netlink_attr_header *nest = nla_grps ? nla_nest_start(skb, 1) : nullptr;
		if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp_id) ||
		    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
			goto nla_put_failure;
		nla_nest_end(skb, nest);
		nla_nest_end(skb, nla_grps);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// The position is kept as bucket and index between steps. Registration may change the table
// between two steps, so the position counts entries rather than pointing at one.
int ctrl_dumpfamily(skbuff *skb, netlink_dump_state *cb)
{
	int chains_to_skip = static_cast<int>(cb->args[0]);
	int fams_to_skip = static_cast<int>(cb->args[1]);
	int i = 0, n = 0;
	for (i = chains_to_skip; i < static_cast<int>(GENL_FAM_TAB_SIZE); i++) {
		// n is the position of the family at hand: the one that did not
		// fit is saved and comes first in the next buffer.
		n = 0;
		list_link *pos;
		list_for_each(pos, &genl_family_buckets[i]) {
			genl_family *rt = container_of(pos, &genl_family::family_list);
			if (n < fams_to_skip) {
				n++;
				continue;
			}
			if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
					   CTRL_CMD_NEWFAMILY) < 0)
				goto errout;
			n++;
		}
		// The saved index applies only to the bucket where the last step stopped; later buckets
		// start from their first family.
		fams_to_skip = 0;
	}
errout:
	// After a full walk i equals the table size, so the next step adds nothing and returns 0,
	// which ends the dump.
	cb->args[0] = i;
	cb->args[1] = n;
	return static_cast<int>(skb->len);
}

const netlink_attr_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
	{},
	{attr_policy_u16, 0},
	{attr_policy_nul_string, GENL_NAMSIZ - 1},
	{}, {}, {}, {}, {},
};

// With both attributes given, the name decides, as its lookup overwrites the result of the id.
// With neither, the answer is -EINVAL.
int ctrl_getfamily(skbuff *, genl_request_info *info)
{
	genl_family *res = nullptr;
	int err = -EINVAL;
	if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
		err = -ENOENT;
	}
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		const char *name = static_cast<const char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
		res = genl_family_find_byname(name);
		if (!res) {
			// Loading a module may register a family, which needs both locks, so they are dropped
			// in reverse order and retaken in the usual one. The name is looked up again because
			// the table may have changed meanwhile.
			genl_unlock();
			up_read(&genl_family_rwsem);
			request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
			down_read(&genl_family_rwsem);
			genl_lock();
			res = genl_family_find_byname(name);
		}
		err = -ENOENT;
	}
	if (!res)
		return err;
	skbuff *msg = netlink_alloc_skb(info->dst_sk, NLMSG_GOODSIZE, info->snd_portid, GFP_KERNEL);
	if (!msg)
		return -ENOBUFS;
	err = ctrl_fill_info(res, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
	if (err < 0) {
		kfree_skb(msg);
		return err;
	}
	return genlmsg_reply(msg, info);
}

void genl_ctrl_event(int event, const genl_family *family, const genl_mcast_group *grp, unsigned int grp_id)
{
	sock *gsk = init_net.genl_sock;
	// Before the first socket exists there is nobody to tell, so the controller's own registration
	// sends nothing.
	if (!gsk)
		return;
	skbuff *msg = alloc_skb(NLMSG_GOODSIZE, family->netnsok ? GFP_ATOMIC : GFP_KERNEL);
	if (!msg)
		return;
	int err;
	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		// Port id and sequence number are 0, since an event answers no request.
		err = ctrl_fill_info(family, 0, 0, 0, msg, static_cast<u8>(event));
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP:
		err = ctrl_fill_mcgrp_info(family, grp, grp_id, 0, 0, 0, msg, static_cast<u8>(event));
		break;
	default:
		err = -EINVAL;
		break;
	}
	if (err < 0) {
		kfree_skb(msg);
		return;
	}
	genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, family->netnsok ? GFP_ATOMIC : GFP_KERNEL);
}

const genl_command genl_ctrl_ops[] = {
	{ctrl_policy, ctrl_getfamily, ctrl_dumpfamily, nullptr, CTRL_CMD_GETFAMILY, 0, 0},
};
const genl_mcast_group genl_ctrl_groups[] = {
	{"notify"},
};

// Runs for each network namespace. The group count is taken from the bitmap, so families
// registered earlier are covered. Failure is fatal for init_net and gives -ENOMEM for others.
int genl_make_socket(net *ns)
{
	netlink_kernel_config cfg = {};
	cfg.groups = genl_group_words * BITS;
	cfg.flags = NL_CFG_F_NONROOT_RECV;
	cfg.input = genl_receive;
	cfg.bind = genl_bind_group;
	cfg.unbind = genl_unbind_group;
	ns->genl_sock = netlink_kernel_create(ns, NETLINK_GENERIC, &cfg);
	if (!ns->genl_sock && ns == &init_net)
		panic("GENL: Cannot initialize generic netlink\n");
	return ns->genl_sock ? 0 : -ENOMEM;
}

void genl_release_socket(net *ns)
{
	netlink_kernel_release(ns->genl_sock);
	ns->genl_sock = nullptr;
}

pernet_ops genl_pernet_ops = {
	.list = {},
	.init = genl_make_socket,
	.exit = genl_release_socket,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int genl_boot()
{
	// An all-zero list head is not an empty list, so the buckets must be set up before the first
	// registration searches them.
	for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++)
		INIT_LIST_HEAD(&genl_family_buckets[i]);
	genl_ctrl.id = GENL_ID_CTRL;
	strlcpy(genl_ctrl.name, "nlctrl", sizeof(genl_ctrl.name));
	genl_ctrl.version = 0x2;
	genl_ctrl.maxattr = CTRL_ATTR_MAX;
	genl_ctrl.netnsok = true;
	genl_ctrl.ops = genl_ctrl_ops;
	genl_ctrl.n_ops = 1;
	genl_ctrl.mcgrps = genl_ctrl_groups;
	genl_ctrl.n_mcgrps = 1;
	int err = __genl_register_family(&genl_ctrl);
	if (err < 0)
		panic("GENL: Cannot register controller: %d\n", err);
	// The sockets come after the controller, so requests can only arrive once it can answer them.
	err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		panic("GENL: Cannot initialize generic netlink\n");
	return 0;
}

}  // namespace

// After the device core and the packet scheduler.
subsys_initcall(genl_boot);

}  // namespace quarn
