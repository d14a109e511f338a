// The emulated MIPS32 release-1 core: register file, coprocessor 0, the
// joint TLB and the host-side caches that make the interpreter fast (decoded
// code pages and software TLBs of host pointers).
//
// Time bookkeeping: while the interpreter runs a slice, `left` counts the
// instructions still allowed before `slice_end`; now() is always
// slice_end - left, so devices called from inside an instruction see the
// exact time. Code that must stop the slice early calls request_exit(),
// which pulls slice_end back instead of losing time.
//
// Translated code (translate.cpp) runs whole blocks where the slice covers
// them; anything that must end a block early (an exception, the end of the
// slice, a mode, mapping or code change) sets `exit_req`, which blocks test
// after every instruction that can cause it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "device.h"

namespace sim {

using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

class MachineImpl;
struct Cpu;
struct Translator;
struct DInsn;

using Handler = void (*)(Cpu &, const DInsn &);

// One decoded instruction. Destination register numbers 0 are redirected to
// the sink register 32 at decode time, so handlers never test for $zero.
struct DInsn {
	Handler fn;
	u32 imm;  // sign- or zero-extended immediate, shifted jump index, ...
	u8 rs, rt, rd, sa;
};

constexpr unsigned kPageShift = 12;
constexpr u32 kPageMask = 0xFFFFF000u;
constexpr unsigned kSlotsPerPage = 1024;

// Software TLB of host pointers: one direct-mapped table per access kind
// and per mode (kernel, user). host address = addend + vaddr. An entry whose
// tag cannot match any address is kStlbInvalid: the tag is compared against
// vaddr & (page mask | (size - 1)), so misaligned accesses miss too.
constexpr unsigned kStlbBits = 10;
constexpr unsigned kStlbSize = 1u << kStlbBits;
constexpr u32 kStlbInvalid = 0xFFF;

struct StlbEntry {
	u32 tag;
	uintptr_t addend;
};

constexpr unsigned kItlbSize = 256;
struct ItlbEntry {
	u32 tag;
	u32 ppage;  // physical page base
	DInsn *base;
};

struct TlbEntry {
	u32 hi;    // VPN2 (masked by the page mask) | ASID
	u32 lo0, lo1;  // as written, G replicated from the pair
	u32 mask;  // PageMask
	bool g;
	u32 vmask;   // address bits compared: ~(mask | 0x1FFF)
	u32 oddbit;  // address bit selecting lo1
};

enum ExcCode : u32 {
	EXC_INT = 0,
	EXC_MOD = 1,
	EXC_TLBL = 2,
	EXC_TLBS = 3,
	EXC_ADEL = 4,
	EXC_ADES = 5,
	EXC_IBE = 6,
	EXC_DBE = 7,
	EXC_SYS = 8,
	EXC_BP = 9,
	EXC_RI = 10,
	EXC_CPU = 11,
	EXC_OV = 12,
	EXC_TR = 13,
	EXC_WATCH = 23,
};

// Status bits.
constexpr u32 ST_IE = 1u << 0;
constexpr u32 ST_EXL = 1u << 1;
constexpr u32 ST_ERL = 1u << 2;
constexpr u32 ST_UM = 1u << 4;
constexpr u32 ST_BEV = 1u << 22;
constexpr u32 ST_CU0 = 1u << 28;
constexpr u32 ST_WRITABLE = 0x1840FF17u;  // CU0 RP BEV IM UM ERL EXL IE

// Cause bits.
constexpr u32 CA_BD = 1u << 31;
constexpr u32 CA_IV = 1u << 23;
constexpr u32 CA_WRITABLE = 0x00800300u;  // IV, IP1-0

constexpr u32 kPrid = 0x0001800Au;
// M, MT = 1 (standard TLB), AR = 0, AT = 0, little-endian; K0 from reset.
constexpr u32 kConfigFixed = 0x80000080u;
// Config1: 16 TLB entries; I-cache 128 sets, 16-byte lines, 4 ways;
// D-cache 64 sets, 16-byte lines, 2 ways; one watch pair; nothing else.
constexpr u32 kConfig1 = (15u << 25) | (1u << 22) | (3u << 19) | (3u << 16) |
			 (0u << 13) | (3u << 10) | (1u << 7) | (1u << 3);

enum class Access { Fetch, Load, Store };

struct Cpu {
	// General registers; r[32] absorbs writes to $zero.
	u32 r[33];
	u32 hi, lo;
	u32 pc;

	s64 left;       // instructions left in this slice
	u64 slice_end;  // time at which the slice ends

	// Code page the interpreter is fetching from.
	u32 fetch_vpage;  // kStlbInvalid when nothing is cached
	u32 fetch_ppage;
	DInsn *fetch_base;

