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

struct Block {
	u32 vpc;     // virtual address of the first instruction
	u32 pa;      // physical address of the first instruction
	u16 n;       // instructions charged when it runs to its end
	u16 words;   // code words it was made from, from pa
	u16 ninsn;   // slots in insns (a delay slot runs inside its branch)
	bool dead;
	Block *next_at;       // another block made from the same first word
	Block *next_in_page;  // every block of the page
	DInsn *insns;         // pre-decoded handlers, for the threaded run
	u32 *src;             // the code words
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

struct Translator {
	std::vector<CodePage *> pages;  // by physical page number
	Arena meta{1u << 20};
	u64 blocks_made = 0;
	u64 flushes = 0;
};

}  // namespace sim
