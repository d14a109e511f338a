// /proc/sys: registered sysctl tables kept in a tree of directories,
// checked when registered, unregistered while files of them are open, and
// shown through proc inodes whose reads and writes reach each entry's
// handler.
//
// One processor without preemption: the tree changes only between sleeps.
// Every allocation happens before anything half-done is visible, and the
// tree is searched again after each one.
#include "completion.h"
#include "cred.h"
#include "diagnostics.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "nsproxy.h"
#include "poll.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

// Registration turns a path into nested sysctl_dir nodes and puts a table's entries into the last
// directory's red-black tree; lookups and listings walk that tree and make inodes pointing back at
// header and entry. Three counters govern a header: nreg for holds that keep it registered, used
// for operations in progress, and count for its memory. When nreg reaches zero the header refuses
// new users, waits for current ones and leaves the tree, and the last count frees it. Tables of
// other sets appear in the default tree as links followed into the caller's set.
sysctl_table_entry sysctl_empty_dir_marker[] = {{}};

namespace {

// One directory entry with an empty name stands for the root itself, so printed paths begin with a
// slash. sysctl_set_init gives the root of other sets this same table.
sysctl_table_entry sysctl_root_table[] = {
	{"", nullptr, 0, S_IFDIR | 0555, nullptr, nullptr, nullptr, nullptr, nullptr},
	{},
};

extern sysctl_table_root sysctl_table_root_default;

// This root is usable without any setup call. Its nreg starts at 1 and registrations add and drop
// holds above that, so they do not bring it to zero. Without a lookup routine default_set serves
// every caller, and without a permissions routine the entry's own mode counts.
sysctl_table_root sysctl_table_root_default = {
	.default_set = {
		.is_seen = nullptr,
		.dir = {
			.header = {
				.ctl_table = sysctl_root_table,
				.used = 0,
				.count = 1,
				.nreg = 1,
				.unregistering = nullptr,
				.ctl_table_arg = sysctl_root_table,
				.root = &sysctl_table_root_default,
				.set = &sysctl_table_root_default.default_set,
				.parent = nullptr,
				.node = nullptr,
				.rcu = {},
			},
			.root = {nullptr},
		},
	},
	.lookup = nullptr,
	.permissions = nullptr,
};

constexpr size_t SYSCTL_PATH_MAX = 4096;

// Valid only for a header embedded in a sysctl_dir. The header of a file table would give a
// pointer to unrelated memory, which is why find_subdir checks for a directory entry first.
sysctl_dir *dir_of(sysctl_table_header *head) { return container_of(head, &sysctl_dir::header); }

// The marker is recognised by its address, stored as the child of the directory's own entry. It
// means deliberately empty, and insert_header then refuses further tables.
bool is_empty_dir(const sysctl_table_header *head) { return head->ctl_table[0].child == sysctl_empty_dir_marker; }
void set_empty_dir(sysctl_dir *dir) { dir->header.ctl_table[0].child = sysctl_empty_dir_marker; }
void clear_empty_dir(sysctl_dir *dir) { dir->header.ctl_table[0].child = nullptr; }

// Names sort by their common bytes, then a prefix before its extensions.
int namecmp(const char *a, size_t alen, const char *b, size_t blen)
{
	// For "net" and "netfilter" the first 3 bytes are equal, so the lengths decide and "net" sorts
	// first. Lengths are passed in because a name may be a piece of a longer path with no
	// terminator.
	int cmp = memcmp(a, b, alen < blen ? alen : blen);
	if (cmp)
		return cmp;
	return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// Nodes and entries are parallel arrays, so a node's offset in header->node is also its entry's
// index: the third node belongs to ctl_table[2]. This relies on the back pointer that init_header
// sets.
sysctl_table_entry *node_entry(sysctl_node *node)
{
	return &node->header->ctl_table[node - node->header->node];
}

// Takes no hold on the header it finds. The result is good only until the next sleep unless the
// caller calls use_table or raises nreg. *phead is left alone when nothing matches.
sysctl_table_entry *find_entry(sysctl_table_header **phead, sysctl_dir *dir, const char *name, size_t len)
{
	rbtree_node *n = dir->root.rb_node;
	while (n) {
		sysctl_node *node = container_of(n, &sysctl_node::node);
		sysctl_table_entry *entry = node_entry(node);
		int cmp = namecmp(name, len, entry->procname, strlen(entry->procname));
		if (cmp < 0) {
			n = n->rb_left;
		} else if (cmp > 0) {
			n = n->rb_right;
		} else {
			*phead = node->header;
			return entry;
		}
	}
	return nullptr;
}

void sysctl_print_dir(sysctl_dir *dir)
{
	// The parents are printed first, so the names come out from the root downwards.
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	printk(KERN_CONT "%s/", dir->header.ctl_table[0].procname);
}

// Needs head->parent to be set already, since that directory's tree receives the node. A name
// already present is reported and leaves the tree unchanged.
int insert_entry(sysctl_table_header *head, sysctl_table_entry *entry)
{
	sysctl_node *node = &head->node[entry - head->ctl_table];
	sysctl_dir *dir = head->parent;
	rbtree_node **link = &dir->root.rb_node;
	rbtree_node *parent = nullptr;
	size_t len = strlen(entry->procname);
	while (*link) {
		parent = *link;
		sysctl_table_entry *cur = node_entry(container_of(parent, &sysctl_node::node));
		int cmp = namecmp(entry->procname, len, cur->procname, strlen(cur->procname));
		if (cmp < 0) {
			link = &(*link)->rb_left;
		} else if (cmp > 0) {
			link = &(*link)->rb_right;
		} else {
			printk(KERN_ERR "sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			printk(KERN_CONT "/%s\n", entry->procname);
			return -EEXIST;
		}
	}
	// The search ended at an empty child slot, which link points to. The node is hung there first
	// and the tree is rebalanced second.
	rb_link_node(&node->node, parent, link);
	rb_insert_color(&node->node, &dir->root);
	return 0;
}

void erase_entry(sysctl_table_header *head, sysctl_table_entry *entry)
{
	rb_erase(&head->node[entry - head->ctl_table].node, &head->parent->root);
}

// A new header starts with one registration, one memory reference and no users. A root directory
// passes no node, as its own entry sits in no parent's tree.
void init_header(sysctl_table_header *head, sysctl_table_root *root, sysctl_table_set *set,
		 sysctl_node *node, sysctl_table_entry *table)
{
	head->ctl_table = table;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	// Every node gets its back pointer before it can be linked, because tree searches go from node
	// to header to entry.
	if (node)
		for (sysctl_table_entry *entry = table; entry->procname; entry++, node++)
			node->header = head;
}

// The entries of head before stop leave the tree (all of them without stop).
void erase_header(sysctl_table_header *head, const sysctl_table_entry *stop = nullptr)
{
	// If insertion fails at the third entry, stop is that entry and only the first two are erased.
	// The third node was never linked, and erasing it would corrupt the tree.
	for (sysctl_table_entry *entry = head->ctl_table; entry->procname && entry != stop; entry++)
		erase_entry(head, entry);
}

// Any non-null unregistering value closes the header to new users. Each success must be matched by
// one unuse_table, or unregistration waits forever.
bool use_table(sysctl_table_header *p)
{
	if (p->unregistering)
		return false;
	p->used++;
	return true;
}

void unuse_table(sysctl_table_header *p)
{
	// Only the last user wakes the waiter. The error-pointer mark never reaches complete, because
	// it is set only with no users left and use_table admits none after it.
	if (!--p->used && p->unregistering)
		complete(p->unregistering);
}

void start_unregistering(sysctl_table_header *p)
{
	if (p->used) {
		completion wait;
		init_completion(&wait);
		// The field is set before sleeping so that use_table admits nobody new during the wait.
		// The completion lives on this stack, and the last user signals it.
		p->unregistering = &wait;
		wait_for_completion(&wait);
	} else {
		// With no users there is nothing to wait for; the error pointer serves only as a non-null
		// mark that the header is closed.
		p->unregistering = ERR_PTR<completion>(-EINVAL);
	}
	// Entries leave the tree after the wait, so until then a search can still find them, though
	// use_table refuses their header.
	erase_header(p);
}

void drop_sysctl_table(sysctl_table_header *header);
int insert_header(sysctl_dir *dir, sysctl_table_header *header);

sysctl_table_entry *lookup_entry(sysctl_table_header **phead, sysctl_dir *dir, const char *name, size_t len)
{
	sysctl_table_header *head;
	sysctl_table_entry *entry = find_entry(&head, dir, name, len);
	// An entry whose table is being removed is treated as absent. On success the caller owns a use
	// and must release it.
	if (entry && use_table(head)) {
		*phead = head;
		return entry;
	}
	return nullptr;
}

sysctl_node *first_usable_entry(rbtree_node *n)
{
	// Passes over entries of tables being removed. The node returned has its header in use, which
	// keeps it in the tree while a listing stands on it.
	for (; n; n = rb_next(n)) {
		sysctl_node *node = container_of(n, &sysctl_node::node);
		if (use_table(node->header))
			return node;
	}
	return nullptr;
}

void first_entry(sysctl_dir *dir, sysctl_table_header **phead, sysctl_table_entry **pentry)
{
	sysctl_node *node = first_usable_entry(rb_first(&dir->root));
	*phead = node ? node->header : nullptr;
	*pentry = node ? node_entry(node) : nullptr;
}

void next_entry(sysctl_table_header **phead, sysctl_table_entry **pentry)
{
	sysctl_table_header *head = *phead;
	sysctl_node *node = &head->node[*pentry - head->ctl_table];
	// The use is dropped before the step to the next node. That works because nothing sleeps in
	// between, so a waiting unregistration cannot run and erase this node first.
	unuse_table(head);
	node = first_usable_entry(rb_next(&node->node));
	*phead = node ? node->header : nullptr;
	*pentry = node ? node_entry(node) : nullptr;
}

sysctl_dir *find_subdir(sysctl_dir *dir, const char *name, size_t len)
{
	sysctl_table_header *head;
	sysctl_table_entry *entry = find_entry(&head, dir, name, len);
	// The two errors must stay distinct: get_subdir creates a directory only for -ENOENT, while
	// -ENOTDIR means a file or link already has the name.
	if (!entry)
		return ERR_PTR<sysctl_dir>(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return ERR_PTR<sysctl_dir>(-ENOTDIR);
	return dir_of(head);
}

sysctl_dir *new_dir(sysctl_table_set *set, const char *name, size_t len)
{
	// Directory, node, two table entries and name share one allocation, so freeing the directory
	// frees them all. The second entry stays zeroed and ends the table.
	size_t size = sizeof(sysctl_dir) + sizeof(sysctl_node) + 2 * sizeof(sysctl_table_entry) + len + 1;
	sysctl_dir *d = static_cast<sysctl_dir *>(kzalloc(size, GFP_KERNEL));
	if (!d)
		return nullptr;
	sysctl_node *node = reinterpret_cast<sysctl_node *>(d + 1);
	sysctl_table_entry *table = reinterpret_cast<sysctl_table_entry *>(node + 1);
	char *copy = reinterpret_cast<char *>(table + 2);
	memcpy(copy, name, len);
	// The name usually points into a longer path, so the terminator has to be added here.
	copy[len] = '\0';
	table[0].procname = copy;
	table[0].mode = S_IFDIR | 0555;
	init_header(&d->header, set->dir.header.root, set, node, table);
	return d;
}

// The subdirectory of that name, held; the hold on dir is dropped.
sysctl_dir *get_subdir(sysctl_dir *dir, const char *name, size_t len)
{
	sysctl_table_set *set = dir->header.set;
	sysctl_dir *fresh = nullptr;
	bool inserted = false;
	sysctl_dir *subdir = find_subdir(dir, name, len);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;
	// The directory is allocated before anything is changed, as the allocation may sleep. The
	// caller's hold keeps dir registered meanwhile.
	fresh = new_dir(set, name, len);
	subdir = ERR_PTR<sysctl_dir>(-ENOMEM);
	if (!fresh)
		goto failed;
	// Another registration may have made it while the allocation slept.
	subdir = find_subdir(dir, name, len);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;
	{
		int err = insert_header(dir, &fresh->header);
		subdir = ERR_PTR<sysctl_dir>(err);
		if (err)
			goto failed;
	}
	inserted = true;
	subdir = fresh;
found:
	// Adds the hold handed to the caller, for a directory found and a new one alike.
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		printk(KERN_ERR "sysctl could not get directory: ");
		sysctl_print_dir(dir);
		printk(KERN_CONT "/%*.*s %ld\n", static_cast<int>(len), static_cast<int>(len), name,
		       PTR_ERR(subdir));
	}
	// The hold is dropped on failure too, so callers must not drop it again. It comes after the
	// message, which still walks dir's names. A new subdirectory has its own count on dir from
	// insert_header, so dir stays registered.
	drop_sysctl_table(&dir->header);
	if (fresh) {
		// An inserted directory began with nreg 1 and rose to 2 at found; this drop leaves 1, the
		// caller's. One that was not inserted is in no tree and can be freed at once.
		if (inserted)
			drop_sysctl_table(&fresh->header);
		else
			kfree(fresh);
	}
	return subdir;
}

// The directory of the same path in another set.
sysctl_dir *xlate_dir(sysctl_table_set *set, sysctl_dir *dir)
{
	// Recursion climbs to the root, then looks each name up on the way back down. Any missing part
	// gives an error, and no hold is taken on the result.
	if (!dir->header.parent)
		return &set->dir;
	sysctl_dir *parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	const char *name = dir->header.ctl_table[0].procname;
	return find_subdir(parent, name, strlen(name));
}

sysctl_table_set *lookup_header_set(sysctl_table_root *root, nsproxy *namespaces)
{
	return root->lookup ? root->lookup(root, namespaces) : &root->default_set;
}

int sysctl_follow_link(sysctl_table_header **phead, sysctl_table_entry **pentry, nsproxy *namespaces)
{
	sysctl_table_header *head = *phead;
	sysctl_table_entry *entry = *pentry;
	// A link entry's data is the root it leads to. That root picks the set for the given
	// namespaces, and the same directory path and name are then searched there.
	sysctl_table_root *root = static_cast<sysctl_table_root *>(entry->data);
	sysctl_table_set *set = lookup_header_set(root, namespaces);
	sysctl_dir *dir = xlate_dir(set, head->parent);
	if (IS_ERR(dir))
		return static_cast<int>(PTR_ERR(dir));
	sysctl_table_header *h = nullptr;
	const char *name = entry->procname;
	entry = find_entry(&h, dir, name, strlen(name));
	if (!entry || !use_table(h))
		return -ENOENT;
	// The use moves from the link's header to the target's. On the error returns above, *phead is
	// unchanged and still in use, so the caller releases whichever header it has afterwards.
	unuse_table(*phead);
	*phead = h;
	*pentry = entry;
	return 0;
}

// --- Links of another set into the default tree ---------------------

sysctl_table_header *new_links(sysctl_dir *dir, sysctl_table_entry *table, sysctl_table_root *link_root)
{
	// Sizes a single block for header, nodes, entries and names. For entries "a" and "bc" that is
	// 2 nodes, 3 entries with the zeroed terminator, and 2 + 3 = 5 name bytes.
	size_t nr_entries = 0, name_bytes = 0;
	for (sysctl_table_entry *entry = table; entry->procname; entry++) {
		nr_entries++;
		name_bytes += strlen(entry->procname) + 1;
	}
	size_t size = sizeof(sysctl_table_header) + sizeof(sysctl_node) * nr_entries +
		      sizeof(sysctl_table_entry) * (nr_entries + 1) + name_bytes;
	sysctl_table_header *links = static_cast<sysctl_table_header *>(kzalloc(size, GFP_KERNEL));
	if (!links)
		return nullptr;
	sysctl_node *node = reinterpret_cast<sysctl_node *>(links + 1);
	sysctl_table_entry *link_table = reinterpret_cast<sysctl_table_entry *>(node + nr_entries);
	char *link_name = reinterpret_cast<char *>(&link_table[nr_entries + 1]);
	sysctl_table_entry *link = link_table;
	for (sysctl_table_entry *entry = table; entry->procname; entry++, link++) {
		size_t len = strlen(entry->procname) + 1;
		memcpy(link_name, entry->procname, len);
		link->procname = link_name;
		link->mode = S_IFLNK | 0777;
		// The root serves twice: sysctl_follow_link uses it to find the target, and get_links
		// compares it to tell its own links from others of the same name.
		link->data = link_root;
		link_name += len;
	}
	init_header(links, dir->header.root, dir->header.set, node, link_table);
	return links;
}

bool get_links(sysctl_dir *dir, sysctl_table_entry *table, sysctl_table_root *link_root)
{
	sysctl_table_header *head;
	// The first pass only checks, so a false return has changed no count. A directory matches a
	// directory, and a link matches only if it leads to the same root.
	for (sysctl_table_entry *entry = table; entry->procname; entry++) {
		sysctl_table_entry *link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
		if (!link)
			return false;
		if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
			continue;
		if (S_ISLNK(link->mode) && link->data == link_root)
			continue;
		return false;
	}
	// Every entry is there already: each one is shared by one more set.
	for (sysctl_table_entry *entry = table; entry->procname; entry++) {
		find_entry(&head, dir, entry->procname, strlen(entry->procname));
		head->nreg++;
	}
	return true;
}

// A table of another set (a namespace's) shows in the default tree as
// links, which the walk follows into the caller's set.
int insert_links(sysctl_table_header *head)
{
	sysctl_table_set *root_set = &sysctl_table_root_default.default_set;
	if (head->set == root_set)
		return 0;
	sysctl_dir *core_parent = xlate_dir(root_set, head->parent);
	// The parent may itself be a link in the default tree, which xlate_dir reports as -ENOTDIR.
	// Following that link already leads to this table's directory, so no further links are made.
	if (IS_ERR(core_parent))
		return 0;
	if (get_links(core_parent, head->ctl_table, head->root))
		return 0;
	// Keeps the directory registered while new_links allocates, which may sleep.
	core_parent->header.nreg++;
	sysctl_table_header *links = new_links(core_parent, head->ctl_table, head->root);
	int err = -ENOMEM;
	if (links) {
		err = 0;
		// Another registration may have added the same links during the allocation. They are then
		// shared and the new block is thrown away.
		if (get_links(core_parent, head->ctl_table, head->root)) {
			kfree(links);
		} else {
			err = insert_header(core_parent, links);
			if (err)
				kfree(links);
		}
	}
	drop_sysctl_table(&core_parent->header);
	return err;
}

void put_links(sysctl_table_header *header)
{
	sysctl_table_set *root_set = &sysctl_table_root_default.default_set;
	if (header->set == root_set)
		return;
	// Finding the matching directory starts from header->parent, so this must run while the parent
	// is still set.
	sysctl_dir *core_parent = xlate_dir(root_set, header->parent);
	if (IS_ERR(core_parent))
		return;
	for (sysctl_table_entry *entry = header->ctl_table; entry->procname; entry++) {
		sysctl_table_header *link_head;
		sysctl_table_entry *link = find_entry(&link_head, core_parent, entry->procname, strlen(entry->procname));
		if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
			     (S_ISLNK(link->mode) && link->data == header->root))) {
			drop_sysctl_table(link_head);
		} else {
			printk(KERN_ERR "sysctl link missing during unregister: ");
			sysctl_print_dir(header->parent);
			printk(KERN_CONT "/%s\n", entry->procname);
		}
	}
}

int insert_header(sysctl_dir *dir, sysctl_table_header *header)
{
	// A directory marked as deliberately empty takes no entries, whatever the table.
	if (is_empty_dir(&dir->header))
		return -EROFS;
	bool marked = false;
	if (header->ctl_table == sysctl_empty_dir_marker) {
		// Marking works only on a directory with no entries, or existing files would end up inside
		// one declared empty.
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		set_empty_dir(dir);
		marked = true;
	}
	// The header's hold on its directory. drop_sysctl_table releases it when the header goes away,
	// and the failure path below releases it if the insertion does not succeed.
	dir->header.nreg++;
	header->parent = dir;
	// Links come first because making them may allocate. The entries are then linked without
	// sleeping, so nobody sees half a table.
	int err = insert_links(header);
	if (err)
		goto fail_links;
	for (sysctl_table_entry *entry = header->ctl_table; entry->procname; entry++) {
		err = insert_entry(header, entry);
		if (err) {
			erase_header(header, entry);
			put_links(header);
			goto fail_links;
		}
	}
	return 0;
fail_links:
	if (marked)
		clear_empty_dir(dir);
	// Cleared only now because erase_header and put_links both work through the parent. The caller
	// gets the header back in no tree and still has to free it.
	header->parent = nullptr;
	drop_sysctl_table(&dir->header);
	return err;
}

void drop_sysctl_table(sysctl_table_header *header)
{
	// Read first, as the header may be freed before the parent is needed.
	sysctl_dir *parent = header->parent;
	if (--header->nreg)
		return;
	put_links(header);
	start_unregistering(header);
	// Inodes may still hold counts, in which case the memory stays until sysctl_header_put drops
	// the last one. The free waits for RCU readers.
	if (!--header->count)
		kfree_rcu(header, rcu);
	// Gives back the hold taken by insert_header. A directory left without holds is dropped in the
	// same way, so removing the only table under a/b can remove b and then a.
	if (parent)
		drop_sysctl_table(&parent->header);
}

// --- Table checks ---------------------------------------------------

int sysctl_err(const char *path, const sysctl_table_entry *table, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

// The result is the same -EINVAL each time, so a check can report and record its failure in one
// statement. The caller's format and arguments are printed inside the message through %pV.
int sysctl_err(const char *path, const sysctl_table_entry *table, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	nested_format vaf = {fmt, &args};
	printk(KERN_ERR "sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
	va_end(args);
	return -EINVAL;
}

// Whether a handler is one of the standard ones that need data and maxlen.
bool sysctl_handler_needs_data(sysctl_handler handler)
{
	return handler == proc_dostring || handler == proc_dointvec || handler == proc_dointvec_minmax ||
	       handler == proc_dointvec_jiffies || handler == proc_dointvec_userhz_jiffies ||
	       handler == proc_dointvec_ms_jiffies || handler == proc_doulongvec_minmax ||
	       handler == proc_doulongvec_ms_jiffies_minmax;
}

// Every failure is reported; any one refuses the table.
int sysctl_check_table(const char *path, sysctl_table_entry *table)
{
	int err = 0;
	for (; table->procname; table++) {
		if (table->child)
			err = sysctl_err(path, table, "Not a file");
		if (sysctl_handler_needs_data(table->proc_handler)) {
			if (!table->data)
				err = sysctl_err(path, table, "No data");
			if (!table->maxlen)
				err = sysctl_err(path, table, "No maxlen");
		}
		if (!table->proc_handler)
			err = sysctl_err(path, table, "No proc_handler");
		// Only read and write bits may be set. Mode 0755 is refused because masking leaves 0644,
		// and file-type bits are refused in the same way.
		if ((table->mode & 0666) != table->mode)
			err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
	}
	return err;
}

// --- Nested registration --------------------------------------------

int count_subheaders(sysctl_table_entry *table)
{
	// Counts the headers a nested table needs: one for the files at a level, plus those of each
	// subdirectory. A table with files and two subdirectories of files gives 3. A missing or empty
	// table counts as 1, matching the single header registered for it.
	if (!table || !table->procname)
		return 1;
	int nr_subheaders = 0;
	int has_files = 0;
	for (sysctl_table_entry *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_subheaders += count_subheaders(entry->child);
		else
			has_files = 1;
	}
	return nr_subheaders + has_files;
}

char *append_path(const char *path, char *pos, const char *name)
{
	size_t len = strlen(name);
	// The name needs len + 2 bytes with its slash and terminator, and the total must stay below
	// the limit. With "dev/" in place, adding "cdrom" gives 4 + 5 + 2 = 11, and the new end is at
	// offset 10.
	if (static_cast<size_t>(pos - path) + len + 2 >= SYSCTL_PATH_MAX)
		return nullptr;
	memcpy(pos, name, len);
	pos[len] = '/';
	pos[len + 1] = '\0';
	return pos + len + 1;
}

// Registers one level and recurses into its subdirectories. The subheader cursor moves on with
// each header made, so after an error the caller can see exactly which ones to undo.
int register_leaf_sysctl_tables(char *path, char *pos, sysctl_table_header ***subheader,
				sysctl_table_set *set, sysctl_table_entry *table)
{
	int nr_files = 0, nr_dirs = 0;
	for (sysctl_table_entry *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_dirs++;
		else
			nr_files++;
	}
	sysctl_table_entry *files = table;
	sysctl_table_entry *copied = nullptr;
	if (nr_dirs && nr_files) {
		// Files and directories mixed: the files get a table of their own.
		copied = static_cast<sysctl_table_entry *>(kcalloc(static_cast<size_t>(nr_files) + 1,
								  sizeof(sysctl_table_entry), GFP_KERNEL));
		if (!copied)
			return -ENOMEM;
		files = copied;
		sysctl_table_entry *dst = copied;
		for (sysctl_table_entry *entry = table; entry->procname; entry++)
			if (!entry->child)
				*dst++ = *entry;
	}
	// A table with neither files nor directories is registered too, which creates an empty
	// directory and agrees with count_subheaders.
	if (nr_files || !nr_dirs) {
		sysctl_table_header *header = sysctl_register_table_in_set(set, path, files);
		if (!header) {
			kfree(copied);
			return -ENOMEM;
		}
		// Replaces the table set by init_header with the private copy, or null if none was made.
		// Whoever unregisters this header reads the field to free the copy.
		header->ctl_table_arg = copied;
		**subheader = header;
		(*subheader)++;
	}
	for (sysctl_table_entry *entry = table; entry->procname; entry++) {
		if (!entry->child)
			continue;
		char *child_pos = append_path(path, pos, entry->procname);
		if (!child_pos)
			return -ENAMETOOLONG;
		int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
		// Cuts the shared path back to this level, so "dev/cdrom/" becomes "dev/" before the next
		// sibling is added.
		pos[0] = '\0';
		if (err)
			return err;
	}
	return 0;
}

sysctl_table_header *register_paths_in_set(sysctl_table_set *set, const sysctl_path_element *path,
					   sysctl_table_entry *table)
{
	sysctl_table_entry *ctl_table_arg = table;
	int nr_subheaders = count_subheaders(table);
	sysctl_table_header *header = nullptr;
	char *new_path = static_cast<char *>(kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL));
	if (!new_path)
		return nullptr;
	char *pos = new_path;
	pos[0] = '\0';
	for (const sysctl_path_element *component = path; component->procname; component++) {
		pos = append_path(new_path, pos, component->procname);
		if (!pos)
			goto out;
	}
	// Levels holding a single directory are folded into the path. A table kernel, then random,
	// then files becomes the path "kernel/random/" and one plain file table.
	while (table->procname && table->child && !table[1].procname) {
		pos = append_path(new_path, pos, table->procname);
		if (!pos)
			goto out;
		table = table->child;
	}
	if (nr_subheaders == 1) {
		header = sysctl_register_table_in_set(set, new_path, table);
		// The original nested table is recorded, not the inner one, because
		// unregister_sysctl_table counts subheaders from it.
		if (header)
			header->ctl_table_arg = ctl_table_arg;
	} else {
		// This header never enters the tree. It only carries the original table and, right behind
		// it, the array of pointers to the real headers.
		header = static_cast<sysctl_table_header *>(
			kzalloc(sizeof(*header) + sizeof(sysctl_table_header *) * static_cast<size_t>(nr_subheaders),
				GFP_KERNEL));
		if (!header)
			goto out;
		sysctl_table_header **subheaders = reinterpret_cast<sysctl_table_header **>(header + 1);
		sysctl_table_header **subh = subheaders;
		header->ctl_table_arg = ctl_table_arg;
		if (register_leaf_sysctl_tables(new_path, pos, &subh, set, table)) {
			// Undoes the headers made so far, last first. The copy's address is read beforehand
			// because unregistering may free the subheader.
			while (subh > subheaders) {
				sysctl_table_header *sub = *--subh;
				sysctl_table_entry *copied = sub->ctl_table_arg;
				unregister_sysctl_table(sub);
				kfree(copied);
			}
			kfree(header);
			header = nullptr;
		}
	}
out:
	kfree(new_path);
	return header;
}

// --- Inodes, lookup and listing -------------------------------------

sysctl_table_header *grab_header(const inode_cache *inode)
{
	// An inode with no header is taken to be the top directory and gets the default root. A
	// successful return holds a use, which header_finish gives back.
	sysctl_table_header *head = PROC_I(inode)->sysctl;
	if (!head)
		head = &sysctl_table_root_default.default_set.dir.header;
	if (!use_table(head))
		return ERR_PTR<sysctl_table_header>(-ENOENT);
	return head;
}

void header_finish(sysctl_table_header *head)
{
	// Null is accepted so that sysctl_dir_lookup can release its entry's header whether or not a
	// name was found.
	if (head)
		unuse_table(head);
}

bool sysctl_is_seen(sysctl_table_header *p)
{
	if (p->unregistering)
		return false;
	sysctl_table_set *set = p->set;
	return !set->is_seen || set->is_seen(set);
}

extern const inode_ops sysctl_file_inode_ops;
extern const file_ops sysctl_file_file_ops;
extern const dentry_ops sysctl_dentry_ops;

inode_cache *sysctl_make_inode(super_block *sb, sysctl_table_header *head, sysctl_table_entry *table)
{
	inode_cache *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->ino = get_next_ino();
	// The inode refers to the header beyond this operation, so it takes a count and not a use.
	// That keeps the memory valid without holding up unregistration; sysctl_header_put gives the
	// count back.
	head->count++;
	proc_inode_cache *ei = PROC_I(inode);
	ei->sysctl = head;
	ei->sysctl_entry = table;
	inode->atime = inode->mtime = inode->ctime = proc_time_now();
	inode->mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->mode |= S_IFREG;
		inode->ops = &sysctl_file_inode_ops;
		inode->fops = &sysctl_file_file_ops;
	} else {
		inode->mode |= S_IFDIR;
		inode->ops = &sysctl_dir_inode_ops;
		inode->fops = &sysctl_dir_file_ops;
		if (is_empty_dir(head))
			inode_set_up_empty_readonly_dir(inode);
	}
	return inode;
}

dentry *sysctl_dir_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	sysctl_table_header *head = grab_header(dir);
	if (IS_ERR(head))
		return ERR_PTR<dentry>(PTR_ERR(head));
	sysctl_table_header *h = nullptr;
	dentry *err = ERR_PTR<dentry>(-ENOENT);
	sysctl_table_entry *p = lookup_entry(&h, dir_of(head), entry->name, entry->name_len);
	if (p) {
		int ret = 0;
		if (S_ISLNK(p->mode))
			ret = sysctl_follow_link(&h, &p, get_current()->nsproxy);
		if (ret) {
			err = ERR_PTR<dentry>(ret);
		} else {
			inode_cache *inode = sysctl_make_inode(dir->sb, h, p);
			err = ERR_PTR<dentry>(-ENOMEM);
			if (inode) {
				err = nullptr;
				d_set_d_op(entry, &sysctl_dentry_ops);
				d_add(entry, inode);
			}
		}
	}
	// Released only after sysctl_make_inode has taken its own count on the header.
	header_finish(h);
	header_finish(head);
	return err;
}

