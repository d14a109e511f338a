// BPF: programs in the 64-bit register instruction set, their records and
// the interpreter that runs them, the key/value maps that programs and the
// bpf system call share, the program types with their helpers, and the
// verifier that proves a loaded program safe.
#pragma once

#include "list.h"
#include "types.h"
#include "uaccess.h"
#include "workqueue.h"

namespace quarn {

struct skbuff;
struct filp;

// One instruction (8 bytes, as user space writes it).
struct bpf_instruction {
	u8 code;
	u8 dst_reg : 4;
	u8 src_reg : 4;
	s16 off;
	s32 imm;
};
static_assert(sizeof(bpf_instruction) == 8);

// Opcode fields.
constexpr u8 BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04, BPF_JMP = 0x05,
	     BPF_ALU64 = 0x07;
constexpr u8 BPF_K = 0x00, BPF_X = 0x08;
constexpr u8 BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18;
constexpr u8 BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_XADD = 0xC0;
constexpr u8 BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
	     BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xA0, BPF_MOV = 0xB0,
	     BPF_ARSH = 0xC0, BPF_END = 0xD0;
constexpr u8 BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40, BPF_JNE = 0x50,
	     BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90;
constexpr u8 BPF_TO_LE = 0x00, BPF_TO_BE = 0x08;
inline u8 bpf_class(u8 code) { return code & 0x07; }
inline u8 bpf_op(u8 code) { return code & 0xF0; }
inline u8 bpf_src(u8 code) { return code & 0x08; }
inline u8 bpf_size(u8 code) { return code & 0x18; }
inline u8 bpf_mode(u8 code) { return code & 0xE0; }

constexpr unsigned int BPF_REGISTERS = 11;
constexpr unsigned int BPF_STACK_BYTES = 512;
constexpr unsigned int BPF_MAX_INSNS = 4096;
constexpr int BPF_PSEUDO_MAP_FD = 1;

struct bpf_map;
struct bpf_prog;
struct bpf_prog_type_operations;

// The reference-counting part of a program.
struct bpf_prog_extra {
	int refcount;  // atomic
	u32 used_map_count;
	const bpf_prog_type_operations *ops;
	bpf_map **used_maps;
	work_struct free_work;
	bpf_prog *prog;
};

struct bpf_prog {
	u16 pages;
	bool compiled;
	u32 length;
	u32 type;
	bpf_prog_extra *extra;
	void *classic_filter;
	unsigned int (*run)(const void *ctx, const bpf_instruction *insns);
	bpf_instruction insns[];
};

constexpr gfp_t BPF_PROG_GFP = 0x80D2;

bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t extra_flags);
bpf_prog *bpf_prog_realloc(bpf_prog *prog, unsigned int size, gfp_t extra_flags);
void __bpf_prog_free(bpf_prog *prog);
void bpf_prog_free(bpf_prog *prog);
void bpf_prog_select_runtime(bpf_prog *prog);
void bpf_jit_compile_hook(bpf_prog *prog);
unsigned int __bpf_prog_run(const void *ctx, const bpf_instruction *insn);
inline unsigned int bpf_prog_run(const bpf_prog *prog, const void *ctx) { return prog->run(ctx, prog->insns); }
void bpf_prog_put(bpf_prog *prog);
bpf_prog *bpf_prog_get(int fd);
u64 bpf_helper_call_base(u64, u64, u64, u64, u64);
void *bpf_load_pointer_negative(const skbuff *skb, int k, unsigned int size);

// --- Maps ---------------------------------------------------------------------------

struct bpf_call_attributes;

struct bpf_map_operations {
	bpf_map *(*create)(const bpf_call_attributes *attr);
	void (*free)(bpf_map *map);
	int (*next_key)(bpf_map *map, const void *key, void *next_key);
	void *(*lookup)(bpf_map *map, const void *key);
	int (*update)(bpf_map *map, const void *key, const void *value, u64 flags);
	int (*remove)(bpf_map *map, const void *key);
};

struct bpf_map {
	int refcount;  // atomic
	u32 type;
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	const bpf_map_operations *ops;
	work_struct free_work;
};

constexpr u32 BPF_MAP_TYPE_HASH = 1;
constexpr u32 BPF_MAP_TYPE_ARRAY = 2;
constexpr u64 BPF_ANY = 0, BPF_NOEXIST = 1, BPF_EXIST = 2;

struct bpf_map_type_entry {
	list_link link;
	const bpf_map_operations *ops;
	u32 type;
};

// The attributes of the bpf system call (48 bytes).
struct bpf_call_attributes {
	u8 bytes[48];
};

bpf_map *bpf_map_from_file(filp *file);
void bpf_map_drop_ref(bpf_map *map);
void bpf_map_type_register(bpf_map_type_entry *entry);
extern const bpf_map_operations bpf_hash_map_ops;
extern const bpf_map_operations bpf_array_map_ops;

// --- Program types and helpers ---------------------------------------------------------

constexpr u32 BPF_ARG_NONE = 0, BPF_ARG_MAP_PTR = 1, BPF_ARG_PTR_TO_MAP_KEY = 2, BPF_ARG_PTR_TO_MAP_VALUE = 3,
	      BPF_ARG_PTR_TO_STACK = 4, BPF_ARG_CONST_STACK_SIZE = 5, BPF_ARG_PTR_TO_CTX = 6, BPF_ARG_ANYTHING = 7;
constexpr u32 BPF_RET_INTEGER = 0, BPF_RET_VOID = 1, BPF_RET_PTR_TO_MAP_VALUE_OR_NULL = 2;

struct bpf_helper_prototype {
	u64 (*func)(u64, u64, u64, u64, u64);
	u32 ret_type;
	u32 arg_type[5];
};

constexpr int BPF_READ = 1, BPF_WRITE = 2;

struct bpf_prog_type_operations {
	const bpf_helper_prototype *(*get_func_proto)(int func_id);
	bool (*is_valid_access)(int off, int size, int type);
	unsigned int (*convert_ctx_access)(int dst_reg, int src_reg, int ctx_off, bpf_instruction *insn_buf);
};

struct bpf_prog_type_entry {
	list_link link;
	const bpf_prog_type_operations *ops;
	u32 type;
};

void bpf_prog_type_list_add(bpf_prog_type_entry *entry);

extern const bpf_helper_prototype bpf_helper_map_lookup_proto;
extern const bpf_helper_prototype bpf_helper_map_update_proto;
extern const bpf_helper_prototype bpf_helper_map_delete_proto;
extern const bpf_helper_prototype bpf_helper_random_u32_proto;
extern const bpf_helper_prototype bpf_helper_processor_id_proto;

// --- Loading -------------------------------------------------------------------------

int bpf_verify_program(bpf_prog **prog, const bpf_call_attributes *attr);
long syscall_bpf(int cmd, user_ptr<void> attr, unsigned int size);

}  // namespace quarn
