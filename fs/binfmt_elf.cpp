// The ELF loader: 32-bit little-endian MIPS o32 executables, fixed-address
// (type 2) or position-independent (type 3), each optionally with a
// program interpreter. It checks the headers and the interpreter's before
// the point of no return, then maps the segments, sets up the break, maps
// the interpreter, builds the initial stack (argc, the argument and
// environment pointers, the auxiliary vector, 16 random bytes) and starts
// the program.
//
// Up to flush_old_exec nothing changes in the calling process, so
// -ENOEXEC lets the next handler try; after it any failure ends the
// process with SIGSEGV.
#include "binfmts.h"

#include "cred.h"
#include "elf.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "mm.h"
#include "mmap_layout.h"
#include "process.h"
#include "random.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "thread_info.h"
#include "vfs.h"

namespace quarn {

// Turns an executable's headers into a running address space. elf_load_program drives it all: it
// gathers both program header tables and the stack and floating-point requests while an error can
// still be returned, then places each PT_LOAD segment with elf_map_segment. Addresses from the
// file stay as linked until the segment loop ends; load_bias, fixed by the first segment, then
// moves them to where the image really lies. load_elf_interp does the same for the interpreter,
// and create_elf_tables reports the resulting addresses to the new program, so it has to run after
// both.
binfmt_handler elf_format = {LIST_HEAD_INIT(elf_format.link), nullptr, elf_load_program};

namespace {

constexpr unsigned long TASK_SIZE = USER_SPACE_LIMIT;
constexpr unsigned long ELF_STACK_TOP = TASK_SIZE - PAGE_SIZE;
// Two thirds of the task size: where position-independent programs go.
constexpr unsigned long ELF_ET_DYN_BASE = 0x55550000;
constexpr unsigned int ELF_MAX_PHNUM = 128;
constexpr unsigned long INTERP_NAME_MAX = 4096;
constexpr u32 ADDR_NO_RANDOMIZE = 0x00040000;
constexpr u32 MMAP_PAGE_ZERO = 0x00100000;
constexpr unsigned long ELF_MAIN_MAP_FLAGS = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
constexpr unsigned long ELF_INTERP_MAP_FLAGS = MAP_PRIVATE | MAP_DENYWRITE;
// Executable stack requests of setup_arg_pages.
constexpr int EXSTACK_DEFAULT = 0, EXSTACK_DISABLE_X = 1, EXSTACK_ENABLE_X = 2;

// Doubles as the error test for mapping calls: a negative errno read as an unsigned address lies
// far above the user limit, so one comparison catches both failures and results outside user
// space.
bool bad_address(unsigned long addr) { return addr >= TASK_SIZE; }

// With 4 KiB pages, 0x412345 has page start 0x412000 and offset 0x345, and aligns up to 0x413000;
// an address already on a page boundary stays as it is.
unsigned long elf_page_start(unsigned long v) { return v & PAGE_MASK; }
unsigned long elf_page_offset(unsigned long v) { return v & (PAGE_SIZE - 1); }
unsigned long elf_page_align(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }

unsigned long make_prot(u32 p_flags)
{
	unsigned long prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

// The class, machine and flags of an o32 MIPS program.
bool elf_arch_ok(const elf32_header *h)
{
	if (h->e_flags & EF_MIPS_FP64)
		return false;
	return !(h->e_flags & (EF_MIPS_ABI_UNUSED | EF_MIPS_ABI2)) && h->e_ident[4] == ELFCLASS32 &&
	       h->e_machine == EM_MIPS;
}

bool elf_magic_ok(const elf32_header *h)
{
	return h->e_ident[0] == 0x7f && h->e_ident[1] == 'E' && h->e_ident[2] == 'L' && h->e_ident[3] == 'F';
}

// The work record: both headers.
struct elf_loader_state {
	elf32_header main;
	elf32_header interp;
};

}  // namespace

// Returns a kmalloc'ed table that the caller must kfree, or null for a bad entry size or count, no
// memory, or a failed or short read. Null does not say which, so the caller picks the error code:
// -ENOEXEC for the program, -ELIBBAD for its interpreter.
elf32_program_header *elf_read_program_headers(const elf32_header *h, filp *file)
{
	if (h->e_phentsize != sizeof(elf32_program_header))
		return nullptr;
	if (h->e_phnum < 1 || h->e_phnum > ELF_MAX_PHNUM)
		return nullptr;
	// Cannot overflow: at most 128 entries of 32 bytes, 4096 bytes in all.
	unsigned int size = h->e_phnum * sizeof(elf32_program_header);
	auto *table = static_cast<elf32_program_header *>(kmalloc(size, GFP_KERNEL));
	if (!table)
		return nullptr;
	ssize_t got = kernel_read(file, h->e_phoff, reinterpret_cast<char *>(table), size);
	if (got != static_cast<ssize_t>(size)) {
		kfree(table);
		return nullptr;
	}
	return table;
}

// Spans from the page of the first PT_LOAD entry to the memory end of the last, relying on the
// entries being in ascending address order. A first segment at 0x400100 and a last one at 0x412000
// with 0x800 bytes of memory give 0x412800 - 0x400000 = 0x12800. Zero means there is nothing to
// load.
unsigned long elf_total_mapping_size(const elf32_program_header *table, int count)
{
	int first = -1, last = -1;
	for (int i = 0; i < count; i++) {
		if (table[i].p_type == PT_LOAD) {
			if (first < 0)
				first = i;
			last = i;
		}
	}
	if (first < 0)
		return 0;
	return table[last].p_vaddr + table[last].p_memsz - elf_page_start(table[first].p_vaddr);
}

// Maps the file part of one segment, widened to whole pages. With 4 KiB pages, p_vaddr 0x412345,
// p_offset 0x2345 and p_filesz 0x1000 map 0x2000 bytes of the file from offset 0x2000 at 0x412000.
// This works only if p_vaddr and p_offset have the same offset within a page. Returns the mapped
// address or an error value; a segment without file bytes that starts on a page boundary maps
// nothing and gets its own address back.
unsigned long elf_map_segment(filp *file, unsigned long addr, const elf32_program_header *ph, unsigned long prot,
			      unsigned long type, unsigned long total_size)
{
	unsigned long size = ph->p_filesz + elf_page_offset(ph->p_vaddr);
	unsigned long off = ph->p_offset - elf_page_offset(ph->p_vaddr);
	addr = elf_page_start(addr);
	size = elf_page_align(size);
	if (!size)
		return addr;
	// The first segment of a position-independent image reserves the
	// whole image, so that the rest fits beside it.
	unsigned long map_addr;
	if (total_size) {
		total_size = elf_page_align(total_size);
		map_addr = vm_mmap(file, addr, total_size, prot, type, off);
		// The reservation has served to find a large enough hole; its tail is given back so that
		// the later segments can be mapped there with their own protection.
		if (!IS_ERR_VALUE(map_addr))
			vm_munmap(map_addr + size, total_size - size);
	} else {
		map_addr = vm_mmap(file, addr, size, prot, type, off);
	}
	return map_addr;
}

// Adds zero pages from the first page boundary at or after start up to end, and puts an empty heap
// right behind them. The part of start's own page that lies behind start is not touched;
// elf_zero_page_tail deals with it.
int elf_set_brk(unsigned long start, unsigned long end)
{
	start = elf_page_align(start);
	end = elf_page_align(end);
	if (end > start) {
		unsigned long addr = vm_brk(start, end - start);
		if (bad_address(addr))
			return static_cast<int>(addr);
	}
	mm_struct *mm = get_current()->mm;
	mm->heap_start = mm->heap_end = end;
	return 0;
}

// Clears from addr to the end of its page, where the mapping shows file bytes that belong to no
// segment data. For 0x412345 and 4 KiB pages that is 0x1000 - 0x345 = 0xcbb bytes; an aligned addr
// needs no clearing.
int elf_zero_page_tail(unsigned long addr)
{
	unsigned long nbyte = elf_page_offset(addr);
	if (nbyte) {
		nbyte = PAGE_SIZE - nbyte;
		if (clear_user(user_ptr<void>(addr), nbyte))
			return -EFAULT;
	}
	return 0;
}

namespace {

// Maps the interpreter; its load address (0 for a fixed-address one) or
// an error value.
unsigned long load_elf_interp(const elf32_header *h, filp *file, unsigned long no_base,
			      const elf32_program_header *table)
{
	if ((h->e_type != ET_EXEC && h->e_type != ET_DYN) || !elf_arch_ok(h) || !file->ops->mmap)
		return static_cast<unsigned long>(-EPERM);
	unsigned long total = elf_total_mapping_size(table, h->e_phnum);
	if (!total)
		return static_cast<unsigned long>(-EINVAL);
	unsigned long load_addr = 0;
	bool load_addr_set = false;
	unsigned long last_bss = 0, elf_bss = 0;
	for (int i = 0; i < h->e_phnum; i++) {
		const elf32_program_header *ph = &table[i];
		if (ph->p_type != PT_LOAD)
			continue;
		unsigned long prot = make_prot(ph->p_flags);
		unsigned long type = ELF_INTERP_MAP_FLAGS;
		// Later segments must keep their distance from the first, so they are fixed. For the first
		// segment of a position-independent interpreter, a biased main program makes load_addr
		// cancel p_vaddr: the hint becomes 0 and the kernel chooses the place. Under an unbiased
		// program the linked address is the hint.
		if (h->e_type == ET_EXEC || load_addr_set)
			type |= MAP_FIXED;
		else if (no_base && h->e_type == ET_DYN)
			load_addr = -static_cast<unsigned long>(ph->p_vaddr);
		unsigned long vaddr = ph->p_vaddr;
		unsigned long map_addr = elf_map_segment(file, load_addr + vaddr, ph, prot, type, total);
		// Only the first segment reserves the whole image; the others go into the space it found.
		total = 0;
		if (bad_address(map_addr))
			return map_addr;
		if (!load_addr_set && h->e_type == ET_DYN) {
			// The kernel may have put the first segment elsewhere than hinted, so the real
			// displacement is taken from the result. A fixed-address interpreter skips this and
			// keeps load_addr 0.
			load_addr = map_addr - elf_page_start(vaddr);
			load_addr_set = true;
		}
		load_addr_set = true;
		unsigned long k = load_addr + ph->p_vaddr;
		// Subtracting p_memsz from TASK_SIZE, after checking that it is no larger, avoids the wrap
		// that k + p_memsz could suffer in 32 bits.
		if (bad_address(k) || ph->p_filesz > ph->p_memsz || ph->p_memsz > TASK_SIZE ||
		    TASK_SIZE - ph->p_memsz < k)
			return static_cast<unsigned long>(-ENOMEM);
		k = load_addr + ph->p_vaddr + ph->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + ph->p_memsz + ph->p_vaddr;
		if (k > last_bss)
			last_bss = k;
	}
	// elf_bss is the highest end of file data and last_bss the highest end of memory. What lies
	// between must read as zero: first the rest of the last file page, then whole fresh pages.
	if (last_bss > elf_bss) {
		if (elf_zero_page_tail(elf_bss))
			return static_cast<unsigned long>(-EFAULT);
		elf_bss = elf_page_align(elf_bss);
		last_bss = elf_page_align(last_bss);
		if (last_bss > elf_bss) {
			unsigned long error = vm_brk(elf_bss, last_bss - elf_bss);
			if (bad_address(error))
				return error;
		}
	}
	return load_addr;
}

// The all-ones id stands for one that cannot be expressed, and is reported as the overflow id
// instead.
u32 munged_id(u32 id, int overflow) { return id == 0xffffffffu ? static_cast<u32>(overflow) : id; }

// The stack tables below the strings: argc, argv, envp, the auxiliary
// vector and the 16 random bytes.
int create_elf_tables(exec_params *bprm, const elf32_header *exec, unsigned long load_addr,
		      unsigned long interp_load_addr, unsigned long entry)
{
	task_struct *task = get_current();
	mm_struct *mm = task->mm;
	unsigned long p = stack_top_random_align(bprm->arg_top);

	u8 random_bytes[16];
	get_random_bytes(random_bytes, sizeof(random_bytes));
	unsigned long u_rand_bytes = p - sizeof(random_bytes);
	p = u_rand_bytes;
	if (copy_to_user(user_ptr<void>(u_rand_bytes), random_bytes, sizeof(random_bytes)))
		return -EFAULT;

	const cred_jar *cred = current_cred();
	unsigned long *auxv = mm->saved_auxv;
	unsigned int n = 0;
	// The vector is built in mm->saved_auxv first, because its length decides where the stack
	// pointer goes; the copy to the stack comes last.
	auto aux = [&](u32 type, unsigned long value) {
		auxv[n++] = type;
		auxv[n++] = value;
	};
	aux(AT_HWCAP, 0);
	aux(AT_PAGESZ, PAGE_SIZE);
	aux(AT_CLKTCK, 100);
	aux(AT_PHDR, load_addr + exec->e_phoff);
	aux(AT_PHENT, sizeof(elf32_program_header));
	aux(AT_PHNUM, exec->e_phnum);
	aux(AT_BASE, interp_load_addr);
	aux(AT_FLAGS, 0);
	aux(AT_ENTRY, entry);
	aux(AT_UID, munged_id(cred->uid, overflowuid));
	aux(AT_EUID, munged_id(cred->euid, overflowuid));
	aux(AT_GID, munged_id(cred->gid, overflowgid));
	aux(AT_EGID, munged_id(cred->egid, overflowgid));
	aux(AT_SECURE, exec_needs_secure_mode(bprm) ? 1 : 0);
	aux(AT_RANDOM, u_rand_bytes);
	aux(AT_EXECFN, bprm->name_addr);
	unsigned int ei_index = n;
	aux(AT_NULL, 0);
	for (unsigned int i = n; i < AT_VECTOR_SIZE; i++)
		auxv[i] = 0;

	int argc = bprm->argc, envc = bprm->envc;
	// Counts words: the vector with its AT_NULL pair, argc, both pointer lists and their two null
	// ends. The 16 pairs above make ei_index 32, so 2 arguments and 3 environment strings need 34
	// + 2 + 3 + 3 = 42 words, 168 bytes. Rounding down keeps the stack pointer on a 16-byte
	// boundary.
	unsigned long items = (ei_index + 2) + static_cast<unsigned long>(argc + envc + 3);
	unsigned long sp = (p - items * 4) & ~15UL;
	bprm->arg_top = sp;
	// The tables may reach below the present stack mapping, which has to grow before anything is
	// written there.
	if (!find_extend_vma(mm, sp))
		return -EFAULT;

	auto put = [&sp](u32 value) {
		if (put_user(value, user_ptr<u32>(sp)))
			return false;
		sp += 4;
		return true;
	};
	if (!put(static_cast<u32>(argc)))
		return -EFAULT;
	// One pointer per string of the area, then a null one; strings ends
	// past the last string.
	unsigned long strings = mm->args_start;
	auto put_string_pointers = [&](int count) {
		for (int i = 0; i < count; i++) {
			if (!put(static_cast<u32>(strings)))
				return -EFAULT;
			// The length includes the terminating null, so adding it leads straight to the next
			// string; 0 means the string could not be read.
			long len = strnlen_user(user_ptr<const char>(strings), static_cast<long>(MAX_ARG_STRLEN));
			if (!len || len > static_cast<long>(MAX_ARG_STRLEN))
				return -EINVAL;
			strings += static_cast<unsigned long>(len);
		}
		return put(0) ? 0 : -EFAULT;
	};
	int err = put_string_pointers(argc);
	if (err)
		return err;
	mm->args_end = mm->environ_start = strings;
	err = put_string_pointers(envc);
	if (err)
		return err;
	mm->environ_end = strings;
	for (unsigned int i = 0; i <= ei_index + 1; i++)
		if (!put(static_cast<u32>(auxv[i])))
			return -EFAULT;
	return 0;
}

}  // namespace

int elf_load_program(exec_params *bprm)
{
	task_struct *task = get_current();
	int retval;
	int executable_stack = EXSTACK_DEFAULT;
	mips_elf_state arch_state = {MIPS_ABI_FP_ANY, MIPS_ABI_FP_ANY};
	elf32_program_header *elf_phdata = nullptr, *interp_phdata = nullptr;
	char *interp_name = nullptr;
	filp *interpreter = nullptr;
	unsigned long load_addr = 0, load_bias = 0, interp_load_addr = 0;
	bool load_addr_set = false;
	unsigned long start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
	unsigned long elf_bss = 0, elf_brk = 0, elf_entry;

	auto *loc = static_cast<elf_loader_state *>(kmalloc(sizeof(elf_loader_state), GFP_KERNEL));
	if (!loc)
		return -ENOMEM;
	// A copy is needed because header_bytes is overwritten with the interpreter's first bytes
	// further down, while h stays in use to the end.
	memcpy(&loc->main, bprm->header_bytes, sizeof(loc->main));
	const elf32_header *h = &loc->main;

	retval = -ENOEXEC;
	if (!elf_magic_ok(h))
		goto out;
	if (h->e_type != ET_EXEC && h->e_type != ET_DYN)
		goto out;
	if (!elf_arch_ok(h))
		goto out;
	if (!bprm->exec_file->ops->mmap)
		goto out;
	elf_phdata = elf_read_program_headers(h, bprm->exec_file);
	if (!elf_phdata)
		goto out;

	// Only the first PT_INTERP entry counts; the loop stops after it. The name needs at least one
	// character and its terminating null, hence the minimum of 2 bytes.
	for (int i = 0; i < h->e_phnum; i++) {
		const elf32_program_header *ph = &elf_phdata[i];
		if (ph->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (ph->p_filesz > INTERP_NAME_MAX || ph->p_filesz < 2)
			goto out_free_ph;
		retval = -ENOMEM;
		interp_name = static_cast<char *>(kmalloc(ph->p_filesz, GFP_KERNEL));
		if (!interp_name)
			goto out_free_ph;
		{
			ssize_t got = kernel_read(bprm->exec_file, ph->p_offset, interp_name, ph->p_filesz);
			if (got != static_cast<ssize_t>(ph->p_filesz)) {
				retval = got < 0 ? static_cast<int>(got) : -EIO;
				goto out_free_interp;
			}
		}
		retval = -ENOEXEC;
		if (interp_name[ph->p_filesz - 1] != '\0')
			goto out_free_interp;
		interpreter = open_exec(interp_name);
		retval = static_cast<int>(PTR_ERR(interpreter));
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_interp;
		}
		would_dump(bprm, interpreter);
		{
			memset(bprm->header_bytes, 0, BINPRM_BUF_SIZE);
			ssize_t got = kernel_read(interpreter, 0, bprm->header_bytes, BINPRM_BUF_SIZE);
			if (got != static_cast<ssize_t>(BINPRM_BUF_SIZE)) {
				retval = got < 0 ? static_cast<int>(got) : -EIO;
				goto out_free_dentry;
			}
		}
		memcpy(&loc->interp, bprm->header_bytes, sizeof(loc->interp));
		break;
	}

	// Without a PT_GNU_STACK entry the stack keeps the default protection. Processor-specific
	// entries feed arch_state, which the interpreter's entries extend below before the two are
	// checked together.
	for (int i = 0; i < h->e_phnum; i++) {
		const elf32_program_header *ph = &elf_phdata[i];
		if (ph->p_type == PT_GNU_STACK) {
			executable_stack = (ph->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
		} else if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
			retval = mips_elf_read_abiflags(h, ph, bprm->exec_file, false, &arch_state);
			if (retval)
				goto out_free_dentry;
		}
	}

	if (interpreter) {
		retval = -ELIBBAD;
		if (!elf_magic_ok(&loc->interp) || !elf_arch_ok(&loc->interp))
			goto out_free_dentry;
		interp_phdata = elf_read_program_headers(&loc->interp, interpreter);
		if (!interp_phdata)
			goto out_free_dentry;
		for (int i = 0; i < loc->interp.e_phnum; i++) {
			const elf32_program_header *ph = &interp_phdata[i];
			if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
				retval = mips_elf_read_abiflags(&loc->interp, ph, interpreter, true, &arch_state);
				if (retval)
					goto out_free_dentry;
			}
		}
	}
	retval = mips_elf_check_fp_abi(h, &arch_state);
	if (retval)
		goto out_free_dentry;

