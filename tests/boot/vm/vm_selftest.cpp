// Self-test kernel of address spaces after the real start-up: a test task
// builds address spaces with the area code and touches them through the
// kernel's user-access routines, so that every fault goes through the
// generated TLB handlers and the real page-fault path.
//
// Linked with --wrap of quarn::cpu_idle_loop: runs where the boot task
// would become the idle task.
#include "vm_env.h"

#include "capability.h"
#include "err.h"
#include "tlbflush.h"
#include "errno.h"
#include "mmzone.h"
#include "pagevec.h"
#include "rmap.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "uaccess.h"

// Runs nine groups of checks on the memory code from one test task and then lets the boot go on to
// the idle loop. Each group starts with fresh_space(), which makes a new address space current and
// destroys the previous one, so mappings do not leak from group to group. Limits, capabilities and
// sysctls live outside the space, so a group that changes one puts it back itself. The checks work
// in pairs: a mapping call or a user access causes the change, then the area, the page table entry
// or the counters are read to see how it was done. User accesses act on the current space, so
// mm_enter() has to come before touching another one.
extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace quarn {
extern sysctl_table_entry sysctl_base_table[];
}

namespace {

using namespace quarn;
using namespace vm_test;
using selftest::check;
using selftest::check_eq;

constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

// Returns the address or a negative error cast to unsigned long, so test it with IS_ERR_VALUE and
// not against 0, which is a valid address. MAP_ANONYMOUS is added here, so callers pass only the
// mapping type and extra flags.
unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
	return vm_mmap(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0);
}

// True when the access succeeded. A false result means that the fault could not be resolved, which
// several checks expect, so a bad address is an ordinary outcome here.
bool uget(unsigned long addr, u32 *value) { return get_user(*value, user_ptr<const u32>(addr)) == 0; }
bool uput(unsigned long addr, u32 value) { return put_user(value, user_ptr<u32>(addr)) == 0; }

u32 read_word(unsigned long addr)
{
	// The result of uget() is dropped, so the preset is a pattern that no check expects: a word
	// left unwritten does not pass for a zero page.
	u32 v = 0xdeadbeef;
	uget(addr, &v);
	return v;
}

mm_struct *current_mm() { return get_current()->mm; }

// A fresh space for one group of checks; the previous one goes.
mm_struct *fresh_space()
{
	mm_struct *old = current_mm();
	mm_struct *mm = mm_create();
	// The task moves to the new space before the old one is destroyed, so it does not run on a
	// space that is being torn down. The null test covers a task that has no space yet.
	mm_enter(mm);
	if (old)
		mm_destroy(old);
	return mm;
}

// Walks two levels, the top directories and then the children of each one named "vm". Both arrays
// end at an entry with a null procname. If one "vm" directory lacks the name the search goes on to
// later ones, and nullptr means that none has it.
sysctl_table_entry *vm_sysctl(const char *name)
{
	for (sysctl_table_entry *dir = sysctl_base_table; dir->procname; dir++) {
		if (strcmp(dir->procname, "vm"))
			continue;
		for (sysctl_table_entry *e = dir->child; e->procname; e++)
			if (!strcmp(e->procname, name))
				return e;
	}
	return nullptr;
}

// Writes text into a vm sysctl through its handler; the handler's result.
int sysctl_write(const char *name, const char *text)
{
	sysctl_table_entry *e = vm_sysctl(name);
	if (!e)
		return -ENOENT;
	char buf[32];
	// strncpy() leaves the buffer unterminated when text has 31 characters or more, so the last
	// byte is set by hand. Longer text is cut to 31 characters.
	strncpy(buf, text, sizeof(buf) - 1);
	buf[sizeof(buf) - 1] = 0;
	size_t len = strlen(buf);
	loff_t pos = 0;
	// The handler expects a user pointer but buf lies on the kernel stack, so the address limit is
	// raised for this one call. It must be restored on every path after this point; the -ENOENT
	// return comes before it and has nothing to undo.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	int ret = e->proc_handler(e, 1, user_ptr<void>(reinterpret_cast<uintptr_t>(buf)), &len, &pos);
	set_addr_limit(old);
	return ret;
}

// ---- Anonymous faults -------------------------------------------------------------------