// Emits one entry through a dentry of the listed directory (found or
// made); false when the emit refused or no dentry could be made.
bool sysctl_fill_cache(filp *file, dir_walk_context *ctx, sysctl_table_header *head, sysctl_table_entry *table,
		       bool *made)
{
	dentry *dir = file->path.dentry;
	name_record qname = {0, static_cast<u32>(strlen(table->procname)), table->procname};
	qname.hash = full_name_hash(qname.name, qname.len);
	*made = true;
	// A cached child is reused, so the listing shows the number of the inode it already has; a new
	// inode would get a new number.
	dentry *child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (!child) {
			*made = false;
			return false;
		}
		inode_cache *inode = sysctl_make_inode(dir->sb, head, table);
		if (!inode) {
			dput(child);
			*made = false;
			return false;
		}
		d_set_d_op(child, &sysctl_dentry_ops);
		d_add(child, inode);
	}
	inode_cache *inode = child->inode;
	bool ok = dir_emit(ctx, qname.name, static_cast<int>(qname.len), inode->ino, dt_type_of(inode->mode));
	dput(child);
	return ok;
}

int sysctl_dir_iterate(filp *file, dir_walk_context *ctx)
{
	sysctl_table_header *head = grab_header(file_inode(file));
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	if (dir_emit_dots(file, ctx)) {
		// The dots take positions 0 and 1, so entries count from 2. Resuming at 4 skips the
		// entries at 2 and 3.
		loff_t pos = 2;
		sysctl_table_header *h;
		sysctl_table_entry *entry;
		for (first_entry(dir_of(head), &h, &entry); h; next_entry(&h, &entry)) {
			if (pos++ < ctx->pos)
				continue;
			sysctl_table_header *th = h;
			sysctl_table_entry *te = entry;
			bool ok;
			bool made = true;
			// A second use for th, because following a link trades that use for one on the target.
			// The use on h must remain for next_entry to step from.
			th->used++;
			if (S_ISLNK(te->mode) && sysctl_follow_link(&th, &te, get_current()->nsproxy)) {
				// A link whose target is gone is left out.
				header_finish(th);
				ctx->pos = pos;
				continue;
			}
			ok = sysctl_fill_cache(file, ctx, th, te, &made);
			header_finish(th);
			// The position is not advanced for a refused entry, so the next call starts with it
			// again. The loop ends without next_entry, which would otherwise have released h.
			if (!ok) {
				header_finish(h);
				break;
			}
			ctx->pos = pos;
		}
	}
	header_finish(head);
	return 0;
}

