// Translated code: the block cache behind tx_run_slice. A block is a
// straight-line run of guest code on one physical page, up to a branch and
// its delay slot, an instruction after which pc is not pc + 4, the page end
// or kMaxBlock instructions. It is found by its physical address and the
// virtual address it was made for (the same page seen through kseg0 and
// kseg1, or two mappings, makes two blocks), and it dies when a store, DMA
// or the debugger writes a word it was made from.
//
// Time stays the interpreter's: a block is entered only when the slice
// still holds all of its instructions, charges them as it runs them, and
// leaves at once (pc, Count, EPC, BadVAddr and Cause as the interpreter
// leaves them) when an instruction sets exit_req.
#pragma once

#include <memory>
#include <vector>

#include "cpu_internal.h"

namespace sim {

constexpr unsigned kMaxBlock = 64;  // instructions, the delay slot included

struct Block;

// A jump of host code chained straight into a block (jit_x86.cpp patches
// its rel32); put back to its exit when that block dies.
struct ChainLink {
	u8 *site;       // the rel32 of the jump
	u8 *unchained;  // where it goes when not chained
	ChainLink *next;
};

struct Block {
	u32 vpc;     // virtual address of the first instruction
	u32 pa;      // physical address of the first instruction
	u16 n;       // instructions charged when it runs to its end
	u16 words;   // code words it was made from, from pa
	u16 ninsn;   // slots the threaded run executes (a delay slot runs
		     // inside its branch)
	bool dead;
	Block *next_at;       // another block made from the same first word
	Block *next_in_page;  // every block of the page
	DInsn *insns;         // pre-decoded handlers, one per word
	Op *ops;              // what each does
	u32 *src;             // the code words
	u8 *code;             // host code, or null: the block runs threaded
	ChainLink *incoming;  // host jumps chained into it
	Block *succ;          // threaded: the block that followed it last
};

struct CodePage {
	Block *at[kSlotsPerPage];  // blocks by first word
	Block *blocks;
	u64 covered[kSlotsPerPage / 64];  // words some live block was made from
};

// Bump allocation for block records; everything goes at once when the
// cache is flushed.
class Arena {
public:
	explicit Arena(size_t chunk) : chunk_(chunk) {}
	void *alloc(size_t bytes, size_t align = 16);
	void reset();
	size_t used() const { return used_; }

private:
	size_t chunk_;
	std::vector<std::unique_ptr<u8[]>> chunks_;
	u8 *cur_ = nullptr;
	size_t room_ = 0;
	size_t used_ = 0;
};

struct Jit;

struct Translator {
	std::vector<CodePage *> pages;  // by physical page number
	Arena meta{1u << 20};
	Jit *jit = nullptr;  // host code generator; null: threaded blocks only
	u64 blocks_made = 0;
	u64 flushes = 0;
	// Counts for QUARN_SIM_STATS (printed when the machine goes).
	bool stats = false;
	u64 runs = 0, links = 0, single = 0, tails = 0, kills = 0;
};

// Host code (jit_x86.cpp). jit_create returns null where the host has no
// code generator (or QUARN_SIM_THREADED is set); blocks then run threaded.
// QUARN_SIM_JIT_DUMP=FILE appends each block's code to FILE (words: the
// guest address, the byte count; then the bytes) for a disassembler.
Jit *jit_create(Cpu &c);
void jit_destroy(Jit *j);
// Makes b.code; false when the code space is full (flush, then retry).
bool jit_translate(Jit *j, Cpu &c, Block &b);
// Runs b's code and whatever it chains to, until an exit; c.pc is then
// where to go on, and c.chain_site the exit taken, if it may be chained.
void jit_run(Jit *j, Cpu &c, const Block &b);
// Makes the exit at site jump straight into b (allocating the link in m).
void jit_link(Arena &m, u8 *site, Block &b);
// b may be the target of indirect jumps from host code (through the
// current mode's instruction TLB, as the dispatcher would find it).
void jit_remember(Jit *j, const Block &b);
// b dies: every jump chained into it goes back to its exit, and indirect
// jumps no longer find it.
void jit_unlink(Jit *j, Block &b);
// Forgets all host code (the block cache was flushed).
void jit_reset(Jit *j);

}  // namespace sim