void test_anonymous_faults()
{
	mm_struct *mm = fresh_space();
	unsigned long a = map(0, 4 * PAGE_SIZE, RW, MAP_PRIVATE);
	check(!IS_ERR_VALUE(a), "anonymous mapping placed", 0, static_cast<long>(a));
	check_eq(4UL, mm->total_vm, "its pages counted in total_vm");

	// Read first: the zero page of the address's colour, read-only.
	check_eq(0U, read_word(a), "untouched memory reads zero");
	pte_t pte = pte_of(mm, a);
	check(is_zero_pfn(pte_pfn(pte)), "a read fault maps the zero page", static_cast<long>(zero_pfn),
	      static_cast<long>(pte_pfn(pte)));
	check_eq(0L, mm->rss_anon, "the zero page is not resident anonymous memory");
	check(!(pte & _PAGE_WRITE), "the zero page is mapped read-only", 0, static_cast<long>(pte));

	// The write that follows allocates a zeroed page of its own.
	long anon_before = global_page_state(NR_ANON_PAGES);
	// The read left a read-only entry, so this store faults again, now on a present page. That is
	// a different path from the first-touch write to the second page below.
	check(uput(a, 0x12345678), "write after the read", 1, 0);
	pte = pte_of(mm, a);
	check(!is_zero_pfn(pte_pfn(pte)), "the write replaced the zero page", 0, static_cast<long>(pte_pfn(pte)));
	check_eq(0x12345678U, read_word(a), "the write is visible");
	check_eq(0U, read_word(a + 4), "the rest of the new page is zero");
	check_eq(1L, mm->rss_anon, "one anonymous page resident");
	check_eq(anon_before + 1, global_page_state(NR_ANON_PAGES), "nr_anon_pages counts it");
	page *pg = page_of_pfn(pte_pfn(pte));
	check_eq(1, page_mapcount(pg), "mapped once (stored as 0)");
	check(page_is_anon(pg), "the page points at its anon_vma", 1, 0);
	vm_area_struct *vma = find_vma(mm, a);
	check(vma && page_anon_vma_of(pg) == vma->anon_vma, "its anon_vma is the area's", 0, 0);
	// The address is the start of the area, so the page's index equals the area's page_offset with
	// nothing added.
	check_eq(pg->index, static_cast<u32>(vma->page_offset), "index of the first page");

	// A first write allocates directly.
	check(uput(a + PAGE_SIZE + 8, 7), "first touch is a write", 1, 0);
	check_eq(2L, mm->rss_anon, "second page resident");
	check(pte_write(pte_of(mm, a + PAGE_SIZE)), "written page is writable", 1, 0);

	// A write to an anonymous page mapped once reuses it.
	unsigned long pfn = pfn_of(mm, a);
	// Takes away write permission behind the kernel's back, to get a write fault on a page that
	// has a single mapper without needing a fork.
	u32 clean_pte = pte_of(mm, a);
	pgd_t *pgd = pgd_offset(mm->page_dir, a);
	*pte_offset(pgd, a) = pte_wrprotect(clean_pte);
	// The TLB may still hold the writable translation from the earlier store. Without this flush
	// the next write could go through with no fault, and the reuse path would not be tested.
	tlb_flush_mm_by_new_asid(mm);
	check(uput(a, 99), "write to a write-protected private page", 1, 0);
	check_eq(pfn, pfn_of(mm, a), "the only mapper reuses its page");
	check_eq(2L, mm->rss_anon, "reuse adds no page");

	// Unmapped addresses fault without a mapping.
	u32 v;
	// The mapping has four pages, so this is the first byte past its end, and the space has no
	// other area.
	check(!uget(a + 4 * PAGE_SIZE, &v), "a read beyond the area fails", 1, 0);
}

// ---- Areas: merging, splitting, unmapping ---------------------------------------------------

