// Self-test kernel for the processor's memory layer, run for real in the
// emulator: the CPU probe and cache set-up, the generated TLB refill
// handler and fast paths on real misses, TLB invalidation and ASIDs, the
// "ntlb=" restriction, the generated clear_page/copy_page, the cache system
// calls and the /proc/cpuinfo text.
//
// Linked with --wrap for boot_main_sequence (this runs in place of the
// start routine, on the boot stack), printk and panic (captured and echoed
// to the serial port) and seq_printf (into a buffer).
#include "cacheflush.h"
#include "cpu_data.h"
#include "errno.h"
#include "extable.h"
#include "init.h"
#include "mipsregs.h"
#include "mm_types.h"
#include "mmu_context.h"
#include "page_gen.h"
#include "pgtable.h"
#include "setup.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "thread_info.h"
#include "tlbex.h"
#include "tlbflush.h"
#include "vsprintf.h"

#include "mm_test_support.h"

using namespace quarn;

extern "C" {
[[noreturn]] void __wrap_boot_main_sequence();
// The fault entries' call, recorded on its way to the real one.
void __real_do_page_fault(exception_register_frame *regs, unsigned long write, unsigned long address);
void __wrap_do_page_fault(exception_register_frame *regs, unsigned long write, unsigned long address);
[[noreturn]] void __wrap__ZN5quarn8mips_dieEPKcPNS_24exception_register_frameE(const char *message,
									       exception_register_frame *regs);
}

using namespace mm_test;

