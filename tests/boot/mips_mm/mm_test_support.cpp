// Shared by the processor-layer self-test and benchmark kernels. printk,
// panic and seq_printf are taken over with --wrap, so the captured text
// does not depend on the log and the sequence files being present.
#include "mm_test_support.h"

#include "cacheflush.h"
#include "masm.h"
#include "mipsregs.h"
#include "pgtable.h"
#include "setup.h"
#include "string.h"
#include "tlbex.h"
#include "vsprintf.h"

using namespace quarn;

namespace quarn {
extern unsigned long mips_exception_base;
}

// The exception base, until the exception code provides it.
__attribute__((weak)) unsigned long quarn::mips_exception_base;

extern "C" {
// The linker's --wrap works on mangled symbol names, which encode the parameter types, so a
// changed signature needs a changed name here too.
int __wrap__ZN5quarn6printkEPKcz(const char *fmt, ...);
[[noreturn]] void __wrap__ZN5quarn5panicEPKcz(const char *fmt, ...);
int __wrap__ZN5quarn10seq_printfEPNS_8seq_fileEPKcz(seq_file *m, const char *fmt, ...);

extern const u32 test_general_vector[], test_general_vector_end[];
void test_unexpected_exception();
[[noreturn]] void test_report_unexpected();
// One handler address for each value of the five-bit exception code, filled in by
// install_vectors().
u32 test_exception_handlers[32];
u32 test_seen_cause, test_seen_epc, test_seen_badvaddr;
}

namespace mm_test {

namespace {

// This address lies in the uncached, unmapped KSEG1 segment, so output works before the caches and
// TLB are set up. The u32 pointer spaces registers four bytes apart: index 5 is byte offset 0x14.
volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
constexpr int UART_THR = 0, UART_LSR = 5;
constexpr u32 LSR_THRE = 0x20, LSR_TEMT = 0x40;
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

char kernel_log[4096];
size_t kernel_log_len;
char seq_buffer[2048];
size_t seq_len;

void put_char(char c)
{
	while (!(uart[UART_LSR] & LSR_THRE))
		;
	uart[UART_THR] = static_cast<u8>(c);
}

u32 read_status()
{
	u32 v;
	asm volatile("mfc0 %0, $12" : "=r"(v));
	return v;
}

void write_status(u32 v)
{
	// The ssnops give the Status write time to take effect before later instructions depend on it.
	asm volatile("mtc0 %0, $12\n\tssnop\n\tssnop\n\tssnop" : : "r"(v) : "memory");
}

}  // namespace

int passed, failed;

void put_text(const char *s)
{
	while (*s) {
		if (*s == '\n')
			put_char('\r');
		put_char(*s++);
	}
}

void put_format(const char *fmt, ...)
{
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	put_text(text);
}

void log_clear()
{
	kernel_log_len = 0;
	// The terminator matters as much as the length, because the searches use strstr on the buffer.
	kernel_log[0] = 0;
}

bool log_has(const char *text) { return strstr(kernel_log, text) != nullptr; }

void seq_clear()
{
	seq_len = 0;
	seq_buffer[0] = 0;
}

const char *seq_text() { return seq_buffer; }

void check(bool ok, const char *name, unsigned long expected, unsigned long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	put_format("FAIL %s: expected 0x%lx got 0x%lx\n", name, expected, actual);
}

void check_eq(const char *name, unsigned long expected, unsigned long actual)
{
	check(expected == actual, name, expected, actual);
}

void check_text(const char *name, const char *haystack, const char *needle)
{
	if (strstr(haystack, needle)) {
		passed++;
		return;
	}
	failed++;
	put_format("FAIL %s: no \"%s\" in:\n%s\n", name, needle, haystack);
}

void check_log(const char *name, const char *text) { check_text(name, kernel_log, text); }

void finish()
{
	put_format("%d passed, %d failed\n", passed, failed);
	// THRE only says the next character can be queued; TEMT says the last one has left the
	// shifter. Resetting earlier could cut off the summary.
	while (!(uart[UART_LSR] & LSR_TEMT))
		;
	*reset_register = 0x80000001;
	arch_halt();
}

void install_vectors()
{
	mips_exception_base = KSEG0_BASE;
	// Every code gets the reporting handler first, then codes 1 to 3 are replaced.
	for (u32 &h : test_exception_handlers)
		h = masm_addr(reinterpret_cast<const void *>(test_unexpected_exception));
	test_exception_handlers[1] = masm_addr(tlb_modify_fastpath);
	test_exception_handlers[2] = masm_addr(tlb_load_fastpath);
	test_exception_handlers[3] = masm_addr(tlb_store_fastpath);
	size_t bytes = static_cast<size_t>(test_general_vector_end - test_general_vector) * 4;
	memcpy(reinterpret_cast<void *>(KSEG0_BASE + 0x180), test_general_vector, bytes);
	// The vector was written as data, so the instruction cache must be brought in line before it
	// is executed.
	local_flush_icache_range(KSEG0_BASE + 0x180, KSEG0_BASE + 0x180 + bytes);
	// Bit 22 is BEV. Clearing it moves exceptions to the RAM vectors, so it comes last, once the
	// table and the copied code are in place.
	write_status(read_status() & ~(1u << 22));
}

int tlb_probe_slot(unsigned long va)
{
	u32 old = mips_cp0_read(CP0_ENTRYHI, 0);
	// One TLB entry maps a pair of 4 kB pages, so the low 13 bits are dropped: 0x00401000 probes
	// as 0x00400000. The low eight bits keep the current ASID.
	mips_cp0_write(CP0_ENTRYHI, 0, (static_cast<u32>(va) & ~0x1FFFu) | (old & 0xFF));
	asm volatile(".set push\n\t.set noreorder\n\tnop\n\tnop\n\ttlbp\n\tnop\n\tnop\n\tnop\n\t.set pop"
		     : : : "memory");
	// A failed tlbp sets bit 31 of Index, which makes the signed value negative.
	s32 idx = static_cast<s32>(mips_cp0_read(CP0_INDEX, 0));
	// EntryHi also holds the running ASID, so later translations depend on it being put back.
	mips_cp0_write(CP0_ENTRYHI, 0, old);
	return idx < 0 ? -1 : idx;
}

u32 load(unsigned long va)
{
	// Tests reach the same memory through kernel addresses as well; the barriers stop the compiler
	// from moving those accesses across this one.
	asm volatile("" : : : "memory");
	u32 v = *reinterpret_cast<volatile u32 *>(va);
	asm volatile("" : : : "memory");
	return v;
}

void store(unsigned long va, u32 v)
{
	asm volatile("" : : : "memory");
	*reinterpret_cast<volatile u32 *>(va) = v;
	asm volatile("" : : : "memory");
}

// The access at 1: resumes at 3:, which sets the result to -EFAULT.
#define PROBE_FIXUP                        \
	"2:\n\t"                           \
	".section .fixup, \"ax\"\n"         \
	"3:\tli %0, -14\n\t"                \
	"j 2b\n\t"                         \
	"nop\n\t"                          \
	".previous\n\t"                    \
	".section .ex_table, \"a\"\n\t"    \
	".word 1b, 3b\n\t"                 \
	".previous\n\t"                    \
	".set pop"

long probe_load(unsigned long va, u32 *value)
{
	long err = 0;
	// A faulting lw leaves its target unchanged, so the caller then receives 0 in *value along
	// with -EFAULT.
	u32 v = 0;
	asm volatile(".set push\n\t.set noreorder\n1:\tlw %1, 0(%2)\n" PROBE_FIXUP
		     : "+r"(err), "+r"(v)
		     : "r"(va)
		     : "memory");
	*value = v;
	return err;
}

long probe_store(unsigned long va, u32 value)
{
	long err = 0;
	asm volatile(".set push\n\t.set noreorder\n1:\tsw %1, 0(%2)\n" PROBE_FIXUP
		     : "+r"(err)
		     : "r"(value), "r"(va)
		     : "memory");
	return err;
}

u32 read_count()
{
	u32 v;
	asm volatile("mfc0 %0, $9" : "=r"(v) : : "memory");
	return v;
}

}  // namespace mm_test