	StlbEntry *rtlb, *wtlb;
	ItlbEntry *itlb;

	bool in_delay;     // executing a delay slot (exceptions set BD)
	bool pending;      // a branch ran, its delay slot has not yet
	u32 pending_target;
	bool llbit;
	bool waiting;      // inside a wait instruction
	bool user;         // user mode: UM set, EXL and ERL clear
	bool slow_mem;     // a watch is armed: no fast memory translations
	bool iwatch;       // an instruction watch is armed
	u8 exit_req;       // the running translated block must stop

	// Coprocessor 0.
	u32 status, cause, epc, badvaddr, compare, entryhi, entrylo0, entrylo1;
	u32 index, context, pagemask, wired, config, errorepc, watchlo, watchhi;
	u32 taglo, taghi;
	u32 hw_ip;          // Cause.IP2-IP6 as driven by devices (cause bits)
	bool timer_pending; // Cause.IP7
	u64 count_base;
	u32 count_off;
	u64 random_base;

	TlbEntry tlb[16];

	u8 *ram;
	u32 ram_size;
	u32 ram_pages;
	std::vector<DInsn *> dpages;   // decoded code per physical RAM page
	std::vector<u16> dpage_stores; // code-page stores since last decode
	std::vector<u8> dpage_live;    // the page holds live decoded code
	u64 skipped;                   // time spent asleep in wait
	bool icount;                   // RDHWR $30 reads the instruction counter
	// Address-error exceptions (AdEL, AdES) taken, from kernel [0] and
	// user [1] mode: in kernel mode each one is a misaligned access the
	// kernel emulates, with the whole exception round trip.
	u64 address_errors[2];

	DInsn devslot;  // instruction fetched from a device (not cached)

	MachineImpl *m;
	Translator *tx;  // translated code; null: the interpreter alone
	// The debugger's breakpoints (null when there are none): no block
	// runs over one, and with bp_stops a translated slice ends before an
	// instruction at one of them.
	const std::set<u32> *breakpoints;
	bool bp_stops;

	// Scratch of translated code: the site of the block exit just taken
	// (for chaining), a branch condition and target kept across a delay
	// slot.
	uintptr_t chain_site;
	u32 jit_cond, jit_target;

	alignas(64) StlbEntry stlb[4][kStlbSize];  // read k, write k, read u, write u
	ItlbEntry itlbs[2][kItlbSize];

	u64 now() const { return slice_end - (u64)left; }
	void request_exit() {
		slice_end -= (u64)left;
		left = 0;
		exit_req = 1;
	}
};

// Lifecycle. With `translate` the core runs translated blocks where it can.
void cpu_init(Cpu &c, MachineImpl *m, u8 *ram, u32 ram_size, bool translate = true);
void cpu_free(Cpu &c);
bool cpu_profiling();
// A read of the instruction counter (in user mode when user): opens or
// closes the profile's window under QUARN_SIM_PROFILE_WINDOW.
void cpu_profile_counter_read(bool user);
void cpu_reset(Cpu &c);

// Runs instructions until c.left reaches 0.
void cpu_run_slice(Cpu &c);
// Runs the delay slot of a branch split across a slice boundary.
void cpu_resume_pending(Cpu &c);
// With an instruction watch armed: raises the watch exception when the
// instruction at pc matches it.
bool cpu_check_iwatch(Cpu &c);

// Host-side views.
u32 cpu_read_cause(const Cpu &c);
u32 cpu_read_count(const Cpu &c);
u32 cpu_read_random(const Cpu &c, bool in_insn = false);
void cpu_write_status(Cpu &c, u32 value);
void cpu_write_entryhi(Cpu &c, u32 value);
void cpu_write_count(Cpu &c, u32 value);
void cpu_write_compare(Cpu &c, u32 value);
void cpu_write_wired(Cpu &c, u32 value);
void cpu_write_watch(Cpu &c, u32 lo, u32 hi);
bool cpu_interrupt_ready(const Cpu &c);
void cpu_take_interrupt(Cpu &c);
void cpu_flush_all(Cpu &c);
void cpu_update_mode(Cpu &c);
void cpu_set_tlb(Cpu &c, unsigned i, u32 hi, u32 lo0, u32 lo1, u32 mask);

// Translate without side effects (debugger). Returns false when unmapped.
bool cpu_debug_translate(const Cpu &c, u32 va, u32 &pa);
// Invalidate decoded code covering [pa, pa + len).
void cpu_invalidate_code(Cpu &c, u32 pa, u32 len);
// Forget every translated block (they are made again on use).
void cpu_flush_translations(Cpu &c);

}  // namespace sim
