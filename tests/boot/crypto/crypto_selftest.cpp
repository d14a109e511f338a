// Self-test kernel of the crypto API after the real start routine: AES's
// registration through the crypto manager's "cryptomgr_test" thread, the
// /proc/crypto text, a lookup that waits on a larval while a template is
// probed, and an AES that fails its self test.
//
// Linked with --wrap for cpu_idle_loop (the test runs where the boot task
// would start idling), for kthread_create_on_node (thread names are
// counted; until kthreadd runs, test tasks stand in for threads), for __request_module (requests are recorded, none
// reaches user space) and for seq_printf (the text is captured).
#include "../../../crypto/internal.h"
#include "../sched/test_tasks.h"
#include "crypto/aes.h"
#include "crypto/algapi.h"
#include "err.h"
#include "printk.h"
#include "setup.h"
#include "string.h"
#include "vsprintf.h"

using namespace quarn;
using namespace quarn::selftest;

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();
// The reference is weak, so the kernel links even without the real function; its address is then
// null, which the wrapper tests before the call.
extern "C" task_struct *__real__ZN5quarn22kthread_create_on_nodeEPFiPvES0_iPKcz(int (*)(void *), void *, int,
										   const char *, ...)
	__attribute__((weak));
extern "C" task_struct *__wrap__ZN5quarn22kthread_create_on_nodeEPFiPvES0_iPKcz(int (*)(void *), void *, int,
										   const char *, ...);
extern "C" int __wrap__ZN5quarn16__request_moduleEbPKcz(bool, const char *, ...);
extern "C" int __wrap__ZN5quarn10seq_printfEPNS_8seq_fileEPKcz(seq_file *, const char *, ...);

