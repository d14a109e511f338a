// The address-space records. Only the fields the processor layer reads
// are here so far; the address-space code grows them.
#pragma once

#include "pgtable.h"
#include "semaphore.h"
#include "types.h"
#include "types.h"

namespace quarn {

// The processor's part of an address space.
struct mm_context {
	// The ASID counter value given to the space; 0 = none yet. Low 8 bits
	// the hardware id, the bits above its generation.
	u32 mm_asid;
	unsigned long vdso;
};

struct filp;

// Where a new mapping of len bytes goes: an address or a negative error.
using place_area_fn = unsigned long (*)(filp *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);

struct mm_struct {
	pgd_t *pgd;  // loaded into the refill path on a switch
	mm_context context;
	unsigned long cpu_vm_mask;  // bit 0: the space has run on CPU 0
	rwsem mmap_sem;  // the areas; taken for reading by the fault path
	// The layout chosen when a program starts: the placement routine and
	// the base it searches from.
	place_area_fn place_area;
	unsigned long map_base;
	unsigned long heap_end;  // the program break
};

// Area flags.
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_GROWSDOWN = 0x100;

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	mm_struct *vm_mm;
	unsigned long vm_flags;
};

// The kernel's own address space.
extern mm_struct initial_mm;

}  // namespace quarn
