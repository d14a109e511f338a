// The TLB handlers written at boot: the refill handler at the exception
// base, the fast paths of the TLB load, store and modify exceptions, and
// tlbmiss_handler_setup_pgd, which tells the refill handler the running
// address space's page directory.
#pragma once

#include "masm.h"
#include "types.h"

namespace quarn {

constexpr unsigned int TLBEX_FASTPATH_WORDS = 128;
constexpr unsigned int TLBEX_SETUP_PGD_WORDS = 18;
constexpr unsigned int TLBEX_REFILL_WORDS = 64;  // the 0x100-byte refill vector
constexpr unsigned int TLBEX_WORK_WORDS = 128;

// Labels inside the handlers.
enum tlbex_label : int {
	label_leave = 2,
	label_tlbl_goaround1 = 14,
	label_nopage_tlbl = 16,
	label_nopage_tlbs = 17,
	label_nopage_tlbm = 18,
};

// Where the handlers reach outside themselves: the page-directory word,
// the register save area and the two fault entries.
struct tlbex_symbols {
	u32 page_directory_word;
	u32 register_save_area;
	u32 fault_entry_read;
	u32 fault_entry_write;
};

// Kernel scratch registers (CP0 register 31) claimed by the handlers; -1
// when the processor has none free.
extern int tlbex_scratch_register;
extern int tlbex_pgd_register;
// Registers 1 and 2 of an interrupted context while a fast path runs on a
// processor without scratch registers.
extern "C" u32 tlbex_register_save_area[2];

// Generators. Each writes one piece of code at buf (of the given room in
// words) and returns the words written; they read the processor from
// cpu_data and panic when the piece does not fit.
unsigned int tlbex_build_setup_pgd(u32 *buf, const tlbex_symbols &sym);
unsigned int tlbex_build_refill_handler(u32 *final_buf, const tlbex_symbols &sym);
unsigned int tlbex_build_load_fastpath(u32 *buf, const tlbex_symbols &sym);
unsigned int tlbex_build_store_fastpath(u32 *buf, const tlbex_symbols &sym);
unsigned int tlbex_build_modify_fastpath(u32 *buf, const tlbex_symbols &sym);
// Lowest free scratch register of the processor's mask, or -1.
int tlbex_allocate_kscratch();
// Forgets the claimed scratch registers and the first-call state.
void tlbex_reset();

// Called at the end of the TLB set-up: the first call writes everything,
// later ones only the refill handler.
void tlbex_build_handlers();

// The areas that receive the code, in the image's text.
extern "C" {
extern u32 tlb_load_fastpath[TLBEX_FASTPATH_WORDS];
extern u32 tlb_store_fastpath[TLBEX_FASTPATH_WORDS];
extern u32 tlb_modify_fastpath[TLBEX_FASTPATH_WORDS];
// The refill handler as last generated (64 words), also copied to the
// exception base.
extern u32 tlbex_refill_handler[TLBEX_REFILL_WORDS];
extern u32 tlbex_refill_handler_words;
// The page-fault entries the fast paths fall back to.
void mips_tlb_fault_entry_read();
void mips_tlb_fault_entry_write();
}

}  // namespace quarn