namespace {

constexpr int MAX_NAMES = 16;
char thread_names[MAX_NAMES][32];
// Goes on counting when the name table is full, so it can exceed MAX_NAMES. Readers of
// thread_names must bound their loops by both numbers; modules_requested works the same way.
int threads_made;
char module_names[MAX_NAMES][64];
int modules_requested;
char seq_text[4096];
size_t seq_length;

int count_threads(const char *name)
{
	int n = 0;
	for (int i = 0; i < threads_made && i < MAX_NAMES; i++)
		n += !strcmp(thread_names[i], name);
	return n;
}

bool module_requested(const char *name)
{
	for (int i = 0; i < modules_requested && i < MAX_NAMES; i++)
		if (!strcmp(module_names[i], name))
			return true;
	return false;
}

// Walks the /proc/crypto iterator by hand with a null seq_file, which works because the wrapped
// seq_printf ignores that argument and appends to seq_text. The returned buffer is shared: the
// next call overwrites it.
const char *proc_crypto_text()
{
	seq_length = 0;
	seq_text[0] = 0;
	loff_t pos = 0;
	void *v = crypto_proc_start(nullptr, &pos);
	while (v) {
		crypto_proc_show(nullptr, v);
		v = crypto_proc_next(nullptr, v, &pos);
	}
	crypto_proc_stop(nullptr, v);
	return seq_text;
}

void check_contains(const char *what, const char *text, const char *needle)
{
	bool found = strstr(text, needle) != nullptr;
	if (!found)
		printk("FAIL %s: expected to find\n%s\nin\n%s\n", what, needle, text);
	check(found, what, 1, found);
}

int registry_length()
{
	int n = 0;
	list_link *p;
	list_for_each(p, &crypto_alg_list)
		n++;
	return n;
}

// ---- Start-up and the /proc/crypto text ----

void test_registration()
{
	// The init thread runs these from the initcall table once it exists.
	if (!crypto_chain.head)
		CHECK_EQ(0, cryptomgr_init_notifier(), "crypto manager on the chain");
	// A null list link means the algorithm was never put on the registry. Registering only then
	// keeps the test from adding it a second time after the init thread did.
	if (!aes_generic_alg.list.next)
		CHECK_EQ(0, aes_generic_register(), "aes_generic_register");
	// Or the init thread's registration may still wait for its test.
	for (int round = 0; round < 10 && !(aes_generic_alg.flags & CRYPTO_ALG_TESTED); round++)
		settle();

	CHECK_EQ(1, count_threads("cryptomgr_test"), "cryptomgr_test threads for AES");
	CHECK_EQ(CRYPTO_ALG_TESTED, aes_generic_alg.flags & CRYPTO_ALG_TESTED, "AES tested");
	CHECK_EQ(1, registry_length(), "registry entries");

	const char *text = proc_crypto_text();
	printk("/proc/crypto:\n%s", text);
	const char *expected = "name         : aes\n"
			       "driver       : aes-generic\n"
			       "module       : kernel\n"
			       "priority     : 100\n"
			       "refcnt       : 1\n"
			       "selftest     : passed\n"
			       "internal     : no\n"
			       "type         : cipher\n"
			       "blocksize    : 16\n"
			       "min keysize  : 16\n"
			       "max keysize  : 32\n"
			       "\n";
	bool same = !strcmp(expected, text);
	if (!same)
		printk("FAIL /proc/crypto: expected\n%s", expected);
	check(same, "/proc/crypto with only AES", 1, same);
}

void test_cipher()
{
	static const u8 key[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	static const u8 plain[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
	static const u8 expected[16] = { 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
					 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a };
	u8 out[17];

	crypto_tfm *tfm = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(tfm)) {
		check(false, "AES transform", 0, PTR_ERR(tfm));
		return;
	}
	// The registry holds one reference and the transform the second. Freeing the transform has to
	// bring the count back to 1, which is checked at the end.
	CHECK_EQ(2, atomic_read(&aes_generic_alg.refcnt), "AES references with a transform");
	CHECK_EQ(0, crypto_cipher_setkey(tfm, key, 16), "AES-128 key");
	crypto_cipher_encrypt_one(tfm, out + 1, plain);
	CHECK_EQ(0, memcmp(out + 1, expected, 16), "AES-128 vector to a destination at 1 mod 4");
	CHECK_EQ(-EINVAL, crypto_cipher_setkey(tfm, key, 15), "15-byte key");
	CHECK_EQ(CRYPTO_TFM_RES_BAD_KEY_LEN, crypto_tfm_get_flags(tfm) & CRYPTO_TFM_RES_MASK, "bad-key-length flag");
	crypto_free_cipher(tfm);
	CHECK_EQ(1, atomic_read(&aes_generic_alg.refcnt), "AES references after the transform");
}

// ---- A lookup that waits for a larval ----

DECLARE_COMPLETION(slow_go);
// Runs in the probe thread and blocks there, which keeps the larval in the registry for as long as
// the test wants to look at it. The error then tells the waiting lookup that no algorithm will
// come.
int slow_create(crypto_template *, crypto_attr_header **)
{
	wait_for_completion(&slow_go);
	return -ENOENT;
}

crypto_template slow_template;
// Starts at 1, a value that is neither success (0) nor a negative error, so reading 1 proves that
// the requester has not returned from its lookup.
long requester_result = 1;

int requester(void *)
{
	crypto_tfm *tfm = crypto_alloc_base("slow(aes)", 0, 0);
	requester_result = IS_ERR(tfm) ? PTR_ERR(tfm) : 0;
	return 0;
}

// The lookup of "slow(aes)" finds no algorithm, asks for modules, leaves a larval and starts a
// probe of the template, which sleeps in slow_create. The test inspects that state, then completes
// slow_go and expects the error to reach the requester.
void test_waiting_larval()
{
	strcpy(slow_template.name, "slow");
	slow_template.create = slow_create;
	CHECK_EQ(0, crypto_register_template(&slow_template), "template registration");

	// The lookup needs a task of its own: it sleeps until slow_go is completed, and the test's
	// task is the one that completes it.
	task_struct *task = spawn(requester, nullptr, "requester");
	settle();
	CHECK_EQ(1L, requester_result, "requester still waiting");
	CHECK_EQ(1, count_threads("cryptomgr_probe"), "cryptomgr_probe threads");
	check(module_requested("crypto-slow(aes)") && module_requested("crypto-slow(aes)-all"),
	      "module requests for the missing name", 1, 0);

	const char *text = proc_crypto_text();
	printk("/proc/crypto while a lookup waits:\n%s", text);
	check_contains("larval listed", text,
		       "name         : slow(aes)\n"
		       "driver       : \n"
		       "module       : kernel\n"
		       "priority     : -1\n");
	check_contains("larval kind and flags", text,
		       "type         : larval\n"
		       "flags        : 0x410\n"
		       "\n");

	complete(&slow_go);
	settle();
	CHECK_EQ(true, dead(task), "requester finished");
	CHECK_EQ(static_cast<long>(-ENOENT), requester_result, "lookup result once the template gave up");
	CHECK_EQ(1, registry_length(), "the larval is gone");
	// The template object is static and is taken off only after the probe has ended and the larval
	// is gone, so nothing is still running its create function.
	crypto_unregister_template(&slow_template);

	// This lookup can run in the test's own task, since no template "foo" exists that could block
	// it: the request for the module "crypto-foo" fails and the lookup ends at once.
	crypto_tfm *foo = crypto_alloc_base("foo(aes)", 0, 0);
	CHECK_EQ(static_cast<long>(-ENOENT), IS_ERR(foo) ? PTR_ERR(foo) : 0, "foo(aes) without a template foo");
	check(module_requested("crypto-foo"), "template module requested", 1, 0);
}

// ---- An AES that fails its self test ----

void broken_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	aes_generic_encrypt(tfm, dst, src);
	dst[15] ^= 0x80;
}

crypto_alg broken_aes;

void test_failing_self_test()
{
	// The copy brings along the name "aes", but also the tested flag and the registry links of the
	// good algorithm. Both are reset below, or the copy would count as tested and carry links into
	// a list it is not on.
	broken_aes = aes_generic_alg;
	broken_aes.flags = CRYPTO_ALG_TYPE_CIPHER;
	broken_aes.list = {};
	strcpy(broken_aes.driver_name, "aes-broken");
	// Higher than the 100 of aes-generic, so the broken one would win the lookup below if its
	// priority alone decided.
	broken_aes.priority = 300;
	broken_aes.u.cipher.encrypt = broken_encrypt;

	// Registration itself succeeds although the self test fails; the failure shows only in the
	// missing CRYPTO_ALG_TESTED flag.
	CHECK_EQ(0, crypto_register_alg(&broken_aes), "registration of a broken AES");
	CHECK_EQ(2, count_threads("cryptomgr_test"), "its own test thread");
	CHECK_EQ(0u, broken_aes.flags & CRYPTO_ALG_TESTED, "left untested");
	check_contains("listed as untested", proc_crypto_text(),
		       "driver       : aes-broken\n"
		       "module       : kernel\n"
		       "priority     : 300\n"
		       "refcnt       : 1\n"
		       "selftest     : unknown\n");

	crypto_alg *alg = crypto_alg_mod_lookup("aes", 0, 0);
	CHECK_EQ(&aes_generic_alg, alg, "a lookup of aes still gets the tested one");
	// A successful lookup returns the algorithm with a reference held, which must be dropped here.
	if (!IS_ERR(alg))
		crypto_mod_put(alg);
	CHECK_EQ(0, crypto_unregister_alg(&broken_aes), "unregistration");
	CHECK_EQ(1, registry_length(), "only AES again");
}

// The order matters: the first test expects an otherwise empty registry and one test thread so
// far, and the last one counts exactly one thread more.
int crypto_tests(void *)
{
	test_registration();
	test_cipher();
	test_waiting_larval();
	test_failing_self_test();
	return 0;
}

}  // namespace