namespace {

unsigned long test_faults, test_fault_write, test_fault_address;

// A user page table at 0x00400000-0x007FFFFF and pages behind it.
alignas(4096) pte_t user_table[PTRS_PER_PTE];
alignas(4096) u8 data_pages[4][4096];
constexpr unsigned long USER_BASE = 0x00400000;

unsigned long pfn_of(const void *kaddr) { return (reinterpret_cast<unsigned long>(kaddr) - KSEG0_BASE) >> 12; }

pte_t user_pte(int page, pte_t bits) { return pfn_pte(pfn_of(data_pages[page]), bits | _page_cachable_default); }

void test_probe_and_caches()
{
	log_clear();
	mips_cpu_probe();
	mips_cpu_report();
	const cpu_description &c = cpu_data[0];
	check_eq("cpu type", CPU_4KC, c.cputype);
	check_eq("tlb size", 16, static_cast<unsigned long>(c.tlbsize));
	check_log("revision line", "CPU0 revision is: 0001800a (MIPS 4Kc)\n");

	log_clear();
	mips_cache_init();
	check_log("icache line", "Primary instruction cache 8kB, VIPT, 4-way, linesize 16 bytes.\n");
	check_log("dcache line", "Primary data cache 2kB, 2-way, VIPT, no aliases, linesize 16 bytes\n");
	check_eq("cached attribute", 0x300, _page_cachable_default);
}

void test_tlb_handlers()
{
	cpu_data[0].asid_generation_counter = ASID_FIRST_VERSION;
	mips_pagetable_init();
	log_clear();
	mips_tlb_init();
	check_eq("refill handler words", 20, tlbex_refill_handler_words);
	check_eq("refill at the vector", tlbex_refill_handler[0], *reinterpret_cast<u32 *>(KSEG0_BASE));
	tlbmiss_handler_setup_pgd(kernel_reference_page_directory);
	check_eq("directory loaded", reinterpret_cast<unsigned long>(kernel_reference_page_directory),
		 reinterpret_cast<unsigned long>(current_page_directory));

	memcpy(data_pages[0], "page zero", 10);
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		user_table[i] = 0;
	kernel_reference_page_directory[pgd_index(USER_BASE)] = reinterpret_cast<pgd_t>(user_table);
	user_table[0] = user_pte(0, _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE);
	user_table[1] = user_pte(1, _PAGE_PRESENT | _PAGE_READ);
	user_table[2] = user_pte(2, _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE);
	user_table[3] = user_pte(3, _PAGE_PRESENT);  // present, not readable

	// The first load misses, refills an invalid pair, and the load fast
	// path marks the PTE accessed and valid.
	check_eq("first load", *reinterpret_cast<u32 *>(data_pages[0]), load(USER_BASE));
	check_eq("load marks accessed and valid", _PAGE_ACCESSED | _PAGE_VALID, user_table[0] & 0xD8);
	check_eq("no fault taken", 0, test_faults);

	// A store to the valid, clean entry goes through the modify fast path.
	store(USER_BASE + 8, 0x12345678);
	check_eq("store lands", 0x12345678, *reinterpret_cast<u32 *>(data_pages[0] + 8));
	check_eq("store marks modified and dirty", 0xD8, user_table[0] & 0xD8);

	// A read-only page refuses a store: the write fault entry, then the
	// kernel access resumes at its fixup.
	check_eq("read-only store refused", static_cast<unsigned long>(-EFAULT),
		 static_cast<unsigned long>(probe_store(USER_BASE + 0x1000, 1)));
	check_eq("one fault", 1, test_faults);
	check_eq("a write fault", 1, test_fault_write);
	check_eq("fault address", USER_BASE + 0x1000, test_fault_address);
	check_eq("bad user address recorded", USER_BASE + 0x1000, init_task.thread.cp0_baduaddr);
	check_eq("read-only page untouched", 0, *reinterpret_cast<u32 *>(data_pages[1]));

	// A first store to a fresh pair: refill, then the store fast path.
	store(USER_BASE + 0x2004, 7);
	check_eq("fresh store lands", 7, *reinterpret_cast<u32 *>(data_pages[2] + 4));
	check_eq("fresh store marks all four", 0xD8, user_table[2] & 0xD8);

	// Present but not readable, and no page table at all: read faults.
	u32 value;
	check_eq("unreadable page refused", static_cast<unsigned long>(-EFAULT),
		 static_cast<unsigned long>(probe_load(USER_BASE + 0x3000, &value)));
	check_eq("a read fault", 0, test_fault_write);
	check_eq("unmapped address refused", static_cast<unsigned long>(-EFAULT),
		 static_cast<unsigned long>(probe_load(0x00800010, &value)));
	check_eq("three faults", 3, test_faults);
	check_eq("fault address of the unmapped load", 0x00800010, test_fault_address);
	check_eq("readable page loads with a fixup too", 0, static_cast<unsigned long>(probe_load(USER_BASE, &value)));
	check_eq("three faults still", 3, test_faults);
	check_eq("invalid table untouched", 0, invalid_pte_table[2]);
}

void test_tlb_flushes()
{
	mm_struct mm = {};
	vm_area_struct vma = {};
	mm.page_dir = kernel_reference_page_directory;
	vma.mm = &mm;
	mm.context.mm_asid = cpu_data[0].asid_generation_counter;  // the ASID in EntryHi
	mm.cpu_vm_mask = 1;

	load(USER_BASE);
	check(tlb_probe_slot(USER_BASE) >= 0, "entry present before the page flush", 1, 0);
	tlb_flush_user_page(&vma, USER_BASE + 0x10);
	check_eq("page flush drops the entry", static_cast<unsigned long>(-1),
		 static_cast<unsigned long>(tlb_probe_slot(USER_BASE)));
	check_eq("page flush keeps EntryHi", mm.context.mm_asid & 0xFF, mips_current_asid());

	// Eight pairs probe; nine switch the space to a new ASID.
	load(USER_BASE);
	u32 asid = mm.context.mm_asid;
	tlb_flush_user_range(&vma, USER_BASE, USER_BASE + 8 * 8192);
	check_eq("eight pairs keep the ASID", asid, mm.context.mm_asid);
	check_eq("range flush drops the entry", static_cast<unsigned long>(-1),
		 static_cast<unsigned long>(tlb_probe_slot(USER_BASE)));
	tlb_flush_user_range(&vma, USER_BASE, USER_BASE + 8 * 8192 + 1);
	check_eq("nine pairs take a new ASID", asid + 1, mm.context.mm_asid);
	check_eq("the new ASID is in EntryHi", (asid + 1) & 0xFF, mips_current_asid());

	// Loading the entry of a resolved fault.
	tlb_load_entry_after_fault(&vma, USER_BASE + 0x1000, user_table[1]);
	check(tlb_probe_slot(USER_BASE) >= 0, "fault entry loaded", 1, 0);

	// The generation rolls over: the whole TLB goes, ASID 0 of the next
	// generation is handed out, and an old space is renewed at switch-in.
	mm_struct other = {};
	other.page_dir = kernel_reference_page_directory;
	cpu_data[0].asid_generation_counter = 0x1FF;
	mips_get_new_asid(&other);
	check_eq("roll-over ASID", 0x200, other.context.mm_asid);
	check_eq("roll-over flushes", static_cast<unsigned long>(-1),
		 static_cast<unsigned long>(tlb_probe_slot(USER_BASE)));
	mips_switch_mm(&other, &mm);
	check_eq("stale space renewed", 0x201, mm.context.mm_asid);
	check_eq("switch loads the directory", reinterpret_cast<unsigned long>(mm.page_dir),
		 reinterpret_cast<unsigned long>(current_page_directory));
	check_eq("switch sets the ASID", 0x01, mips_current_asid());
	check_eq("previous space leaves the CPU", 0, other.cpu_vm_mask & 1);
	check_eq("loads still work", 0x12345678, load(USER_BASE + 8));

	tlb_flush_mm_by_new_asid(&mm);
	check_eq("space flush renews a running space", 0x202, mm.context.mm_asid);
	tlb_flush_mm_by_new_asid(&other);
	check_eq("space flush forgets an idle space", 0, other.context.mm_asid);

	local_flush_tlb_all();
	check_eq("full flush", static_cast<unsigned long>(-1),
		 static_cast<unsigned long>(tlb_probe_slot(USER_BASE)));
	check_eq("loads after a full flush", 0x12345678, load(USER_BASE + 8));
}

int (*find_option(const char *name))(char *)
{
	for (const boot_setup_entry *e = boot_setup_table; e < boot_setup_end; e++)
		if (!strcmp(e->str, name))
			return e->setup_func;
	return nullptr;
}

void test_ntlb()
{
	int (*ntlb)(char *) = find_option("ntlb=");
	check(ntlb != nullptr, "ntlb= is an option", 1, 0);
	if (!ntlb)
		return;
	struct {
		const char *value, *message;
		u32 wired;
	} cases[] = {
		{ "8", "Restricting TLB to 8 entries\n", 8 },
		{ "1", "Ignoring invalid argument ntlb=1\n", 0 },
		{ "17", "Ignoring invalid argument ntlb=17\n", 0 },
		{ "16", "Restricting TLB to 16 entries\n", 0 },
	};
	for (const auto &c : cases) {
		char value[8];
		strlcpy(value, c.value, sizeof(value));
		check_eq("ntlb= consumed", 1, static_cast<unsigned long>(ntlb(value)));
		log_clear();
		mips_tlb_init();
		check_log(c.value, c.message);
		check_eq(c.value, c.wired, mips_cp0_read(CP0_WIRED, 0));
		check_eq("loads with a restricted TLB", 0x12345678, load(USER_BASE + 8));
	}
	ntlb_setting = 0;
	mips_tlb_init();
	check_eq("wired back to 0", 0, mips_cp0_read(CP0_WIRED, 0));
}

// A space created before a kernel mapping finds it on its first fault: the
// reference directory's entry is copied into its own.
alignas(4096) pgd_t other_directory[PTRS_PER_PGD];
alignas(4096) pte_t kernel_table[PTRS_PER_PTE];

void test_mapped_kernel_area()
{
	constexpr unsigned long KADDR = 0xC0100000;
	page_directory_init_user_half(other_directory);
	page_directory_init_user_half(other_directory + USER_PTRS_PER_PGD);
	kernel_reference_page_directory[pgd_index(KADDR)] = reinterpret_cast<pgd_t>(kernel_table);
	kernel_table[pte_index(KADDR)] = pfn_pte(pfn_of(data_pages[3]), 0xFF | _page_cachable_default);
	kernel_table[pte_index(KADDR) ^ 1] = _PAGE_GLOBAL;
	*reinterpret_cast<u32 *>(data_pages[3] + 12) = 0xFEEDC0DE;

	tlbmiss_handler_setup_pgd(other_directory);
	local_flush_tlb_all();
	unsigned long faults = test_faults;
	check_eq("mapped kernel area through a fresh space", 0xFEEDC0DE, load(KADDR + 12));
	check_eq("one fault to pick up the entry", faults + 1, test_faults);
	check_eq("entry copied", reinterpret_cast<pgd_t>(kernel_table), other_directory[pgd_index(KADDR)]);
	check_eq("no more faults", 0xFEEDC0DE, load(KADDR + 12));
	check_eq("still one fault", faults + 1, test_faults);
	tlbmiss_handler_setup_pgd(kernel_reference_page_directory);
	local_flush_tlb_all();
}

// Last: a kernel access without a fixup is an oops. The report ends the
// test (mips_die is taken over).
[[noreturn]] void test_kernel_oops()
{
	log_clear();
	load(0x00900000);
	check(false, "an unfixable fault returned", 0, 1);
	finish();
}

// The probe's options, through the option table as the boot passes them.
void test_probe_options()
{
	const char *options[] = { "noftlb", "nofpu", "nodsp", "nohtw" };
	for (const char *name : options) {
		int (*handler)(char *) = find_option(name);
		check(handler != nullptr, name, 1, 0);
		if (!handler)
			continue;
		char empty[1] = "";
		log_clear();
		check_eq(name, 1, static_cast<unsigned long>(handler(empty)));
		check(!log_has("FTLB"), "noftlb without an FTLB says nothing", 0, 1);
	}
	const cpu_description &c = cpu_data[0];
	check_eq("nofpu: no FPU", 0, c.options & MIPS_CPU_FPU);
	check_eq("nofpu: FPU id of a core without one", 0x30000, c.fpu_id);
	check_eq("TLB size untouched by noftlb", 16, static_cast<unsigned long>(c.tlbsize));
}

alignas(4096) u8 page_area[4][4096];

void test_page_routines()
{
	memset(page_area, 0xA5, sizeof(page_area));
	clear_page(page_area[1]);
	unsigned long bad = 0;
	for (int p = 0; p < 4; p++)
		for (int i = 0; i < 4096; i++)
			if (page_area[p][i] != (p == 1 ? 0 : 0xA5))
				bad++;
	check_eq("clear_page clears exactly one page", 0, bad);

	for (int i = 0; i < 4096; i++)
		page_area[3][i] = static_cast<u8>(i * 13 + 1);
	copy_page(page_area[1], page_area[3]);
	bad = 0;
	for (int p = 0; p < 3; p++)
		for (int i = 0; i < 4096; i++)
			if (page_area[p][i] != (p == 1 ? static_cast<u8>(i * 13 + 1) : 0xA5))
				bad++;
	check_eq("copy_page copies exactly one page", 0, bad);
}

void test_cache_calls()
{
	thread_stack_info &ti = init_stack_block.info;
	ti.addr_limit = 0x80000000;
	check_eq("cacheflush of nothing", 0, static_cast<unsigned long>(mips_cacheflush_syscall(0x80000000, 0, 3)));
	check_eq("cacheflush of the kernel", static_cast<unsigned long>(-EFAULT),
		 static_cast<unsigned long>(mips_cacheflush_syscall(0x80000000, 16, 3)));
	check_eq("cacheflush of a user page", 0,
		 static_cast<unsigned long>(mips_cacheflush_syscall(USER_BASE, 64, 3)));
	unsigned long faults = test_faults;
	check_eq("cacheflush skips unmapped lines", 0,
		 static_cast<unsigned long>(mips_cacheflush_syscall(0x00800000, 16, 3)));
	check_eq("unmapped lines fault and are skipped", faults + 2, test_faults);
	check_eq("cachectl", static_cast<unsigned long>(-ENOSYS),
		 static_cast<unsigned long>(mips_cachectl_syscall(USER_BASE, 16, 0)));

	// The same through the o32 table.
	mips_syscall_fn cacheflush = mips_o32_syscall_table[4147 - O32_SYSCALL_BASE];
	mips_syscall_fn cachectl = mips_o32_syscall_table[4148 - O32_SYSCALL_BASE];
	check_eq("4147 with no length", 0, static_cast<unsigned long>(cacheflush(USER_BASE, 0, 1, 0, 0, 0, 0, 0)));
	check_eq("4147 on the kernel", static_cast<unsigned long>(-EFAULT),
		 static_cast<unsigned long>(cacheflush(0x80000000, 16, 1, 0, 0, 0, 0, 0)));
	check_eq("4148", static_cast<unsigned long>(-ENOSYS),
		 static_cast<unsigned long>(cachectl(USER_BASE, 16, 0, 0, 0, 0, 0, 0)));
	ti.addr_limit = 0;
}

void test_cpuinfo()
{
	cpu_data[0].udelay_val = 264000;
	seq_clear();
	loff_t pos = 0;
	mips_cpuinfo_show(nullptr, mips_cpuinfo_start(nullptr, &pos));
	const char *expected[] = {
		"processor\t\t: 0\ncpu model\t\t: MIPS 4Kc V0.10\nBogoMIPS\t\t: 132.00\n",
		"tlb_entries\t\t: 16\nextra interrupt vector\t: yes\n",
		"isa\t\t\t: mips1 mips2 mips32r1\nASEs implemented\t:\n",
		"VCED exceptions\t\t: not available\nVCEI exceptions\t\t: not available\n\n",
	};
	for (const char *e : expected)
		check_text("cpuinfo", seq_text(), e);
}

}  // namespace

void __wrap_do_page_fault(exception_register_frame *regs, unsigned long write, unsigned long address)
{
	test_faults++;
	test_fault_write = write;
	test_fault_address = address;
	__real_do_page_fault(regs, write, address);
}

void __wrap__ZN5quarn8mips_dieEPKcPNS_24exception_register_frameE(const char *message,
								 exception_register_frame *regs)
{
	check_text("oops message", message, "Oops");
	check_log("alert line", "CPU 0 Unable to handle kernel paging request at virtual address 00900000, epc == ");
	check_eq("frame of the fault", 0x00900000, regs->cp0_badvaddr);
	finish();
}

void __wrap_boot_main_sequence()
{
	extable_sort_builtin();
	test_probe_and_caches();
	install_vectors();
	test_tlb_handlers();
	test_tlb_flushes();
	test_ntlb();
	test_probe_options();
	test_page_routines();
	test_cache_calls();
	test_cpuinfo();
	test_mapped_kernel_area();
	test_kernel_oops();
}