void test_areas()
{
	mm_struct *mm = fresh_space();
	const unsigned long base = 0x20000000;
	unsigned long a = map(base, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	check_eq(base, a, "fixed mapping at its address");
	check_eq(1, mm->map_count, "one area");
	// Starts exactly where the first mapping ends, with the same protection and flags. The two
	// become one area from 0x20000000 to 0x20004000, whose page_offset stays 0x20000.
	a = map(base + 2 * PAGE_SIZE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	check_eq(1, mm->map_count, "a compatible neighbour merges");
	vm_area_struct *vma = find_vma(mm, base);
	check_eq(base + 4 * PAGE_SIZE, vma->end, "merged area covers both");
	check_eq(base >> PAGE_SHIFT, vma->page_offset, "merged offset continues");

	// Another protection does not merge; a fixed mapping over the middle
	// splits the area in three.
	map(base + PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	check_eq(3, mm->map_count, "fixed mapping over the middle splits");
	vma = find_vma(mm, base);
	check_eq(base + PAGE_SIZE, vma->end, "lower part kept");
	check_eq(base + PAGE_SIZE, vma->next->start, "new area in the hole");
	check_eq(base + 2 * PAGE_SIZE, vma->next->next->start, "upper part kept");
	check_eq((base >> PAGE_SHIFT) + 2, vma->next->next->page_offset, "upper part's offset");
	check_eq(base + 4 * PAGE_SIZE, mm->highest_vm_end, "highest end");

	// munmap errors and no-ops.
	check_eq(-EINVAL, vm_munmap(base + 1, PAGE_SIZE), "munmap of an unaligned start");
	check_eq(-EINVAL, vm_munmap(base, 0), "munmap of length 0");
	// The range would end at 0x80000000. An error is due here even though no area lies in it,
	// unlike the next case, where an empty range inside the user limit succeeds.
	check_eq(-EINVAL, vm_munmap(0x7fff0000, 0x10000), "munmap beyond the user limit");
	check_eq(0, vm_munmap(0x30000000, PAGE_SIZE), "munmap of a range without areas");
	check_eq(3, mm->map_count, "nothing changed");

	// The middle of an area at the area limit.
	unsigned long big = map(0x40000000, 8 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	check_eq(0x40000000UL, big, "big area");
	int saved = max_map_count;
	// The limit is set to the present four areas. Cutting a hole turns one area into two and would
	// need a fifth, while trimming the head only moves a start address.
	max_map_count = mm->map_count;
	check_eq(-ENOMEM, vm_munmap(big + 2 * PAGE_SIZE, PAGE_SIZE), "a hole at max_map_count");
	check_eq(0, vm_munmap(big, PAGE_SIZE), "the head needs no new area");
	max_map_count = saved;
	// The head is already gone, so the area 0x40001000-0x40008000 splits into
	// 0x40001000-0x40002000 and 0x40003000-0x40008000. With the three older areas that makes five.
	check_eq(0, vm_munmap(big + 2 * PAGE_SIZE, PAGE_SIZE), "a hole below the limit");
	check_eq(5, mm->map_count, "the hole made two areas of one");
	// find_vma() returns the first area that ends above the address, so for an address in the hole
	// it gives the area after it.
	check(find_vma(mm, big + 2 * PAGE_SIZE)->start == big + 3 * PAGE_SIZE, "the hole is unmapped", 0, 0);

	// The pages of unmapped ranges go.
	uput(base, 1);
	long rss = mm->rss_anon;
	check_eq(0, vm_munmap(base, PAGE_SIZE), "unmap a touched page");
	check_eq(rss - 1, mm->rss_anon, "its page goes");
	// _PAGE_GLOBAL is masked out, so an entry in which only that bit remains counts as cleared.
	check_eq(0L, static_cast<long>(pte_of(mm, base) & ~_PAGE_GLOBAL), "its entry is cleared");
	// The span runs to 0x50000000 and takes in all remaining areas with the gaps between them, so
	// one call has to cope with both.
	check_eq(0, vm_munmap(0x20000000, 0x30000000), "unmap a span of areas");
	check_eq(0UL, mm->total_vm, "their pages are subtracted");
	check_eq(0, mm->map_count, "no area left");
	check_eq(0UL, mm->highest_vm_end, "no highest end without areas");
}

// ---- Gap search ------------------------------------------------------------------------------

void test_gap_search()
{
	mm_struct *mm = fresh_space();
	vm_unmapped_area_request r = {};
	r.flags = VM_UNMAPPED_AREA_TOPDOWN;
	r.length = 3 * PAGE_SIZE;
	r.low_limit = PAGE_SIZE;
	r.high_limit = 0x50001000;
	r.align_mask = 0x3000;
	// 0x50001000 - 0x3000 is 0x4fffe000, and clearing the bits of align_mask 0x3000 gives
	// 0x4fffc000. The result is rounded down, since rounding up would run past high_limit.
	check_eq(0x4fffc000UL, vm_gap_search_top_down(&r), "top-down in an empty space: high - length, aligned down");

	map(0x10000000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	map(0x10100000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	// Clears the top-down flag and the alignment of the first request. The two areas leave a gap
	// from 0x10001000 to 0x10100000 between them, which the next searches work around.
	r = {};
	r.length = PAGE_SIZE;
	r.low_limit = 0x10080000;
	r.high_limit = USER_SPACE_LIMIT;
	check_eq(0x10080000UL, vm_gap_search_bottom_up(&r), "bottom-up never below the low limit");
	r.low_limit = 0;
	check_eq(0UL, vm_gap_search_bottom_up(&r), "the gap below the first area");
	r.low_limit = 0x10000000;
	check_eq(0x10001000UL, vm_gap_search_bottom_up(&r), "first gap above the low limit");
	// The gap between the areas is only 0xff000 bytes, so 0x200000 has to go above the second
	// area, at 0x10101000. With high_limit lowered to 0x10200000 just 0xff000 bytes are left there
	// too, and the search fails.
	r.length = 0x200000;
	check_eq(0x10101000UL, vm_gap_search_bottom_up(&r), "a gap too small is skipped");
	r.high_limit = 0x10200000;
	check_eq(static_cast<unsigned long>(-ENOMEM), vm_gap_search_bottom_up(&r), "nothing fits below the high limit");
	check_eq(mm->highest_vm_end, 0x10101000UL, "highest end tracked");
}

// ---- mmap checks -------------------------------------------------------------------------------

void test_mmap_checks()
{
	fresh_space();
	// expected holds either a negative error or the address, as the system call body returns both
	// in one long. Length 0xfffff001 rounds up to a page as 0 in 32 bits, and page offset
	// 0xffffffff plus two pages wraps to 1; both must be caught before the sums are used.
	struct {
		unsigned long addr, len, prot, flags, fd, pgoff;
		long expected;
		const char *what;
	} cases[] = {
		{0, 0, RW, ANON, 0, 0, -EINVAL, "length 0"},
		{0, 0xfffff001, RW, ANON, 0, 0, -ENOMEM, "length 0xfffff001"},
		{0, 2 * PAGE_SIZE, RW, ANON, 0, 0xffffffff, -EOVERFLOW, "a wrapping page offset"},
		{0, PAGE_SIZE, RW, ANON | MAP_HUGETLB, 0, 0, -EINVAL, "MAP_HUGETLB"},
		{0, 0, RW, ANON | MAP_HUGETLB, 0, 0, -EINVAL, "MAP_HUGETLB before the length"},
		{0, PAGE_SIZE, RW, MAP_PRIVATE, 99, 0, -EBADF, "a descriptor that is not open"},
		{0, PAGE_SIZE, RW, MAP_ANONYMOUS | 3, 0, 0, -EINVAL, "a mapping type neither shared nor private"},
		{0, PAGE_SIZE, RW, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0, 0, -EINVAL,
		 "a shared anonymous mapping that grows down"},
		{0x1000, PAGE_SIZE, RW, ANON | MAP_FIXED, 0, 0, 0x1000, "MAP_FIXED at 4096"},
	};
	for (auto &c : cases)
		check_eq(c.expected, mmap_syscall_body(c.addr, c.len, c.prot, c.flags, c.fd, c.pgoff), c.what);

	// The floor: only with CAP_SYS_RAWIO.
	capabilities &= ~(1ULL << CAP_SYS_RAWIO);
	check_eq(-EPERM, mmap_syscall_body(0, PAGE_SIZE, RW, ANON | MAP_FIXED, 0, 0), "MAP_FIXED below 4096 without CAP_SYS_RAWIO");
	// Without MAP_FIXED the address is only a hint. The page at 0x1000 is already taken by the
	// last case of the table, so the check asks just for a result at or above the floor, not for
	// 0x1000 itself.
	unsigned long hinted = static_cast<unsigned long>(mmap_syscall_body(0x100, PAGE_SIZE, RW, ANON, 0, 0));
	check(hinted >= mmap_min_addr && !IS_ERR_VALUE(hinted), "a hint below the floor is raised", 4096,
	      static_cast<long>(hinted));
	capabilities |= 1ULL << CAP_SYS_RAWIO;
	check_eq(0L, mmap_syscall_body(0, PAGE_SIZE, RW, ANON | MAP_FIXED, 0, 0), "MAP_FIXED at 0 with CAP_SYS_RAWIO");
}

// ---- brk ---------------------------------------------------------------------------------------

void test_brk()
{
	mm_struct *mm = fresh_space();
	const unsigned long data = 0x00500000;
	map(0x00400000, data + PAGE_SIZE - 0x00400000, RW, MAP_PRIVATE | MAP_FIXED);
	// Lays out a program image by hand: the mapping covers 0x00400000-0x00501000, the data ends at
	// 0x00500800 and the empty heap starts at 0x00501000, the next page boundary. brk_syscall()
	// works from these fields.
	mm->data_start = 0x00400000;
	mm->data_end = data + 0x800;
	mm->heap_start = mm->heap_end = data + PAGE_SIZE;

	// A refused request shows as the unchanged break and not as an error code, so the failing
	// cases below compare with the last accepted value.
	check_eq(static_cast<long>(mm->heap_end), brk_syscall(data), "a break below the data end returns the old break");
	check_eq(static_cast<long>(data + PAGE_SIZE + 0x100), brk_syscall(data + PAGE_SIZE + 0x100), "growth returns the new break");
	check(uput(data + PAGE_SIZE + 0x80, 5), "the heap page is usable", 1, 0);
	check_eq(static_cast<long>(data + PAGE_SIZE + 0x200), brk_syscall(data + PAGE_SIZE + 0x200),
		 "a break within the same page only stores it");
	check_eq(static_cast<long>(data + 3 * PAGE_SIZE), brk_syscall(data + 3 * PAGE_SIZE), "growth by pages");
	vm_area_struct *heap = find_vma(mm, data + PAGE_SIZE);
	check(heap && (heap->vm_flags & VMA_ACCOUNT), "the heap is charged", 1, 0);

	// Another mapping two pages above: growing into the page just below
	// it fails, one page short of it succeeds.
	map(data + 6 * PAGE_SIZE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	// 0x00505004 rounds up to 0x00506000, where the other mapping starts, so no free page would be
	// left between them. 0x00505000 leaves one and is accepted.
	check_eq(static_cast<long>(data + 3 * PAGE_SIZE), brk_syscall(data + 5 * PAGE_SIZE + 4),
		 "growth into the page just below another mapping fails");
	check_eq(static_cast<long>(data + 5 * PAGE_SIZE), brk_syscall(data + 5 * PAGE_SIZE), "growth up to the guard page");
	check_eq(static_cast<long>(data + 2 * PAGE_SIZE), brk_syscall(data + 2 * PAGE_SIZE), "shrinking");
	u32 v;
	check(!uget(data + 2 * PAGE_SIZE + 4, &v), "the freed heap page is gone", 1, 0);

	set_rlimit(RLIMIT_DATA, 0x00200000);
	check_eq(static_cast<long>(data + 2 * PAGE_SIZE), brk_syscall(data + 0x00300000), "the data limit holds");
	set_rlimit(RLIMIT_DATA, RLIM_INFINITY);
}

// ---- Overcommit -----------------------------------------------------------------------------------

void test_overcommit()
{
	fresh_space();
	s64 before = vm_committed_pages;
	unsigned long a = map(0, 16 * PAGE_SIZE, RW, MAP_PRIVATE);
	check_eq(before + 16, vm_committed_pages, "a private writable mapping is charged");
	vm_munmap(a, 16 * PAGE_SIZE);
	check_eq(before, vm_committed_pages, "unmapping gives the charge back");
	// This mapping and the next are not unmapped here; they go with the space when the next group
	// starts.
	a = map(0, 16 * PAGE_SIZE, PROT_READ, MAP_PRIVATE);
	check_eq(before, vm_committed_pages, "a read-only mapping is not charged");
	a = map(0, 16 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_NORESERVE);
	check_eq(before, vm_committed_pages, "MAP_NORESERVE is not charged outside mode 2");

	check_eq(-EINVAL, sysctl_write("overcommit_memory", "3"), "overcommit_memory refuses 3");
	check_eq(0, overcommit_memory, "the mode stays");

	check_eq(0, sysctl_write("overcommit_memory", "2"), "mode 2 set");
	// With the ratio and the kbytes both 0 the limit is 0 pages, so even a charge of one page is
	// too much. CAP_SYS_ADMIN is dropped for these checks because the outcome tested is that of an
	// ordinary task.
	check_eq(0, sysctl_write("overcommit_ratio", "0"), "ratio 0 set");
	capabilities &= ~(1ULL << CAP_SYS_ADMIN);
	check_eq(static_cast<unsigned long>(-ENOMEM), map(0, PAGE_SIZE, RW, MAP_PRIVATE),
		 "mode 2, ratio 0: a non-administrator's private writable mapping fails");
	check(!IS_ERR_VALUE(map(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE)), "a read-only one still succeeds", 0, 0);
	check_eq(static_cast<unsigned long>(-ENOMEM), map(0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_NORESERVE),
		 "MAP_NORESERVE is charged in mode 2");
	capabilities |= 1ULL << CAP_SYS_ADMIN;

	// The ratio and the kbytes are two ways to set one limit, and writing either clears the other.
	// 4096 kbytes are 1024 pages of 4 KB.
	check_eq(0, sysctl_write("overcommit_kbytes", "4096"), "kbytes written");
	check_eq(0, overcommit_ratio, "writing overcommit_kbytes sets the ratio to 0");
	check_eq(1024UL, overcommit_limit_pages(), "the limit is the kbytes in pages");
	check_eq(0, sysctl_write("overcommit_ratio", "50"), "ratio written");
	check_eq(0UL, overcommit_kbytes, "writing overcommit_ratio sets the kbytes to 0");
	check(sysctl_write("overcommit_kbytes", "x") != 0, "a write that does not parse fails", 1, 0);
	check_eq(50, overcommit_ratio, "and changes neither");

	check_eq(0, sysctl_write("overcommit_memory", "1"), "mode 1 set");
	before = vm_committed_pages;
	check_eq(0, overcommit_check_and_charge(nullptr, 1L << 30, 0), "mode 1 allows everything");
	check_eq(before + (1L << 30), vm_committed_pages, "and the count still grows");
	// The charge was made directly and no area owns it, so no unmap would return it. It has to be
	// given back here, which also makes the saved count valid for the refused charge below.
	vm_unacct_memory(1L << 30);
	check_eq(0, sysctl_write("overcommit_memory", "0"), "mode 0 set");
	// Asks for as many pages as the machine has in total. Part of them is in use already, so free
	// and reclaimable memory cannot cover it.
	check_eq(-ENOMEM, overcommit_check_and_charge(nullptr, static_cast<long>(totalram_pages), 1),
		 "mode 0 refuses more than free and reclaimable memory");
	check_eq(before, vm_committed_pages, "a refused charge is taken back");
}

// ---- Stack growth ------------------------------------------------------------------------------

void test_stack()
{
	mm_struct *mm = fresh_space();
	const unsigned long top = 0x7ff00000;
	unsigned long stack = map(top - 4 * PAGE_SIZE, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN);
	check_eq(top - 4 * PAGE_SIZE, stack, "stack area");
	vm_area_struct *vma = find_vma(mm, stack);
	check(vma->vm_flags & VMA_GROWSDOWN, "it grows down", 1, 0);

	// The fault below grows the stack to the page touched, and its guard
	// step one page further: one unmapped page stays below what is used.
	check(uput(stack - 3 * PAGE_SIZE, 1), "a touch below the stack grows it", 1, 0);
	check_eq(stack - 4 * PAGE_SIZE, vma->start, "the area reaches one page below the touched one");
	check_eq(8UL, mm->stack_vm, "stack pages counted");
	check_eq(0L, static_cast<long>(pte_of(mm, vma->start)), "the page below the touched one is not mapped");

	// Beyond the stack limit the growth fails and the access with it.
	set_rlimit(RLIMIT_STACK, 16 * PAGE_SIZE);
	u32 v;
	check(!uget(top - 18 * PAGE_SIZE, &v), "a touch farther below than RLIMIT_STACK fails", 1, 0);
	check_eq(stack - 4 * PAGE_SIZE, vma->start, "the stack did not grow");
	check(uget(top - 16 * PAGE_SIZE, &v), "within the limit it grows", 1, 0);
	check_eq(top - 17 * PAGE_SIZE, vma->start, "up to the limit, guard page not counted");
	set_rlimit(RLIMIT_STACK, 8u << 20);

	// A neighbour that ends one page below the stack: the growth stops at
	// it, and a fault on the stack's first page then is refused (a foreign
	// area may not border a stack).
	unsigned long first = vma->start;
	// The neighbour ends at 0x7feee000 and the stack starts at 0x7feef000, so exactly one free
	// page lies between them.
	map(first - 3 * PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED);
	check_eq(-ENOMEM, stack_vma_expand_down(vma, first - PAGE_SIZE), "no growth onto a foreign neighbour's end");
	// Growth asked for directly was refused, but a fault on the stack's first page still takes its
	// guard step into the free page. The two areas now touch at 0x7feee000, which is the state the
	// last check needs.
	check(uput(first, 3), "the first page itself is still usable", 1, 0);
	check_eq(first - PAGE_SIZE, vma->start, "its guard step reached the neighbour");
	check_eq(static_cast<unsigned int>(FAULT_RES_SIGSEGV),
		 handle_mm_fault(mm, vma, first - PAGE_SIZE, FAULT_REQ_WRITE),
		 "a fault on a stack's first page bordering a foreign area");
}

// ---- Copy-on-write after fork -------------------------------------------------------------------

void test_copy_on_write()
{
	mm_struct *parent = fresh_space();
	unsigned long a = map(0x00600000, 4 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	for (unsigned long i = 0; i < 3; i++)
		uput(a + i * PAGE_SIZE, 100 + static_cast<u32>(i));
	// Lies apart from the first mapping, so it is an area of its own in which no page is ever
	// touched.
	unsigned long untouched = map(0x00700000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	unsigned long pfn0 = pfn_of(parent, a), pfn1 = pfn_of(parent, a + PAGE_SIZE);

	// Both sides must lose write permission. If the parent kept it, its later stores would reach
	// the shared page and show up in the child.
	mm_struct *child = mm_fork_copy(parent);
	pte_t pp = pte_of(parent, a), cp = pte_of(child, a);
	check(!(pp & (_PAGE_WRITE | _PAGE_DIRTY)), "the parent's entry is write-protected", 0, static_cast<long>(pp));
	check(!(cp & (_PAGE_WRITE | _PAGE_DIRTY)), "the child's entry is write-protected", 0, static_cast<long>(cp));
	check(!(cp & (_PAGE_ACCESSED | _PAGE_VALID)), "the child's entry is old", 0, static_cast<long>(cp));
	check_eq(pfn0, pte_pfn(cp), "both map the same page");
	check_eq(2, page_mapcount(page_of_pfn(pfn0)), "the page is mapped twice");
	check_eq(3L, child->rss_anon, "the child counts the shared pages");
	check_eq(0L, static_cast<long>(pte_of(child, untouched)), "an area without pages is not copied");

	// The parent writes first: it copies; the child, now the only mapper,
	// then reuses the page.
	check(uput(a, 1), "parent writes page 0", 1, 0);
	check(pfn_of(parent, a) != pfn0, "the first writer copies", static_cast<long>(pfn0),
	      static_cast<long>(pfn_of(parent, a)));
	check_eq(1, page_mapcount(page_of_pfn(pfn0)), "the old page is mapped once now");
	// The child has no task of its own here; the test task puts on its space to read and write as
	// the child would.
	mm_enter(child);
	check_eq(100U, read_word(a), "the child does not see the parent's write");
	check(uput(a, 2), "child writes page 0", 1, 0);
	check_eq(pfn0, pfn_of(child, a), "the second writer, now the only mapper, reuses its page");
	check_eq(2U, read_word(a), "the child sees its own write");
	mm_enter(parent);
	check_eq(1U, read_word(a), "the parent does not see the child's write");

	// A page pinned elsewhere is not reused: the pin and this mapping
	// would part ways.
	mm_enter(child);
	page *pinned = nullptr;
	down_read(&child->mmap_lock);
	// The write argument is 0, so the pin takes the page as it is, still shared with the parent,
	// and does not break the sharing first. mmap_lock is held for reading across the call because
	// it walks the areas.
	long got = get_user_pages(get_current(), child, a + PAGE_SIZE, 1, 0, 0, &pinned, nullptr);
	up_read(&child->mmap_lock);
	check_eq(1L, got, "pinned the child's view of page 1");
	mm_enter(parent);
	// The parent writes first and moves to a copy, so that the child's map count falls to 1. What
	// then stops the reuse is the extra reference of the pin and not a second mapping.
	check(uput(a + PAGE_SIZE, 11), "parent writes page 1", 1, 0);
	mm_enter(child);
	check_eq(1, page_mapcount(page_of_pfn(pfn1)), "only the child maps page 1 now");
	check(uput(a + PAGE_SIZE, 12), "child writes its pinned page", 1, 0);
	check(pfn_of(child, a + PAGE_SIZE) != pfn1, "a page pinned elsewhere is copied, not reused",
	      static_cast<long>(pfn1), static_cast<long>(pfn_of(child, a + PAGE_SIZE)));
	// Read through the kernel's own mapping of the page. The child's 12 went to the copy, so the
	// pinned page still has the 101 from before the fork.
	check_eq(101U, *static_cast<u32 *>(page_to_virt(pinned)), "the pinned page keeps the old contents");
	// Drops the reference taken by get_user_pages(). It comes after the last read, as the page may
	// be freed here.
	put_page(pinned);

	// The child goes: the shared page 2 is the parent's alone again.
	mm_enter(parent);
	mm_destroy(child);
	check_eq(1, page_mapcount(page_of_pfn(pfn_of(parent, a + 2 * PAGE_SIZE))), "after the child's exit");
	unsigned long pfn2 = pfn_of(parent, a + 2 * PAGE_SIZE);
	check(uput(a + 2 * PAGE_SIZE, 3), "parent writes page 2", 1, 0);
	check_eq(pfn2, pfn_of(parent, a + 2 * PAGE_SIZE), "a page the child no longer maps is reused");
}

// ---- The lookup cache -------------------------------------------------------------------

void test_lookup_cache()
{
	mm_struct *mm = fresh_space();
	task_struct *tsk = get_current();
	unsigned long a = map(0x08000000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED);
	vm_area_struct *vma = find_vma(mm, a);
	// The slot is picked by the low two bits of the page number: 0x08000000 >> 12 is 0x8000, so
	// this address uses slot 0.
	check(tsk->vmacache[(a >> PAGE_SHIFT) & 3] == vma, "a lookup fills the task's slot", 1, 0);

	// A kernel thread neither uses nor fills the cache.
	tsk->vmacache[(a >> PAGE_SHIFT) & 3] = nullptr;
	tsk->flags |= PF_KTHREAD;
	check(find_vma(mm, a) == vma, "a kernel thread's lookup walks the tree", 1, 0);
	check(tsk->vmacache[(a >> PAGE_SHIFT) & 3] == nullptr, "and leaves the cache alone", 1, 0);
	tsk->flags &= ~PF_KTHREAD;

	// The generation wraps: every task sharing the space is cleared, as it
	// would find its old slots valid again.
	list_add_tail(&tsk->tasks, &init_task.tasks);
	list_add_tail(&tsk->thread_node, &tsk->signal->thread_head);
	atomic_set(&mm->mm_users, 2);
	find_vma(mm, a);
	// Both generations are set to the highest value, so the slots count as valid and the next
	// increment gives 0. Slots not cleared at that moment could match again once the counter came
	// round.
	mm->vmacache_seqnum = 0xffffffff;
	tsk->vmacache_seqnum = 0xffffffff;
	vmacache_invalidate(mm);
	check_eq(0U, mm->vmacache_seqnum, "the generation wrapped to 0");
	bool empty = true;
	for (auto *slot : tsk->vmacache)
		empty &= slot == nullptr;
	check(empty, "every sharer's cache is cleared at the wrap", 1, 0);
	// The faked user count and both list links are undone before the space is destroyed and the
	// task ends.
	atomic_set(&mm->mm_users, 1);
	list_del(&tsk->thread_node);
	list_del(&tsk->tasks);
}

int body(void *)
{
	// Has to come before the first group, which already creates and enters a space.
	vm_setup();

	test_anonymous_faults();
	test_areas();
	test_gap_search();
	test_mmap_checks();
	test_brk();
	test_overcommit();
	test_stack();
	test_copy_on_write();
	test_lookup_cache();

	mm_struct *last = current_mm();
	// No further fresh_space() call removes the last group's space, so it is done here, again
	// leaving it before destroying it. The 0 returned does not depend on the checks, which report
	// on their own.
	mm_enter(nullptr);
	mm_destroy(last);
	return 0;
}

}  // namespace

// The linker sends calls of the idle loop here, which works only while the name after the prefix
// is the exact mangled one. The real loop is handed on so that the boot task can still become the
// idle task.
void __wrap__ZN5quarn13cpu_idle_loopEv() { selftest::run_after_boot(body, __real__ZN5quarn13cpu_idle_loopEv); }