task_struct *__wrap__ZN5quarn22kthread_create_on_nodeEPFiPvES0_iPKcz(int (*fn)(void *), void *data, int node,
									 const char *fmt, ...)
{
	// The name is formatted here once, to be recorded and then handed on as the argument of a
	// plain "%s", because the variable arguments cannot be passed through.
	char name[32];
	va_list args;
	va_start(args, fmt);
	vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	if (threads_made < MAX_NAMES)
		strlcpy(thread_names[threads_made], name, sizeof(thread_names[0]));
	threads_made++;
	// The kernel-thread code needs kthreadd running.
	if (__real__ZN5quarn22kthread_create_on_nodeEPFiPvES0_iPKcz && kthreadd_task)
		return __real__ZN5quarn22kthread_create_on_nodeEPFiPvES0_iPKcz(fn, data, node, "%s", name);
	return spawn(fn, data, name);
}

int __wrap__ZN5quarn16__request_moduleEbPKcz(bool, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (modules_requested < MAX_NAMES)
		vsnprintf(module_names[modules_requested], sizeof(module_names[0]), fmt, args);
	va_end(args);
	modules_requested++;
	// Every request fails, so lookups go on as if no such module existed.
	return -ENOENT;
}

int __wrap__ZN5quarn10seq_printfEPNS_8seq_fileEPKcz(seq_file *, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// vscnprintf returns the number of characters stored, not the number wanted, so seq_length
	// stays at 4095 or below and the remaining size never underflows.
	seq_length += static_cast<size_t>(vscnprintf(seq_text + seq_length, sizeof(seq_text) - seq_length, fmt, args));
	va_end(args);
	return 0;
}

void __wrap__ZN5quarn13cpu_idle_loopEv() { run_after_boot(crypto_tests, __real__ZN5quarn13cpu_idle_loopEv); }