	// The point of no return.
	retval = flush_old_exec(bprm);
	if (retval)
		goto out_free_dentry;

	// A nonzero low byte resets the whole word, flag bits included. ADDR_NO_RANDOMIZE and
	// MMAP_PAGE_ZERO therefore take effect below only if the low byte was already 0.
	if (task->personality & 0xff)
		task->personality = 0;
	clear_tsk_thread_flag(task, TIF_HYBRID_FPREGS);
	set_tsk_thread_flag(task, TIF_32BIT_FPREGS);
	mips_elf_set_fp_personality(&arch_state);
	if (!(task->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		task->flags |= PF_RANDOMIZE;

	setup_new_exec(bprm);

	{
		unsigned long top = ELF_STACK_TOP;
		// Lowers the stack by 0 to 2047 pages, just under 8 MiB with 4 KiB pages.
		if ((task->flags & PF_RANDOMIZE) && !(task->personality & ADDR_NO_RANDOMIZE))
			top -= static_cast<unsigned long>(get_random_int() & 0x7ff) << PAGE_SHIFT;
		retval = setup_arg_pages(bprm, top, executable_stack);
		if (retval)
			goto out_free_dentry;
	}
	task->mm->stack_start = bprm->arg_top;

	for (int i = 0; i < h->e_phnum; i++) {
		const elf32_program_header *ph = &elf_phdata[i];
		if (ph->p_type != PT_LOAD)
			continue;
		// Both ends are still unbiased here, so load_bias is added at each use. The zero pages
		// must go in before the next segment is mapped, since that one is fixed and may replace
		// some of them.
		if (elf_brk > elf_bss) {
			// An earlier segment's memory part ran past its file part.
			retval = elf_set_brk(elf_bss + load_bias, elf_brk + load_bias);
			if (retval)
				goto out_free_dentry;
			unsigned long nbyte = elf_page_offset(elf_bss);
			if (nbyte) {
				nbyte = PAGE_SIZE - nbyte;
				// Clears no further than the memory part reaches: with elf_bss 0x412345 and
				// elf_brk 0x412400 the page tail is 0xcbb bytes, but only 0xbb are cleared.
				if (nbyte > elf_brk - elf_bss)
					nbyte = elf_brk - elf_bss;
				clear_user(user_ptr<void>(elf_bss + load_bias), nbyte);
			}
		}
		unsigned long prot = make_prot(ph->p_flags);
		unsigned long flags = ELF_MAIN_MAP_FLAGS;
		unsigned long vaddr = ph->p_vaddr;
		unsigned long total_size = 0;
		if (h->e_type == ET_EXEC || load_addr_set) {
			flags |= MAP_FIXED;
		} else if (h->e_type == ET_DYN) {
			// Chosen so that the first segment lands at the base, or a random distance above it.
			// The bias is cut to a page boundary, so offsets within pages survive the move.
			load_bias = ELF_ET_DYN_BASE - vaddr;
			if (task->flags & PF_RANDOMIZE)
				load_bias += mips_mmap_random_offset();
			load_bias = elf_page_start(load_bias);
			total_size = elf_total_mapping_size(elf_phdata, h->e_phnum);
			if (!total_size) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
		}
		unsigned long error = elf_map_segment(bprm->exec_file, load_bias + vaddr, ph, prot, flags, total_size);
		if (bad_address(error)) {
			retval = IS_ERR_VALUE(error) ? static_cast<int>(error) : -EINVAL;
			goto out_free_dentry;
		}
		if (!load_addr_set) {
			load_addr_set = true;
			// The address where file offset 0 would lie; create_elf_tables adds e_phoff to it for
			// AT_PHDR. A first segment at 0x400000 with offset 0 and e_phoff 0x34 gives 0x400034.
			load_addr = ph->p_vaddr - ph->p_offset;
			if (h->e_type == ET_DYN) {
				// The address was only a hint. If 0x55550000 was asked for and 0x55560000 came
				// back, the bias grows by 0x10000 and all later segments follow.
				load_bias += error - elf_page_start(load_bias + vaddr);
				load_addr += load_bias;
			}
		}
		unsigned long k = ph->p_vaddr;
		// Code starts at the lowest segment and data at the highest one; code ends with the last
		// executable file part, data with the last file part of all.
		if (k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;
		if (bad_address(k) || ph->p_filesz > ph->p_memsz || ph->p_memsz > TASK_SIZE ||
		    TASK_SIZE - ph->p_memsz < k) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
		k = ph->p_vaddr + ph->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		if ((ph->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = ph->p_vaddr + ph->p_memsz;
		if (k > elf_brk)
			elf_brk = k;
	}

	// From here on these values are real addresses; load_bias must not be added to them again.
	elf_entry = h->e_entry + load_bias;
	elf_bss += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	retval = elf_set_brk(elf_bss, elf_brk);
	if (retval)
		goto out_free_dentry;
	if (elf_bss != elf_brk && elf_zero_page_tail(elf_bss)) {
		retval = -EFAULT;
		goto out_free_dentry;
	}

	if (interpreter) {
		unsigned long interp_entry = load_elf_interp(&loc->interp, interpreter, load_bias, interp_phdata);
		// Out-of-range results that are no error value have no errno to pass on and become
		// -EINVAL.
		if (bad_address(interp_entry)) {
			retval = IS_ERR_VALUE(interp_entry) ? static_cast<int>(interp_entry) : -EINVAL;
			goto out_free_dentry;
		}
		interp_load_addr = interp_entry;
		elf_entry = interp_entry + loc->interp.e_entry;
		if (bad_address(elf_entry)) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
		// Released and cleared together, so that a later jump to the cleanup labels cannot release
		// the file or free the name twice.
		exec_file_release(interpreter);
		interpreter = nullptr;
		kfree(interp_name);
		interp_name = nullptr;
	} else if (bad_address(elf_entry)) {
		retval = -EINVAL;
		goto out_free_dentry;
	}

	// After these frees only loc is still held, which is why the failures below go straight to
	// out.
	kfree(interp_phdata);
	interp_phdata = nullptr;
	kfree(elf_phdata);
	elf_phdata = nullptr;

	set_binfmt(&elf_format);
	retval = mips_map_vdso_pages(interp_load_addr != 0);
	if (retval < 0)
		goto out;

	// Must come before create_elf_tables, which takes the user and group ids of the auxiliary
	// vector from the current credentials.
	install_exec_creds(bprm);
	// AT_ENTRY carries the program's own entry even when execution starts in the interpreter,
	// which needs it to know where to jump afterwards.
	retval = create_elf_tables(bprm, h, load_addr, interp_load_addr, h->e_entry + load_bias);
	if (retval < 0)
		goto out;
	{
		mm_struct *mm = task->mm;
		mm->code_end = end_code;
		mm->code_start = start_code;
		mm->data_start = start_data;
		mm->data_end = end_data;
		mm->stack_start = bprm->arg_top;
		// Moves the empty heap that elf_set_brk placed behind the image, and only when
		// randomize_va_space is above 1.
		if ((task->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
			mm->heap_start = mm->heap_end = mips_randomize_heap_start(mm);
			task->brk_randomized = 1;
		}
	}
	if (task->personality & MMAP_PAGE_ZERO) {
		// Some old programs expect page zero mapped readable.
		vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	}
	{
		exception_register_frame *regs = task_stack_frame(task->stack);
		// No register value of the old program may reach the new one. Register 29, the stack
		// pointer, is left out of the clearing; its value goes to mips_start_user_thread as
		// arg_top.
		for (unsigned int r = 1; r <= 28; r++)
			regs->regs[r] = 0;
		regs->regs[30] = 0;
		regs->regs[31] = 0;
		mips_start_user_thread(regs, elf_entry, bprm->arg_top);
	}
	retval = 0;
out:
	kfree(loc);
	return retval;

// The labels fall through from the latest resource to the earliest. Pointers that were never set
// or already released are null, so entering early is harmless; loc is freed on every path.
out_free_dentry:
	kfree(interp_phdata);
	if (interpreter)
		exec_file_release(interpreter);
out_free_interp:
	kfree(interp_name);
out_free_ph:
	kfree(elf_phdata);
	goto out;
}

}  // namespace quarn
