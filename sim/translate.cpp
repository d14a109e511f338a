// The block cache and the run loop of translated code. Blocks are made on
// first use from the code in RAM, found again by physical address and the
// virtual address they were made for, and die when a word they were made
// from is written. A block runs as host code (jit_x86.cpp) where the host
// has a code generator, else as a threaded sequence of the interpreter's
// own handlers, pre-decoded, without the fetch of each instruction. Host
// code exits that lead to a known address are chained to the block there
// once it exists.
#include "translate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define unlikely(x) __builtin_expect(!!(x), 0)

namespace sim {

namespace {

// The cache starts afresh when its records outgrow this.
constexpr size_t kMetaLimit = 256u << 20;

}  // namespace

void *Arena::alloc(size_t bytes, size_t align)
{
	size_t pad = (align - ((uintptr_t)cur_ & (align - 1))) & (align - 1);
	if (!cur_ || pad + bytes > room_) {
		size_t size = bytes + align > chunk_ ? bytes + align : chunk_;
		chunks_.emplace_back(new u8[size]);
		cur_ = chunks_.back().get();
		room_ = size;
		pad = (align - ((uintptr_t)cur_ & (align - 1))) & (align - 1);
	}
	void *p = cur_ + pad;
	cur_ += pad + bytes;
	room_ -= pad + bytes;
	used_ += pad + bytes;
	return p;
}

void Arena::reset()
{
	chunks_.clear();
	cur_ = nullptr;
	room_ = 0;
	used_ = 0;
}

namespace {

inline u32 word_of(u32 pa) { return (pa & 0xFFF) >> 2; }

void recompute_cover(CodePage &p)
{
	memset(p.covered, 0, sizeof p.covered);
	for (Block *b = p.blocks; b; b = b->next_in_page) {
		u32 w = word_of(b->pa);
		for (u32 i = 0; i < b->words; i++)
			p.covered[(w + i) / 64] |= 1ull << ((w + i) % 64);
	}
}

// Unlinks b from its page; its records stay until the next flush, so a
// block that is still running when it dies finishes safely.
void kill(Translator &t, CodePage &p, Block *b)
{
	t.kills++;
	Block **pp = &p.at[word_of(b->pa)];
	while (*pp != b)
		pp = &(*pp)->next_at;
	*pp = b->next_at;
	pp = &p.blocks;
	while (*pp != b)
		pp = &(*pp)->next_in_page;
	*pp = b->next_in_page;
	b->dead = true;
	if (b->code)
		jit_unlink(t.jit, *b);
}

bool overlaps(const Block *b, u32 pa, u32 len)
{
	return pa < b->pa + 4u * b->words && b->pa < pa + len;
}

Block *find(Translator &t, u32 pa, u32 vpc)
{
	CodePage *p = t.pages[pa >> kPageShift];
	if (!p)
		return nullptr;
	for (Block *b = p->at[word_of(pa)]; b; b = b->next_at)
		if (b->vpc == vpc)
			return b;
	return nullptr;
}

u32 jump_target(u32 pc, const DInsn &d) { return ((pc + 4) & 0xF0000000u) | d.imm; }

// Whether the instruction at c.pc, whose fetched slot is d, has a delay
// slot (a slot from RAM may still wait for its first decoding).
bool is_branch_at(Cpu &c, const DInsn &d)
{
	DInsn now = d;
	if (c.fetch_vpage == (c.pc & kPageMask)) {
		u32 w;
		memcpy(&w, c.ram + c.fetch_ppage + (c.pc & 0xFFF), 4);
		cpu_decode(w, now);
	}
	Op op = cpu_op(now.fn);
	return op_is_branch(op) || op == Op::Self;
}

// Decodes the run at pc (physical pa) into a new block; null when its
// first instruction is one the interpreter must run itself (a spin on a
// branch to itself, a branch whose delay slot is on the next page).
Block *make_block(Cpu &c, Translator &t, u32 pc, u32 pa)
{
	u32 room = kSlotsPerPage - word_of(pa);
	u32 limit = room < kMaxBlock - 1 ? room : kMaxBlock - 1;
	DInsn d[kMaxBlock];
	u32 w[kMaxBlock];
	const u8 *code = c.ram + pa;
	u32 k = 0;
	bool branch = false;
	while (k < limit) {
		// Runs stop short of a breakpoint: the dispatcher stops there.
		if (k && c.breakpoints && c.breakpoints->count(pc + 4 * k))
			break;
		memcpy(&w[k], code + 4 * k, 4);
		cpu_decode(w[k], d[k]);
		Op op = cpu_op(d[k].fn);
		if (op == Op::Self || (op == Op::J && jump_target(pc + 4 * k, d[k]) == pc + 4 * k))
			break;
		k++;
		if (op_is_branch(op)) {
			branch = true;
			break;
		}
		if (op_ends_run(op))
			break;
	}
	if (branch && (k == room || (c.breakpoints && c.breakpoints->count(pc + 4 * k)))) {
		// Its delay slot is on the next page, or a breakpoint: the
		// branch runs alone.
		k--;
		branch = false;
	}
	if (k == 0)
		return nullptr;
	u32 words = k;
	if (branch) {
		memcpy(&w[words++], code + 4 * k, 4);
		cpu_decode(w[k], d[k]);
	}

	if (t.meta.used() > kMetaLimit)
		tx_flush(c);
	Block *b;
	bool fresh = false;
	for (;;) {
		b = (Block *)t.meta.alloc(sizeof(Block));
		b->vpc = pc;
		b->pa = pa;
		b->n = (u16)words;
		b->words = (u16)words;
		b->ninsn = (u16)k;
		b->dead = false;
		b->insns = (DInsn *)t.meta.alloc(sizeof(DInsn) * words);
		memcpy(b->insns, d, sizeof(DInsn) * words);
		b->ops = (Op *)t.meta.alloc(words, 1);
		for (u32 i = 0; i < words; i++)
			b->ops[i] = cpu_op(d[i].fn);
		b->src = (u32 *)t.meta.alloc(4 * words, 4);
		memcpy(b->src, w, 4 * words);
		b->code = nullptr;
		b->incoming = nullptr;
		b->succ = nullptr;
		if (!t.jit || jit_translate(t.jit, c, *b))
			break;
		if (fresh)
			break;  // too big for even an empty code space: threaded
		// The code space is full: start afresh.
		tx_flush(c);
		fresh = true;
	}
	CodePage *&pg = t.pages[pa >> kPageShift];
	if (!pg) {
		pg = new CodePage;
		memset(pg, 0, sizeof *pg);
	}
	u32 first = word_of(pa);
	b->next_at = pg->at[first];
	pg->at[first] = b;
	b->next_in_page = pg->blocks;
	pg->blocks = b;
	for (u32 i = 0; i < words; i++)
		pg->covered[(first + i) / 64] |= 1ull << ((first + i) % 64);
	t.blocks_made++;
	return b;
}

// The block's instructions one after another, as the interpreter would
// run them; a branch runs its delay slot itself. The slice holds them all,
// so only exit_req can stop the run early.
void run_threaded(Cpu &c, const Block &b)
{
	const DInsn *d = b.insns, *end = d + b.ninsn;
	do {
		c.left--;
		d->fn(c, *d);
	} while (++d != end && !c.exit_req);
}

}  // namespace

Translator *tx_create(Cpu &c)
{
	Translator *t = new Translator;
	t->pages.assign(c.ram_pages, nullptr);
	t->jit = jit_create(c);
	const char *v = getenv("QUARN_SIM_STATS");
	t->stats = v && *v && strcmp(v, "0") != 0;
	return t;
}

void tx_destroy(Translator *t)
{
	if (t->stats)
		fprintf(stderr,
			"quarn-sim: %s blocks: %llu made, %llu died, %llu flushes; %llu block runs, "
			"%llu chained exits, %llu instructions interpreted alone, %llu slice ends "
			"interpreted\n",
			t->jit ? "host-code" : "threaded", (unsigned long long)t->blocks_made,
			(unsigned long long)t->kills, (unsigned long long)t->flushes,
			(unsigned long long)t->runs, (unsigned long long)t->links,
			(unsigned long long)t->single, (unsigned long long)t->tails);
	for (CodePage *p : t->pages)
		delete p;
	jit_destroy(t->jit);
	delete t;
}

void tx_flush(Cpu &c)
{
	Translator &t = *c.tx;
	for (CodePage *&p : t.pages) {
		delete p;
		p = nullptr;
	}
	t.meta.reset();
	if (t.jit)
		jit_reset(t.jit);
	t.flushes++;
	c.exit_req = 1;
}

void tx_code_written(Cpu &c, u32 pa, u32 len)
{
	CodePage *p = c.tx->pages[pa >> kPageShift];
	if (!p || len == 0)
		return;
	u32 first = word_of(pa), last = word_of(pa + len - 1);
	bool hit = false;
	for (u32 i = first; i <= last && !hit; i++)
		hit = (p->covered[i / 64] >> (i % 64)) & 1;
	if (!hit)
		return;
	for (Block *b = p->blocks, *next; b; b = next) {
		next = b->next_in_page;
		if (overlaps(b, pa, len))
			kill(*c.tx, *p, b);
	}
	recompute_cover(*p);
	c.exit_req = 1;
}

void tx_drop_page(Cpu &c, u32 ppn)
{
	CodePage *p = c.tx->pages[ppn];
	if (!p)
		return;
	while (p->blocks)
		kill(*c.tx, *p, p->blocks);
	memset(p->covered, 0, sizeof p->covered);
	c.exit_req = 1;
}

void tx_recheck(Cpu &c, u32 pa, u32 len)
{
	CodePage *p = c.tx->pages[pa >> kPageShift];
	if (!p)
		return;
	bool changed = false;
	for (Block *b = p->blocks, *next; b; b = next) {
		next = b->next_in_page;
		if (overlaps(b, pa, len) && memcmp(b->src, c.ram + b->pa, 4u * b->words) != 0) {
			kill(*c.tx, *p, b);
			changed = true;
		}
	}
	if (changed) {
		recompute_cover(*p);
		c.exit_req = 1;
	}
}

void tx_run_slice(Cpu &c)
{
	Translator &t = *c.tx;
	// The host exit just taken, to be chained to the block it leads to;
	// the threaded block just run, to learn its successor.
	u8 *site = nullptr;
	Block *prev = nullptr;
	u64 site_flushes = 0;
	// With breakpoints nothing is chained (a chain would pass one), and
	// with bp_stops the slice ends before one; the run loop has looked at
	// the first instruction already.
	const std::set<u32> *bps = c.breakpoints;
	bool first = true;
	while (c.left > 0) {
		if (bps && c.bp_stops && !first && bps->count(c.pc)) {
			c.request_exit();
			return;
		}
		first = false;
		const DInsn *d = cpu_fetch(c);
		if (unlikely(!d)) {
			c.left--;  // the fetch raised its exception
			continue;
		}
		// Blocks are made only from RAM pages the fetch caches know
		// (not device memory, not while an instruction watch is armed).
		if (c.fetch_vpage == (c.pc & kPageMask)) {
			u32 pa = c.fetch_ppage | (c.pc & 0xFFF);
			Block *b = find(t, pa, c.pc);
			if (!b)
				b = make_block(c, t, c.pc, pa);
			if (b) {
				if (c.left < b->n) {
					// The end of the slice falls inside the
					// block: the interpreter runs up to it
					// (one by one, past the breakpoint checks,
					// when there are breakpoints).
					t.tails++;
					if (!bps) {
						cpu_interp_slice(c);
						return;
					}
					goto single;
				}
				if (bps)
					site = nullptr, prev = nullptr;
				if (t.flushes != site_flushes)
					site = nullptr, prev = nullptr;
				if (site && b->code) {
					jit_link(t.meta, site, *b);
					t.links++;
				}
				if (prev && !b->code && tx_may_chain(prev->vpc, b->vpc))
					prev->succ = b;
				site = nullptr;
				prev = nullptr;
				t.runs++;
				c.exit_req = 0;
				if (b->code) {
					c.chain_site = 0;
					if (!bps)
						jit_remember(t.jit, *b);
					jit_run(t.jit, c, *b);
					// An exit that exit_req took may lead
					// through a changed mapping: no chain.
					if (c.chain_site && !c.exit_req) {
						site = (u8 *)c.chain_site;
						site_flushes = t.flushes;
					}
				} else {
					// Successors known from earlier runs follow
					// without a look-up while nothing changed.
					run_threaded(c, *b);
					while (!c.exit_req) {
						Block *n = b->succ;
						if (!n || n->dead || n->vpc != c.pc || c.left < n->n)
							break;
						b = n;
						t.runs++;
						t.links++;
						run_threaded(c, *b);
					}
					if (!c.exit_req) {
						prev = b;
						site_flushes = t.flushes;
					}
				}
				continue;
			}
		}
	single:
		site = nullptr;
		prev = nullptr;
		t.single++;
		if (bps && c.bp_stops && is_branch_at(c, *d)) {
			// A branch outside a block while there are breakpoints (on
			// its delay slot, or on a branch to itself, whose spin the
			// interpreter would skip): the branch alone ends the slice,
			// leaving the slot pending, as a step would.
			c.slice_end -= (u64)(c.left - 1);
			c.left = 1;
		}
		c.left--;
		d->fn(c, *d);
	}
}

}  // namespace sim
