// Which pages of a range are resident (mincore): one byte per page, 1 for
// a present entry, for a hole in a file area whether the file's page cache
// holds the page uptodate, else 0. The walk fills one buffer page at a
// time under mmap_lock for reading and copies it out after.
#include "pagemap.h"
#include "pagevec.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vma_internal.h"

namespace quarn {

namespace {

// At most this many pages per pass: one byte each in one buffer page.
constexpr unsigned long MINCORE_CHUNK_PAGES = PAGE_SIZE;

unsigned char mincore_page_from_cache(address_space *mapping, unsigned long index)
{
	page *pg = find_get_page(mapping, index);
	if (!pg || radix_tree_exceptional_entry(pg))
		return 0;
	unsigned char present = page_uptodate(pg) ? 1 : 0;
	put_page(pg);
	return present;
}

void mincore_range_from_cache(vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	if (!vma->file) {
		memset(vec, 0, nr);
		return;
	}
	address_space *mapping = vma_file_mapping(vma);
	unsigned long index = linear_index_of(vma, addr);
	for (unsigned long i = 0; i < nr; i++)
		vec[i] = mincore_page_from_cache(mapping, index + i);
}

struct mincore_walk {
	unsigned long start;
	unsigned char *vec;
};

int mincore_hole_cb(unsigned long addr, unsigned long end, mm_walk_request *walk)
{
	auto *state = static_cast<mincore_walk *>(walk->private_data);
	unsigned char *vec = state->vec + ((addr - state->start) >> PAGE_SHIFT);
	if (walk->vma)
		mincore_range_from_cache(walk->vma, addr, end, vec);
	else
		memset(vec, 0, (end - addr) >> PAGE_SHIFT);
	return 0;
}

int mincore_table_cb(pgd_t *pgd, unsigned long addr, unsigned long end, mm_walk_request *walk)
{
	auto *state = static_cast<mincore_walk *>(walk->private_data);
	unsigned char *vec = state->vec + ((addr - state->start) >> PAGE_SHIFT);
	pte_t *ptep = pte_offset(pgd, addr);
	for (; addr != end; addr += PAGE_SIZE, ptep++, vec++) {
		pte_t pte = *ptep;
		if (pte_none(pte))
			mincore_range_from_cache(walk->vma, addr, addr + PAGE_SIZE, vec);
		else
			*vec = 1;  // present, or a non-empty entry
	}
	cond_resched();
	return 0;
}

// Fills vec for up to pages pages from addr within one area: the pages
// done, or -ENOMEM when no area holds addr.
long mincore_one_area(mm_struct *mm, unsigned long addr, unsigned long pages, unsigned char *vec)
{
	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || addr < vma->start)
		return -ENOMEM;
	unsigned long end = min_ul(vma->end, addr + (pages << PAGE_SHIFT));
	mincore_walk state = {addr, vec};
	mm_walk_request walk = {};
	walk.table_cb = mincore_table_cb;
	walk.gap_cb = mincore_hole_cb;
	walk.mm = mm;
	walk.private_data = &state;
	int err = page_walk_range(addr, end, &walk);
	if (err < 0)
		return err;
	return static_cast<long>((end - addr) >> PAGE_SHIFT);
}

}  // namespace

long mincore_syscall(unsigned long start, size_t len, user_ptr<unsigned char> vec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!access_ok(user_ptr<const void>(start), len))
		return -ENOMEM;
	unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
	if (!access_ok(user_ptr<const void>(vec.addr), pages))
		return -EFAULT;
	unsigned long buffer = __get_free_pages(GFP_STANDARD_USER, 0);
	if (!buffer)
		return -EAGAIN;
	auto *tmp = reinterpret_cast<unsigned char *>(buffer);
	mm_struct *mm = get_current()->mm;
	long ret = 0;
	while (pages) {
		down_read(&mm->mmap_lock);
		ret = mincore_one_area(mm, start, min_ul(pages, MINCORE_CHUNK_PAGES), tmp);
		up_read(&mm->mmap_lock);
		if (ret <= 0)
			break;
		unsigned long done = static_cast<unsigned long>(ret);
		if (copy_to_user(user_ptr<void>(vec.addr), tmp, done)) {
			ret = -EFAULT;
			break;
		}
		pages -= done;
		vec = user_ptr<unsigned char>(vec.addr + done);
		start += done << PAGE_SHIFT;
		ret = 0;
	}
	free_pages(buffer, 0);
	return ret;
}

}  // namespace quarn
