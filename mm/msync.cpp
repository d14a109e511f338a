// Writing mapped file ranges back (msync). The areas of the range are
// walked under mmap_lock for reading; the lock is dropped around each
// file sync, so the walk looks its next area up again afterwards.
#include "file.h"
#include "syscalls.h"
#include "task.h"
#include "vfs.h"
#include "vma_internal.h"

namespace quarn {

namespace {

constexpr unsigned long MS_ASYNC = 1;
constexpr unsigned long MS_INVALIDATE = 2;
constexpr unsigned long MS_SYNC = 4;

}  // namespace

long msync_syscall(unsigned long start, size_t len, unsigned long flags)
{
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = page_align(len);
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;

	mm_struct *mm = get_current()->mm;
	long error;
	// A hole inside the range is reported at the end, after the rest.
	long unmapped_error = 0;
	down_read(&mm->mmap_lock);
	vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out_unlock;
		if (start < vma->start) {
			start = vma->start;
			if (start >= end)
				goto out_unlock;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VMA_LOCKED)) {
			error = -EBUSY;
			goto out_unlock;
		}
		filp *file = vma->file;
		loff_t fstart = static_cast<loff_t>(start - vma->start) + (static_cast<loff_t>(vma->page_offset) << PAGE_SHIFT);
		loff_t fend = fstart + static_cast<loff_t>(min_ul(end, vma->end) - start) - 1;
		start = vma->end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VMA_SHARED)) {
			vma_file_get(file);
			up_read(&mm->mmap_lock);
			error = vfs_fsync_range(file, fstart, fend, 1);
			vma_file_put(file);
			if (error || start >= end)
				goto out;
			down_read(&mm->mmap_lock);
			vma = find_vma(mm, start);
		} else {
			if (start >= end) {
				error = 0;
				goto out_unlock;
			}
			vma = vma->next;
		}
	}
out_unlock:
	up_read(&mm->mmap_lock);
out:
	return error ? error : unmapped_error;
}

}  // namespace quarn
