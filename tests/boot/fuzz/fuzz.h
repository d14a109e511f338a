/*
 * What the parts of the fuzzer share: the random stream, the worker's
 * descriptor pool, the file tree the supervisor builds for each batch
 * (fuzz_tree.c), the groups of objects a worker opens and closes
 * (fuzz_groups.c) and the socket layer's pseudo-calls (fuzz_sockets.c).
 */
#ifndef FUZZ_H
#define FUZZ_H

long fuzz_call(long nr, long a, long b, long c, long d, long e, long f);

/* ---- Random numbers (fuzz.c) --------------------------------------------- */

unsigned int next_random(void);
unsigned int below(unsigned int n);
void seed_stream(unsigned int seed, unsigned int incarnation);
/* A side stream for work whose draws depend on what the calls returned
 * (one draw of the main stream seeds it), so that the main stream, and
 * with it every call's number and arguments, follows from the seed alone;
 * stream_return goes back to the main stream. */
unsigned int stream_branch(void);
void stream_return(unsigned int main_state);

/* ---- The worker (fuzz.c) ------------------------------------------------- */

/* The uid the workers run as: 1000, or 0 for root in its sandbox. */
extern unsigned int worker_uid;

/* Descriptors the worker's calls draw from. */
#define POOL_MAX 40
extern int pool[POOL_MAX];
extern int pool_size;
/* Adds a descriptor (ignoring errors), closing a random one when the
 * pool is full; its index, or -1. */
int pool_add(long fd);
void pool_forget(int index);
long gen_fd(void);
long gen_int(void);
long gen_flags(void);
long gen_path(void);
long gen_pointer(void);
/* A pid the calls may name: never one outside the worker's own processes
 * for a root worker. */
long gen_pid(void);

/* ---- The file tree (fuzz_tree.c) ----------------------------------------- */

/* Where each batch's sandbox lives (the workers' root) and, inside it,
 * the tree (the workers' working directory). */
#define SANDBOX "/fuzz"
#define SCRATCH "/scratch"

#define TREE_NAMES 600
#define TREE_TEXT (96 * 1024)
/* The names the tree holds (and some it does not), relative to SCRATCH,
 * for the workers to walk. */
struct tree_table {
	unsigned int seed, count, used;
	unsigned int off[TREE_NAMES];
	char text[TREE_TEXT];
};
extern struct tree_table *tree;

/* Builds the batch's tree from seed, as root, inside SCRATCH of the
 * sandbox (the caller's root and working directory are there); the
 * workers' uid owns most of it. */
void build_tree(unsigned int seed, int items);
const char *tree_name(unsigned int i);

/* ---- Groups of objects (fuzz_groups.c) ----------------------------------- */

/* The pseudo-calls: number GROUP_FIRST + k opens, uses or closes a group
 * of related objects. */
#define GROUP_FIRST 5000
#define NGROUPS 12
extern const char *const group_names[NGROUPS];
long run_group(unsigned int k);
/* The socket families the archive brings as modules, loaded by the
 * supervisor before the run (/lib/modules/loop_family.ko). */
void load_socket_families(void);
/* A socket family for the calls: the live ones most. */
long gen_family(void);

/* ---- The socket layer (fuzz_sockets.c) ------------------------------------ */

/* The pseudo-calls: number SOCK_CALL_FIRST + k makes sockets of every
 * family and type and works them: options, messages, netlink, packet
 * rings, BPF, loopback connections (-s sets their share of the calls). */
#define SOCK_CALL_FIRST 6000
#define NSOCK_CALLS 9
extern const char *const sock_call_names[NSOCK_CALLS];
long run_sock_call(unsigned int k);
/* A packet socket whose ring is set up slowly (a block of vmalloc memory)
 * while a forked child works the same socket (fuzz_rings.c). */
long ring_race(void);
/* A transmit ring whose frames' bounds are at their edges: a reserve near
 * 4 GiB, the smallest frames, lengths around their room, lo's MTU near
 * 2^31 - 1 for root (fuzz_ring_bounds.c). */
long ring_bounds(void);

/* ---- Kernel surfaces (fuzz_surfaces.c) ------------------------------------ */

/* Surfaces reached with cases of their own (most need root): number
 * SURFACE_FIRST + k runs one case of surface k (bpf maps, mutated modules,
 * MTD requests: fuzz_bpf.c, fuzz_modules.c, fuzz_mtd.c). -S
 * NAME=PERCENT[,NAME=PERCENT...] gives surfaces their shares of the calls
 * (none by default). prepare runs in the supervisor before the first batch
 * (what it reads stays for the workers it forks); sandbox adds what the
 * surface needs to each batch's sandbox, whose root it is given (0 or -1). */
#define SURFACE_FIRST 7000
struct fuzz_surface {
	const char *name;
	long (*run)(void);
	void (*prepare)(void);
	int (*sandbox)(const char *root);
	unsigned int percent;
};
extern struct fuzz_surface fuzz_surfaces[];
extern const unsigned int fuzz_surface_count;
/* "NAME=PERCENT,..." into the table: 0, or -1 for a name it lacks. */
int set_surface_shares(const char *list);
long run_surface(unsigned int k);

/* The surfaces' cases. */
long bpf_case(void);
long module_case(void);
void module_prepare(void);
long mtd_case(void);
int mtd_sandbox(const char *root);

#endif
