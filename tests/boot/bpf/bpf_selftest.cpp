// The bpf system call through its kernel entry: map commands and their
// errors, program loads with the verifier's refusals and its log, and
// loaded programs run with map helpers.
#include "../common/selftest_check.h"
#include "bpf.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "file.h"
#include "printk.h"
#include "skbuff.h"
#include "string.h"
#include "syscalls.h"

extern "C" {
// Takes over the init thread where the kernel would mount its root, registers two program types,
// runs the map, verifier and program tests in turn, prints a summary and resets the board.
// Requests are packed by hand into a byte array and go through syscall_bpf, so argument checks are
// tested along with the work behind them. Loads share one log buffer, which has to be examined
// before the next load clears it. Programs that load are fetched by descriptor and run directly on
// a stack-built packet record.
[[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();
}

namespace {

using namespace quarn;
using selftest::check;
using selftest::check_eq;

// Indexing is by 32-bit words, so uart[5] is the register at byte offset 20. The volatile makes
// the polling loop in finish() read it afresh on every pass.
volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

// The order matters: the summary is printed first, the UART is polled next, and only then is the
// reset written, so the reset does not cut the output short. The last loop keeps the noreturn
// promise until the reset takes hold.
[[noreturn]] void finish()
{
	selftest::print_summary();
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

// --- A socket-filter program type ---------------------------------------------------

const bpf_helper_prototype *filter_proto(int id)
{
	// These ids are the immediates the test programs put in their call instructions. Id 4 falls to
	// the default, and the null returned is what the "unknown func 4" case relies on.
	switch (id) {
	case 1:
		return &bpf_helper_map_lookup_proto;
	case 2:
		return &bpf_helper_map_update_proto;
	case 3:
		return &bpf_helper_map_delete_proto;
	case 7:
		return &bpf_helper_random_u32_proto;
	case 8:
		return &bpf_helper_processor_id_proto;
	default:
		return nullptr;
	}
}

// Only the packet length (context word 0) is read; the load is turned
// into one of the buffer record's len.
bool filter_access(int off, int size, int type) { return type == BPF_READ && off == 0 && size == 4; }

// Emits the replacement for a context read into buf and returns how many instructions it wrote.
// The context offset is ignored because filter_access admits only 0. Clearing the slot first
// leaves the immediate zero, and the masks keep register numbers within four bits.
unsigned int load_length(int dst, int src, int, bpf_instruction *buf)
{
	buf[0] = {};
	buf[0].code = BPF_LDX | BPF_MEM | BPF_W;
	buf[0].dst_reg = dst & 0xF;
	buf[0].src_reg = src & 0xF;
	buf[0].off = static_cast<s16>(__builtin_offsetof(skbuff, len));
	return 1;
}

const bpf_prog_type_operations filter_ops = {filter_proto, filter_access, load_length};
// The trailing 1 is the type number that load() passes by default. The null pair is the list
// linkage, used once the entry is registered.
bpf_prog_type_entry filter_type = {{nullptr, nullptr}, &filter_ops, 1};

// A type whose context load of the length becomes two instructions (the
// length plus 1000), so that the jumps around it must be moved.
unsigned int expand_length(int dst, int src, int off, bpf_instruction *buf)
{
	// Slot 0 gets the plain length load, and the addition then works on the same destination
	// register: a length of 5 becomes 1005.
	load_length(dst, src, off, buf);
	buf[1] = {};
	buf[1].code = BPF_ALU64 | BPF_ADD | BPF_K;
	buf[1].dst_reg = dst & 0xF;
	buf[1].imm = 1000;
	return 2;
}

const bpf_prog_type_operations expanding_ops = {filter_proto, filter_access, expand_length};
// Registered as type 6, which a test selects through the last argument of load(). It shares the
// helper and access rules of the filter type, so only the rewriting differs.
bpf_prog_type_entry expanding_type = {{nullptr, nullptr}, &expanding_ops, 6};

// --- The call ------------------------------------------------------------------------------

struct attrs {
	// Starts zeroed because the system call refuses non-zero bytes outside the fields a command
	// uses. At 64 bytes it covers the largest size passed here, 52.
	u8 b[64] = {};
	void put32(unsigned int off, u32 v) { memcpy(b + off, &v, 4); }
	void put64(unsigned int off, u64 v) { memcpy(b + off, &v, 8); }
	void ptr(unsigned int off, const void *p) { put64(off, reinterpret_cast<uintptr_t>(p)); }
};

// The attribute block is in kernel memory but is passed as a user pointer, which works because the
// init thread's address limit admits kernel addresses. The default of 48 bytes is the size the
// kernel knows; test_maps passes 52 to go beyond it.
long bpf(int cmd, attrs &a, unsigned int size = 48)
{
	return syscall_bpf(cmd, user_ptr<void>(reinterpret_cast<uintptr_t>(a.b)), size);
}

// Command 0 with its four words at offsets 0, 4, 8 and 12. Returns a new descriptor, which the
// caller must close, or a negative error.
long map_create(u32 type, u32 key_size, u32 value_size, u32 max)
{
	attrs a;
	a.put32(0, type);
	a.put32(4, key_size);
	a.put32(8, value_size);
	a.put32(12, max);
	return bpf(0, a);
}

// Covers commands 1 (lookup), 2 (update), 3 (delete) and 4 (next key), which share one layout:
// descriptor at 0, key pointer at 8, and at 16 the value pointer or, for command 4, where the next
// key goes.
long elem(int cmd, long fd, const void *key, void *value = nullptr, u64 flags = 0)
{
	attrs a;
	a.put32(0, static_cast<u32>(fd));
	a.ptr(8, key);
	a.ptr(16, value);
	// Only an update has a flags field at 24. For the other commands those bytes belong to the
	// tail that must stay zero, so flags passed with them are dropped.
	if (cmd == 2)
		a.put64(24, flags);
	return bpf(cmd, a);
}

// Written by the kernel during load() and read by check_log(), so it holds the log of the latest
// load only. A log_size above 4096 would let the kernel write past it.
char log_text[4096];

long load(const bpf_instruction *insns, u32 count, u32 log_size = 0, u32 type = 1)
{
	attrs a;
	a.put32(0, type);
	a.put32(4, count);
	a.ptr(8, insns);
	// Clears the previous log, so that a load refused before it logs anything cannot pass
	// check_log() on old text.
	log_text[0] = 0;
	// Level, size and buffer are set together or all left zero, which asks for no log.
	if (log_size) {
		a.put32(24, 1);
		a.put32(28, log_size);
		a.ptr(32, log_text);
	}
	return bpf(5, a);
}

// Builds one instruction, with omitted fields zero. I(0) is therefore the empty second slot that a
// 64-bit immediate load needs.
bpf_instruction I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0)
{
	bpf_instruction i = {};
	i.code = code;
	i.dst_reg = dst & 0xF;
	i.src_reg = src & 0xF;
	i.off = off;
	i.imm = imm;
	return i;
}

// Looks for a substring, so the log may hold other lines around it. On a miss the whole log is
// printed to show what the verifier said instead.
void check_log(const char *text, const char *name)
{
	check(strstr(log_text, text) != nullptr, name, 1, 0);
	if (!strstr(log_text, text))
		printk("  \"%s\" not in the log: %s\n", text, log_text);
}

// --- Maps -------------------------------------------------------------------------------------

void test_maps()
{
	attrs a;
	a.put32(0, 1);
	a.put32(4, 4);
	a.put32(8, 8);
	a.put32(12, 5);
	// Byte 50 lies in the four extra bytes, 48 to 51, of a 52-byte request. A larger block is
	// accepted only if the part the kernel doesn't know is zero.
	a.b[50] = 1;
	check_eq(-E2BIG, bpf(0, a, 52), "size 52 with a non-zero byte past 48");
	a.b[50] = 0;
	long hash = bpf(0, a, 52);
	check(hash >= 0, "size 52 with zero bytes is accepted", 0, hash);

	u32 key = 0;
	u64 value = 0, next = 0;
	check_eq(-ENOENT, elem(4, hash, &key, &next), "next key of an empty map");
	for (key = 1; key <= 5; key++) {
		value = key * 10;
		check_eq(0, elem(2, hash, &key, &value), "five keys");
	}
	// The map was made for five entries and is now full. A sixth key is refused, while replacing
	// the value of key 3 still works because it adds no entry.
	key = 6;
	check_eq(-E2BIG, elem(2, hash, &key, &value), "the sixth key");
	key = 3;
	value = 33;
	check_eq(0, elem(2, hash, &key, &value), "an existing key is updated");
	check_eq(0, elem(1, hash, &key, &value), "lookup");
	check_eq(33, value, "the new value");
	check_eq(-EEXIST, elem(2, hash, &key, &value, 1), "flag 1 on an existing key");
	// Key 9 is absent and flag 2 asks for an existing key, yet the full map answers first with
	// E2BIG. The same call is repeated below once there is room.
	key = 9;
	check_eq(-E2BIG, elem(2, hash, &key, &value, 2), "a full map refuses any new key first");
	check_eq(-EINVAL, elem(2, hash, &key, &value, 3), "flags above 2");
	key = 2;
	check_eq(0, elem(3, hash, &key), "delete");
	check_eq(-ENOENT, elem(1, hash, &key, &value), "deleted");
	check_eq(-ENOENT, elem(3, hash, &key), "delete again");
	// Deleting key 2 left four entries of five, so the capacity check now passes and flag 2 gives
	// its own error, ENOENT.
	key = 9;
	check_eq(-ENOENT, elem(2, hash, &key, &value, 2), "flag 2 on an absent key");
	// Walk every key: four remain.
	int walked = 0;
	// Key 1000 is not in the map, so the walk starts at the first key. Each call overwrites key
	// with its successor until ENOENT ends the loop; keys 1, 3, 4 and 5 make four steps. The bound
	// of 10 stops a walk that would go round forever.
	key = 1000;
	while (elem(4, hash, &key, &key) == 0 && walked < 10)
		walked++;
	check_eq(4, walked, "next key walks the four keys");

	check_eq(-EINVAL, map_create(2, 8, 8, 8), "an array with key size 8");
	long array = map_create(2, 4, 8, 8);
	check(array >= 0, "an array of 8", 0, array);
	// Eight elements have indexes 0 to 7, so 7 has no successor. Starting n at 99 shows that the 0
	// found later was really written by the call.
	u32 index = 7, n = 99;
	check_eq(-ENOENT, elem(4, array, &index, &n), "next key of the last index");
	index = 100;
	check_eq(0, elem(4, array, &index, &n), "next key of an index past the end");
	check_eq(0, n, "is index 0");
	check_eq(-EINVAL, elem(3, array, &index), "delete from an array");
	index = 8;
	check_eq(-E2BIG, elem(2, array, &index, &value), "update past the end");
	index = 1;
	// Flag 1 asks for a new element, which an array cannot give: its elements exist from creation.
	check_eq(-EEXIST, elem(2, array, &index, &value, 1), "every element exists");
	// value still holds 33 from the hash map, so reading 0 proves that the lookup copied the
	// element out.
	check_eq(0, elem(1, array, &index, &value), "lookup in an array");
	check_eq(0, value, "zero-filled");
	check_eq(-EINVAL, map_create(9, 4, 4, 4), "an unknown map type");

	// The descriptor is bad as well, so EINVAL rather than EBADF shows that the unused bytes are
	// checked before the descriptor is looked up.
	attrs tail;
	tail.put32(0, 0xFFFFFFFF);
	tail.b[30] = 1;
	check_eq(-EINVAL, bpf(1, tail), "a lookup with a non-zero tail before the descriptor");
	check_eq(-EBADF, elem(1, 200, &key, &value), "a lookup on no descriptor");
	check_eq(-EINVAL, bpf(6, tail), "an unknown command");

	// Switches the thread to uid 1000 with no effective capabilities for one call. The old
	// credentials must be back before the reference is dropped, and before the later tests, whose
	// map creations and loads need the privilege.
	cred_jar *user = prepare_creds();
	user->uid = user->euid = user->fsuid = 1000;
	user->cap_effective = {};
	const cred_jar *old = override_creds(user);
	check_eq(-EPERM, map_create(1, 4, 4, 4), "unprivileged");
	revert_creds(old);
	put_cred(user);
	sys_close(static_cast<unsigned int>(hash));
	sys_close(static_cast<unsigned int>(array));
}

// --- Programs -----------------------------------------------------------------------------------

void test_verifier()
{
	bpf_instruction ok[] = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0), I(BPF_JMP | BPF_EXIT)};
	long fd = load(ok, 2);
	check(fd >= 0, "{mov r0, 0; exit} loads", 0, fd);
	sys_close(static_cast<unsigned int>(fd));

	bpf_instruction exit_only[] = {I(BPF_JMP | BPF_EXIT)};
	check_eq(-EACCES, load(exit_only, 1, 1024), "{exit}");
	check_log("R0 !read_ok", "R0 not set");

	// Jump offsets count from the following instruction: 1 + 1 - 2 = 0, which closes a loop.
	bpf_instruction loop[] = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0), I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, -2, 0),
				  I(BPF_JMP | BPF_EXIT)};
	check_eq(-EINVAL, load(loop, 3, 1024), "a backward jump");
	check_log("back-edge from insn 1 to 0", "the back edge");

	long map = map_create(1, 4, 8, 4);
	// The key 7 is stored at fp-4 and its address passed in R2. The lookup may return null, so
	// reading through R0 without comparing it to zero first must be refused.
	bpf_instruction untested[] = {
		I(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, static_cast<s32>(map)), I(0),
		I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 7),
		I(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10), I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
		I(BPF_JMP | BPF_CALL, 0, 0, 0, 1),
		I(BPF_LDX | BPF_MEM | BPF_DW, 0, 0, 0),
		I(BPF_JMP | BPF_EXIT),
	};
	check_eq(-EACCES, load(untested, 8, 1024), "a lookup result used untested");
	check_log("invalid mem access 'map_value_or_null'", "the untested value");

	// 127 is just below the smallest log size accepted; the load further down uses 128 and gets as
	// far as the verifier.
	check_eq(-EINVAL, load(ok, 2, 127), "a log of 127 bytes");
	// Long enough for its log to overflow 128 bytes. The load then fails although the program is
	// valid, and the text is cut to 127 characters plus the terminator.
	bpf_instruction longer[24];
	for (int i = 0; i < 23; i++)
		longer[i] = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, i);
	longer[23] = I(BPF_JMP | BPF_EXIT);
	check_eq(-ENOSPC, load(longer, 24, 128), "a log that fills its buffer");
	check_eq(127, strlen(log_text), "the log is cut at the buffer");

	// Static because 4096 instructions of 8 bytes take 32 KiB, too much for a kernel stack.
	static bpf_instruction too_many[4096];
	for (auto &in : too_many)
		in = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
	check_eq(-EINVAL, load(too_many, 4096), "4096 instructions");

	// The jump at 0 goes to 0 + 1 + 1 = 2, while the 64-bit load occupies slots 1 and 2.
	bpf_instruction into_second_slot[] = {
		I(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1, 0), I(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 0, 1), I(0),
		I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0), I(BPF_JMP | BPF_EXIT)};
	check_eq(-EINVAL, load(into_second_slot, 5, 1024), "a jump into a 64-bit load's second slot");
	check_log("invalid BPF_LD_IMM insn", "the second slot read as a load");

	// The store fills fp-8 to fp-5 and the load wants fp-8 to fp-1. The "+4" in the log is the
	// position of the first unset byte within the read.
	bpf_instruction short_read[] = {I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -8, 1),
					I(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8), I(BPF_JMP | BPF_EXIT)};
	check_eq(-EACCES, load(short_read, 3, 1024), "8 bytes read after 4 stored");
	check_log("invalid read from stack off -8+4 size 8", "the unset bytes");

	// Refusals with their log lines; each names what it protects.
	static const bpf_instruction R0_ZERO = I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0), EXIT = I(BPF_JMP | BPF_EXIT);
	// One refused program per row. count is the number of slots in use, since the rest of insns is
	// zero filler, and text is both the check's name and the log line expected. In the
	// out-of-range row, the jump at 1 with offset 5 aims at 1 + 1 + 5 = 7 in a program of three.
	struct {
		bpf_instruction insns[8];
		u32 count;
		long expected;
		const char *text;
	} cases[] = {
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 10, 0, 0, 0), R0_ZERO, EXIT}, 3, -EACCES, "frame pointer is read only"},
		{{R0_ZERO, I(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 0, 0), EXIT}, 3, -EINVAL, "div by zero"},
		{{R0_ZERO, I(BPF_JMP | BPF_JA, 0, 0, 5), EXIT}, 3, -EINVAL, "jump out of range from insn 1 to 7"},
		{{R0_ZERO, EXIT, R0_ZERO, EXIT}, 4, -EINVAL, "unreachable insn 2"},
		{{R0_ZERO, I(BPF_JMP | BPF_CALL, 0, 0, 0, 12), EXIT}, 3, -EINVAL, "invalid func 12"},
		{{R0_ZERO, I(BPF_JMP | BPF_CALL, 0, 0, 0, 4), EXIT}, 3, -EINVAL, "unknown func 4"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 0), I(BPF_JMP | BPF_CALL, 0, 0, 0, 1), EXIT}, 3, -EACCES,
		 "R1 type=imm expected=map_ptr"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_X, 0, 5), EXIT}, 2, -EACCES, "R5 !read_ok"},
		{{R0_ZERO, I(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -4, 0), EXIT}, 3, -EACCES, "misaligned access off -4 size 8"},
		{{R0_ZERO, I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -516, 0), EXIT}, 3, -EACCES, "invalid stack off=-516 size=4"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10), I(BPF_STX | BPF_MEM | BPF_W, 10, 1, -8), R0_ZERO, EXIT}, 4,
		 -EACCES, "invalid size of register spill"},
		{{I(BPF_STX | BPF_MEM | BPF_DW, 10, 1, -8), I(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -8), EXIT}, 3, -EACCES,
		 "invalid size of register spill"},
		{{I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), I(BPF_LDX | BPF_MEM | BPF_W, 0, 0, 0), EXIT}, 3, -EACCES,
		 "R0 invalid mem access 'imm'"},
		{{R0_ZERO, I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 4), EXIT}, 3, -EACCES, "invalid bpf_context access off=4 size=4"},
		{{R0_ZERO, I(0x06), EXIT}, 3, -EINVAL, "unknown insn class 6"},
		{{R0_ZERO, I(BPF_ALU64 | 0xE0 | BPF_K, 0, 0, 0, 1), EXIT}, 3, -EINVAL, "invalid BPF_ALU opcode e0"},
		{{R0_ZERO, I(BPF_LD | BPF_IMM | BPF_DW, 0, 2, 0, 1), I(0), EXIT}, 4, -EINVAL, "unrecognized bpf_ld_imm64 insn"},
		{{R0_ZERO, I(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, 300), I(0), EXIT}, 4, -EBADF,
		 "fd 300 is not pointing to valid bpf_map"},
	};
	// Error and log text are checked separately, so a program refused with the right code for the
	// wrong reason still fails.
	for (const auto &c : cases) {
		check_eq(c.expected, load(c.insns, c.count, 1024), c.text);
		check_log(c.text, c.text);
	}

	// A spilled context pointer filled back is still the context; the
	// two paths of a test meet again and the second is pruned.
	bpf_instruction spill[] = {
		I(BPF_STX | BPF_MEM | BPF_DW, 10, 1, -8),
		I(BPF_LDX | BPF_MEM | BPF_DW, 6, 10, -8),
		I(BPF_LDX | BPF_MEM | BPF_W, 0, 6, 0),
		I(BPF_JMP | BPF_JGT | BPF_K, 0, 0, 1, 10),
		I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 2),
		I(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1),
		EXIT,
	};
	// The test at 3 either falls through to 4 or jumps to 5. Once one path has been verified to
	// the exit, the other reaches 5 in a state already covered. The full buffer is offered because
	// a log that overflows would fail the load.
	fd = load(spill, 7, 4096);
	check(fd >= 0, "a spilled context pointer and two joined paths", 0, fd);
	check_log("from 3 to 5: safe", "the joined path is pruned");
	check_log("fp-8=ctx", "the spill is shown");
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
	sys_close(static_cast<unsigned int>(map));
}