using namespace mm_test;

int __wrap__ZN5quarn6printkEPKcz(const char *fmt, ...)
{
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	int len = vscnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	const char *body = text;
	// Drops the level prefix, two bytes long. Testing body[1] keeps a lone \001 from pushing the
	// pointer past the terminator.
	if (body[0] == '\001' && body[1])
		body += 2;
	size_t n = strlen(body);
	// A message that doesn't fit whole is left out of the captured log but still printed: at
	// length 4000, 95 characters fit and 96 do not.
	if (kernel_log_len + n < sizeof(kernel_log)) {
		memcpy(kernel_log + kernel_log_len, body, n + 1);
		kernel_log_len += n;
	}
	put_text(body);
	return len;
}

void __wrap__ZN5quarn5panicEPKcz(const char *fmt, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	put_format("Kernel panic - not syncing: %s\n", text);
	failed++;
	finish();
}

int __wrap__ZN5quarn10seq_printfEPNS_8seq_fileEPKcz(seq_file *, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// Appends at the old terminator. vscnprintf returns the characters actually stored, so seq_len
	// stays below the buffer size even when text is cut.
	int len = vscnprintf(seq_buffer + seq_len, sizeof(seq_buffer) - seq_len, fmt, ap);
	va_end(ap);
	seq_len += static_cast<size_t>(len);
	return 0;
}

void test_report_unexpected()
{
	put_format("unexpected exception: cause 0x%x epc 0x%x badvaddr 0x%x\n", test_seen_cause,
		   test_seen_epc, test_seen_badvaddr);
	// Counted as a failure so that the closing summary can't read as a clean pass.
	failed++;
	finish();
}