// The mode bits that apply to the caller: owner for root, group for
// group 0, else the others'.
int test_perm(int mode, int op)
{
	// One class applies and the others are not consulted. With mode 0644, root is left with 6 in
	// the low bits and may write, while a caller outside group 0 is left with 4 and gets -EACCES.
	if (current_euid() == 0)
		mode >>= 6;
	else if (in_egroup_p(0))
		mode >>= 3;
	if ((op & ~mode & (ACCESS_READ | ACCESS_WRITE | ACCESS_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int sysctl_perm(sysctl_table_header *head, sysctl_table_entry *table, int op)
{
	sysctl_table_root *root = head->root;
	// A root may compute the mode per caller; otherwise the table's mode is used. Either way it is
	// the table and not the inode that decides.
	int mode = root->permissions ? root->permissions(head, table) : table->mode;
	return test_perm(mode, op);
}

int sysctl_inode_permission(inode_cache *inode, int mask)
{
	if ((mask & ACCESS_EXEC) && S_ISREG(inode->mode))
		return -EACCES;
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	int error;
	sysctl_table_entry *table = PROC_I(inode)->sysctl_entry;
	// Directories can be read and searched by everyone but not written, so files cannot be created
	// or removed through the file system.
	if (!table || S_ISDIR(inode->mode))
		error = (mask & ACCESS_WRITE) ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~ACCESS_NOT_BLOCK);
	header_finish(head);
	return error;
}

int sysctl_inode_setattr(dentry *entry, void *arg)
{
	attr_change_request *attr = static_cast<attr_change_request *>(arg);
	// Mode and owner come from the table, so requests to change them are refused. Other changes go
	// to the common proc routine.
	if (attr->valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	return proc_setattr_apply(entry->inode, attr);
}

int sysctl_inode_getattr(vfs_mount *, dentry *entry, void *arg)
{
	inode_cache *inode = entry->inode;
	file_attributes *stat = static_cast<file_attributes *>(arg);
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	generic_fillattr(inode, stat);
	sysctl_table_entry *table = PROC_I(inode)->sysctl_entry;
	// The file type comes from the inode and the permission bits from the table, so a later change
	// of the table's mode is visible.
	if (table && !S_ISDIR(inode->mode))
		stat->mode = static_cast<umode_t>((stat->mode & S_IFMT) | table->mode);
	header_finish(head);
	return 0;
}

ssize_t sysctl_call_handler(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos, int write)
{
	inode_cache *inode = file_inode(file);
	// The use is held while the handler runs, so unregistration waits for it to return. A handler
	// that removed its own table's last registration would wait for itself.
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	sysctl_table_entry *table = PROC_I(inode)->sysctl_entry;
	ssize_t error = -EPERM;
	// Permission is checked at each read and write against the current caller, not only at open.
	if (!sysctl_perm(head, table, write ? ACCESS_WRITE : ACCESS_READ)) {
		error = -EINVAL;
		if (table->proc_handler) {
			// The handler gets the requested size and leaves the number of bytes handled in its
			// place, which becomes the result if it reports no error.
			size_t res = count;
			int err = table->proc_handler(table, write, buf.cast<void>(), &res, ppos);
			error = err ? err : static_cast<ssize_t>(res);
		}
	}
	header_finish(head);
	return error;
}

ssize_t sysctl_file_read(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	return sysctl_call_handler(file, buf, count, ppos, 0);
}

ssize_t sysctl_file_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
	return sysctl_call_handler(file, user_ptr<char>(buf.addr), count, ppos, 1);
}

int sysctl_file_open(inode_cache *inode, filp *file)
{
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	sysctl_table_entry *table = PROC_I(inode)->sysctl_entry;
	// Remembers the event number as of open, so the first poll reports only changes made after it.
	if (table->poll)
		file->private_data = reinterpret_cast<void *>(static_cast<uintptr_t>(atomic_read(&table->poll->event)));
	header_finish(head);
	return 0;
}

unsigned int sysctl_file_poll(filp *file, poll_wait_table *wait)
{
	inode_cache *inode = file_inode(file);
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	sysctl_table_entry *table = PROC_I(inode)->sysctl_entry;
	unsigned int ret = DEFAULT_POLLMASK;
	if (table->proc_handler && table->poll) {
		uintptr_t event = reinterpret_cast<uintptr_t>(file->private_data);
		// The waiter is registered before the event number is read. In the other order, a
		// notification between the two steps would be missed.
		poll_wait(file, &table->poll->wait, wait);
		uintptr_t now = static_cast<uintptr_t>(atomic_read(&table->poll->event));
		// If the file was opened at event 5 and one notification came, this poll reports it and
		// stores 6, and the next stays quiet until the number moves again.
		if (event != now) {
			file->private_data = reinterpret_cast<void *>(now);
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		}
	}
	header_finish(head);
	return ret;
}

sysctl_table_header *dentry_header(const dentry *entry)
{
	return entry->inode ? PROC_I(entry->inode)->sysctl : nullptr;
}

int sysctl_dentry_revalidate(dentry *entry, unsigned int flags)
{
	// -ECHILD asks the path walk to come back in its ordinary mode, where the header may be
	// examined.
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	sysctl_table_header *head = dentry_header(entry);
	// Zero makes the walk discard the dentry and look the name up again, so names of a removed
	// table do not linger.
	return head && !head->unregistering;
}

int sysctl_dentry_delete_when_unused(const dentry *entry)
{
	sysctl_table_header *head = dentry_header(entry);
	return !head || head->unregistering;
}

int sysctl_dentry_compare(const dentry *, const dentry *candidate, unsigned int len, const char *text,
			  const name_record *name)
{
	// Zero means a match, as in a comparison. A dentry without an inode never matches.
	if (!candidate->inode || name->len != len || memcmp(name->name, text, len))
		return 1;
	// Sets can hold entries of the same name under one directory. A candidate whose set the caller
	// does not see counts as a mismatch, so the search goes on to the next one.
	sysctl_table_header *head = PROC_I(candidate->inode)->sysctl;
	return !head || !sysctl_is_seen(head);
}

const inode_ops sysctl_file_inode_ops = {
	.permission = sysctl_inode_permission,
	.setattr = sysctl_inode_setattr,
	.getattr = sysctl_inode_getattr,
};

const file_ops sysctl_file_file_ops = {
	.llseek = default_llseek,
	.read = sysctl_file_read,
	.write = sysctl_file_write,
	.poll = sysctl_file_poll,
	.open = sysctl_file_open,
};

const dentry_ops sysctl_dentry_ops = {
	.revalidate = sysctl_dentry_revalidate,
	.name_compare = sysctl_dentry_compare,
	.delete_when_unused = sysctl_dentry_delete_when_unused,
};

}  // namespace

const inode_ops sysctl_dir_inode_ops = {
	.lookup = sysctl_dir_lookup,
	.permission = sysctl_inode_permission,
	.setattr = sysctl_inode_setattr,
	.getattr = sysctl_inode_getattr,
};

const file_ops sysctl_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = sysctl_dir_iterate,
};

void sysctl_header_put(sysctl_table_header *head)
{
	// Gives back one memory reference, such as the one taken by sysctl_make_inode. It has no
	// effect on whether the table is registered.
	if (!--head->count)
		kfree_rcu(head, rcu);
}

sysctl_table_header *sysctl_register_table_in_set(sysctl_table_set *set, const char *path,
						  sysctl_table_entry *table)
{
	sysctl_table_root *root = set->dir.header.root;
	size_t nr_entries = 0;
	for (sysctl_table_entry *entry = table; entry->procname; entry++)
		nr_entries++;
	// Only the header and its nodes are allocated; the table is used in place and must stay valid
	// as long as the header is registered.
	sysctl_table_header *header = static_cast<sysctl_table_header *>(
		kzalloc(sizeof(*header) + sizeof(sysctl_node) * nr_entries, GFP_KERNEL));
	if (!header)
		return nullptr;
	sysctl_node *node = reinterpret_cast<sysctl_node *>(header + 1);
	init_header(header, root, set, node, table);
	if (sysctl_check_table(path, table))
		goto fail;
	{
		sysctl_dir *dir = &set->dir;
		// One hold travels down the path: get_subdir drops the one on the parent and returns one
		// on the child. It starts here on the set's root.
		dir->header.nreg++;
		const char *name = path;
		// Takes one component per round, ignoring repeated and trailing slashes. For
		// "kernel/random", the first round uses 6 bytes and continues at "/random"; the second
		// finds no further slash, so name becomes null and the loop ends.
		while (name) {
			while (*name == '/')
				name++;
			if (!*name)
				break;
			const char *next = strchr(name, '/');
			size_t len = next ? static_cast<size_t>(next - name) : strlen(name);
			dir = get_subdir(dir, name, len);
			// No hold is left to drop here, since get_subdir gives it up on failure as well.
			if (IS_ERR(dir))
				goto fail;
			name = next;
		}
		if (insert_header(dir, header)) {
			drop_sysctl_table(&dir->header);
			goto fail;
		}
		// insert_header took its own hold on the directory, so this one is no longer needed.
		drop_sysctl_table(&dir->header);
	}
	return header;
fail:
	// The header is in no tree at this point, so nobody else can reach it and it is freed
	// directly.
	kfree(header);
	dump_stack();
	return nullptr;
}

sysctl_table_header *register_sysctl(const char *path, sysctl_table_entry *table)
{
	return sysctl_register_table_in_set(&sysctl_table_root_default.default_set, path, table);
}

sysctl_table_header *register_sysctl_paths(const sysctl_path_element *path, sysctl_table_entry *table)
{
	return register_paths_in_set(&sysctl_table_root_default.default_set, path, table);
}

sysctl_table_header *register_sysctl_table(sysctl_table_entry *table)
{
	// An empty path, so the table's own directory levels supply the whole location.
	static const sysctl_path_element null_path[] = {{nullptr}};
	return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(sysctl_table_header *header)
{
	if (!header)
		return;
	// The shape of the original table tells whether header is a real one or the carrier of an
	// array. The caller must keep that table unchanged until this call, or the count will not fit
	// the array.
	int nr_subheaders = count_subheaders(header->ctl_table_arg);
	if (nr_subheaders > 1) {
		sysctl_table_header **subheaders = reinterpret_cast<sysctl_table_header **>(header + 1);
		for (int i = nr_subheaders - 1; i >= 0; i--) {
			sysctl_table_header *sub = subheaders[i];
			// A subheader's field is null or a copy holding only files, which both count as 1, so
			// the recursive call goes straight to drop_sysctl_table. It is read first because that
			// call may free the subheader.
			sysctl_table_entry *copied = sub->ctl_table_arg;
			unregister_sysctl_table(sub);
			kfree(copied);
		}
		kfree(header);
		return;
	}
	drop_sysctl_table(header);
}

void sysctl_set_init(sysctl_table_set *set, sysctl_table_root *root, int (*is_seen)(sysctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	// The set's root directory has no node because it is in no parent's tree; with a null parent,
	// xlate_dir stops here.
	init_header(&set->dir.header, root, set, nullptr, sysctl_root_table);
}

void sysctl_register_root_noop(sysctl_table_root *) {}

void sysctl_notify_pollers(sysctl_poll_record *poll)
{
	if (!poll)
		return;
	// The number changes before the wake-up, so a woken poller already finds it different from the
	// one it stored.
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

int proc_sys_init()
{
	proc_entry *sys = proc_mkdir("sys", nullptr);
	if (!sys)
		return -ENOMEM;
	// The plain proc directory operations are replaced, so everything below /proc/sys is looked up
	// and listed from the sysctl tree.
	sys->proc_iops = &sysctl_dir_inode_ops;
	sys->proc_fops = &sysctl_dir_file_ops;
	sys->nlink = 0;
	return sysctl_register_root_table();
}

}  // namespace quarn