void test_programs()
{
	// A hash map with 4-byte keys and 8-byte values, matching the stack slots at fp-4 and fp-16
	// that the program hands to the helpers.
	long map = map_create(1, 4, 8, 4);
	// Stores 99 under key 7 through the update helper, then reads it back
	// through the lookup helper (tested for null) and returns it.
	bpf_instruction prog[] = {
		I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 7),
		I(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -16, 99),
		I(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, static_cast<s32>(map)), I(0),
		I(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10), I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
		I(BPF_ALU64 | BPF_MOV | BPF_X, 3, 10), I(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, -16),
		I(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 0),
		I(BPF_JMP | BPF_CALL, 0, 0, 0, 2),
		I(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, static_cast<s32>(map)), I(0),
		I(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10), I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
		I(BPF_JMP | BPF_CALL, 0, 0, 0, 1),
		I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2, 0),
		I(BPF_LDX | BPF_MEM | BPF_DW, 0, 0, 0),
		I(BPF_JMP | BPF_EXIT),
		I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
		I(BPF_JMP | BPF_EXIT),
	};
	long fd = load(prog, sizeof(prog) / sizeof(prog[0]), 4096);
	check(fd >= 0, "a program with map helpers loads", 0, fd);
	// Without a program there is nothing to fetch or run, so the verifier's log is printed and the
	// remaining checks are skipped.
	if (fd < 0) {
		printk("%s\n", log_text);
		return;
	}
	// The map outlives its descriptor while the program holds it.
	sys_close(static_cast<unsigned int>(map));
	// Takes a reference of its own, to be given back with bpf_prog_put() in addition to closing
	// the descriptor.
	bpf_prog *p = bpf_prog_get(static_cast<int>(fd));
	check(!IS_ERR(p), "bpf_prog_get", 0, 0);
	skbuff skb = {};
	// 99 can only come through the map. A null lookup jumps from 15 to 18 and returns 1 instead.
	check_eq(99, bpf_prog_run(p, &skb), "the program reads what it stored");
	// A map's descriptor is open but is no program, giving EINVAL; once closed, the same number
	// gives EBADF.
	long other = map_create(2, 4, 4, 1);
	check_eq(-EINVAL, PTR_ERR(bpf_prog_get(static_cast<int>(other))), "bpf_prog_get of another file");
	sys_close(static_cast<unsigned int>(other));
	check_eq(-EBADF, PTR_ERR(bpf_prog_get(other)), "bpf_prog_get of a closed descriptor");
	bpf_prog_put(p);
	sys_close(static_cast<unsigned int>(fd));

	// The context: the packet length.
	bpf_instruction len[] = {I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0), I(BPF_JMP | BPF_EXIT)};
	fd = load(len, 2);
	check(fd >= 0, "a context read loads", 0, fd);
	p = bpf_prog_get(static_cast<int>(fd));
	// The program reads word 0 of its context, which load_length turned into a read of this field.
	skb.len = 321;
	check_eq(321, bpf_prog_run(p, &skb), "it reads the length");
	bpf_prog_put(p);
	sys_close(static_cast<unsigned int>(fd));
	// A forward jump over the expanded load and a backward jump onto it
	// both still reach it.
	bpf_instruction around[] = {
		I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
		I(BPF_JMP | BPF_JA, 0, 0, 2),
		I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0),
		I(BPF_JMP | BPF_EXIT),
		I(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, -3, 0),
		I(BPF_JMP | BPF_EXIT),
	};
	// Instruction 1 jumps to 4, which jumps back to the load at 2. The load grows to slots 2 and
	// 3, so the jumps must become +3 and -4. Left alone, the first would land on the exit and
	// return 0; an unmoved second would skip the length and return 1000.
	fd = load(around, 6, 0, 6);
	check(fd >= 0, "a program with an expanded context load", 0, fd);
	if (fd >= 0) {
		p = bpf_prog_get(static_cast<int>(fd));
		check_eq(7u, p->length, "one instruction more");
		skb.len = 5;
		check_eq(1005, bpf_prog_run(p, &skb), "the jumps reach the whole expansion");
		bpf_prog_put(p);
		sys_close(static_cast<unsigned int>(fd));
	}
	// Offset and size are the ones filter_access allows for reading, so the access type alone
	// causes the refusal.
	bpf_instruction write_ctx[] = {I(BPF_ST | BPF_MEM | BPF_W, 1, 0, 0, 1), I(BPF_ALU64 | BPF_MOV | BPF_K, 0),
				       I(BPF_JMP | BPF_EXIT)};
	check_eq(-EACCES, load(write_ctx, 3, 1024), "a context write");
	check_log("invalid bpf_context access off=0 size=4", "the context write is reported");
}

}  // namespace

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	// Both types must be registered before the first load, which finds its operations by type
	// number.
	bpf_prog_type_list_add(&filter_type);
	bpf_prog_type_list_add(&expanding_type);
	test_maps();
	test_verifier();
	test_programs();
	finish();
}
