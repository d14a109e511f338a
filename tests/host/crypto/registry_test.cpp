// The registry: lookup by priority and name, registration checks, module
// requests, larvals and their waits, the self test, unregistration and
// transforms.
#include "crypto_fixture.h"

#include <cstring>

#include "seq_file.h"

using namespace quarn;
using crypto_test::CryptoTest;

namespace crypto_test {

// Copies the 16 bytes that new_cipher sets as the block size; memmove allows source and
// destination to be the same block.
void copy_block(crypto_tfm *, u8 *dst, const u8 *src) { std::memmove(dst, src, 16); }
int accept_key(crypto_tfm *, const u8 *, unsigned int) { return 0; }

}  // namespace crypto_test

using crypto_test::error;
using crypto_test::lookup;

// AES records under other driver names: anything named "aes" must pass
// the AES vectors to be found.
class AesVariants : public CryptoTest {
protected:
	// Returns an unregistered copy that lives until the end of the test. The name stays "aes", so
	// such records compete for that name and differ by driver name and priority.
	crypto_alg *aes_named(const char *driver, int priority)
	{
		crypto_alg *alg = make_aes();
		strcpy(alg->driver_name, driver);
		alg->priority = priority;
		return alg;
	}
};

TEST_F(AesVariants, HighestPriorityWinsAndDriverNamesAreExact)
{
	struct order_case {
		const char *what;
		bool high_first;
	};
	for (const order_case &c : { order_case{ "low registered first", false }, order_case{ "high registered first", true } }) {
		// Each round needs new records, because a removed one cannot be registered again.
		auto low = aes_named("aes-low", 100);
		auto high = aes_named("aes-high", 300);
		ASSERT_EQ(0, add(c.high_first ? high : low)) << c.what;
		ASSERT_EQ(0, add(c.high_first ? low : high)) << c.what;

		EXPECT_EQ("aes-high", lookup("aes")) << c.what;
		EXPECT_EQ("aes-low", lookup("aes-low")) << c.what << ": a driver name finds that one";
		// The one reference left is the registry's own; the lookup helper has already put back the
		// one it was given.
		EXPECT_EQ(1, atomic_read(&low->refcnt)) << c.what << ": lookups drop what they passed over";
		EXPECT_EQ(1, atomic_read(&high->refcnt)) << c.what;
		EXPECT_EQ(0, crypto_unregister_alg(low));
		EXPECT_EQ(0, crypto_unregister_alg(high));
		// Both were removed by hand, so the teardown must not try to unregister them again.
		registered.clear();
	}
}

TEST_F(AesVariants, AmongEqualPrioritiesTheNewestWins)
{
	// Both records pass the vectors and have priority 200, so only the order of registration can
	// decide.
	auto first = aes_named("aes-first", 200);
	auto second = aes_named("aes-second", 200);
	ASSERT_EQ(0, add(first));
	ASSERT_EQ(0, add(second));
	EXPECT_EQ("aes-second", lookup("aes"));
}

TEST_F(CryptoTest, NamesAndDriverNamesMayNotMeet)
{
	auto aes = make_aes();
	ASSERT_EQ(0, add(aes));

	auto driver_is_a_name = make_cipher("rijndael", "aes", 100);
	EXPECT_EQ(-EEXIST, add(driver_is_a_name)) << "a driver name equal to another entry's name";
	auto name_is_a_driver = make_cipher("aes-generic", "other", 100);
	EXPECT_EQ(-EEXIST, add(name_is_a_driver)) << "a name equal to another entry's driver name";
	// The record's own names are already in the registry. Calling the function directly keeps the
	// record from being remembered twice for the teardown.
	EXPECT_EQ(-EEXIST, crypto_register_alg(aes)) << "the same record twice";
	EXPECT_EQ(std::vector<std::string>{ "aes-generic" }, crypto_test::registry_names());
}

TEST_F(CryptoTest, RegistrationChecksTheRecord)
{
	struct check_case {
		const char *what;
		u32 alignmask, blocksize;
		int priority;
		int expected;
	};
	// A mask has to consist of low bits only: 7 & 8 is 0 and passes, while 5 & 6 is 4 and is
	// refused. The largest block size is 4096 / 8 = 512.
	const check_case cases[] = {
		{ "alignment mask one less than a power of two", 7, 16, 0, 0 },
		{ "alignment mask 5", 5, 16, 0, -EINVAL },
		{ "block size of an eighth of a page", 0, 512, 0, 0 },
		{ "block size 513", 0, 513, 0, -EINVAL },
		{ "negative priority", 0, 16, -1, -EINVAL },
	};
	for (const check_case &c : cases) {
		auto alg = make_cipher("checked", "checked-x", c.priority);
		alg->alignmask = c.alignmask;
		alg->blocksize = c.blocksize;
		EXPECT_EQ(c.expected, crypto_register_alg(alg)) << c.what;
		// An accepted record is taken out at once, because the next case uses the same names and
		// would clash with it.
		if (!c.expected)
			EXPECT_EQ(0, crypto_unregister_alg(alg)) << c.what;
	}
}

TEST_F(CryptoTest, EmptyDriverNameBecomesNameDashGeneric)
{
	auto alg = make_cipher("twofish", "", 100);
	ASSERT_EQ(0, add(alg));
	EXPECT_STREQ("twofish-generic", alg->driver_name);

	// The suffix has 8 characters. 55 + 8 = 63 leaves one byte for the terminator; 56 + 8 = 64
	// leaves none, and the name is refused rather than cut.
	std::string name55(55, 'n'), name56(56, 'n');
	auto fits = make_cipher(name55.c_str(), "", 100);
	ASSERT_EQ(0, add(fits)) << "55 characters and \"-generic\" fill the 64 bytes";
	EXPECT_EQ(name55 + "-generic", fits->driver_name);
	auto too_long = make_cipher(name56.c_str(), "", 100);
	EXPECT_EQ(-ENAMETOOLONG, crypto_register_alg(too_long)) << "a 56-character name";
}

// The mask selects the flag bits that must equal those in type. The internal bit is special: when
// neither argument names it, the lookup excludes internal algorithms by itself. Naming it in type
// alone makes both kinds acceptable.
TEST_F(CryptoTest, InternalAlgorithmsOnlyForCallersThatNameTheBit)
{
	auto alg = make_cipher("inner", "inner-x", 100);
	alg->flags |= CRYPTO_ALG_INTERNAL;
	ASSERT_EQ(0, add(alg));

	EXPECT_EQ(error(-ENOENT), lookup("inner")) << "plain lookup";
	EXPECT_EQ(error(-ENOENT), lookup("inner", 0, CRYPTO_ALG_INTERNAL)) << "internal excluded explicitly";
	EXPECT_EQ("inner-x", lookup("inner", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL)) << "internal asked for";
	EXPECT_EQ("inner-x", lookup("inner", CRYPTO_ALG_INTERNAL, 0)) << "internal allowed";
}

// A failed lookup asks for the module by name, then for its "-all" variant, and only then turns to
// the notifier chain. The recorded requests show how far each lookup went, so they are cleared
// between the steps.
TEST_F(CryptoTest, MissingNameRequestsModulesAsksTheManagerAndEndsInENOENT)
{
	EXPECT_EQ(error(-ENOENT), lookup("nothing"));
	EXPECT_EQ((std::vector<std::string>{ "crypto-nothing", "crypto-nothing-all" }), fake_crypto::module_requests());
	EXPECT_EQ(0, fake_crypto::thread_count("cryptomgr_probe")) << "not a template name: nothing to probe";

	fake_crypto::module_requests().clear();
	EXPECT_EQ(error(-ENOENT), lookup("nothing", 0, CRYPTO_ALG_NEED_FALLBACK));
	EXPECT_EQ(std::vector<std::string>{ "crypto-nothing" }, fake_crypto::module_requests())
		<< "a caller excluding fallback users wants no \"-all\" module";

	// With nobody on the chain the manager itself is requested.
	crypto_unregister_notifier(&manager_entry);
	fake_crypto::module_requests().clear();
	EXPECT_EQ(error(-ENOENT), lookup("nothing"));
	EXPECT_EQ((std::vector<std::string>{ "crypto-nothing", "crypto-nothing-all", "cryptomgr" }),
		  fake_crypto::module_requests());
	// Put back because the teardown unregisters this entry.
	crypto_register_notifier(&manager_entry);
}

TEST_F(CryptoTest, AModuleThatRegistersTheNameIsFoundOnTheSecondLook)
{
	auto late = make_cipher("late", "late-x", 100);
	// Registers from inside the lookup, as a loaded module's init code would. add() also remembers
	// the record, so the teardown removes it.
	fake_crypto::set_module_request_hook([&](const std::string &name) {
		if (name == "crypto-late")
			add(late);
	});
	EXPECT_EQ("late-x", lookup("late"));
	EXPECT_EQ((std::vector<std::string>{ "crypto-late", "crypto-late-all" }), fake_crypto::module_requests())
		<< "both requests come before the second look";
}

namespace {

int stalled_creates;
// Counts how often the template is asked to build an instance, and refuses each time.
int stalled_create(crypto_template *, crypto_attr_header **)
{
	stalled_creates++;
	return -ENOENT;
}

}  // namespace

// A name with parentheses makes the manager start a probe thread for the template, while the
// lookup waits on a larval standing in for the result. The thread is kept from running, so the
// wait has to end by itself, and the two cases tell a timeout from a kill by the error.
TEST_F(CryptoTest, WaitingLookupGivesUpAfterSixtySeconds)
{
	crypto_template tmpl{};
	strcpy(tmpl.name, "stall");
	tmpl.create = stalled_create;
	ASSERT_EQ(0, crypto_register_template(&tmpl));

	struct wait_case {
		const char *what;
		bool killed;
		int expected;
	};
	for (const wait_case &c : { wait_case{ "time runs out", false, -ETIMEDOUT }, wait_case{ "killed", true, -EINTR } }) {
		stalled_creates = 0;
		// Needed in each round, since run_held_threads ends the stall. With holding alone the wait
		// would run the probe itself and the lookup would not time out.
		fake_crypto::set_threads_held(true, true);
		fake_crypto::set_waits_end_killed(c.killed);
		EXPECT_EQ(error(c.expected), lookup("stall(aes)")) << c.what;
		EXPECT_EQ(CRYPTO_LARVAL_TIMEOUT, fake_crypto::last_wait_timeout()) << c.what;
		// 60 * 250 = 15000.
		EXPECT_EQ(15000u, CRYPTO_LARVAL_TIMEOUT) << "60 s of 250 Hz ticks";
		EXPECT_EQ(std::vector<std::string>{}, crypto_test::registry_names()) << c.what << ": the larval is gone";

		// The probe thread still holds the larval; it ends normally.
		fake_crypto::run_held_threads();
		// The template was not asked while the lookup waited; the one call comes from the probe
		// thread after it is let go.
		EXPECT_EQ(1, stalled_creates) << c.what;
	}
	// The template is a local variable, so it must leave the registry before the test returns.
	crypto_unregister_template(&tmpl);
}

TEST_F(CryptoTest, RegistrationRunsOneTestThreadAndMarksTheAlgorithmTested)
{
	auto aes = make_aes();
	// Threads are not held here, so the test thread runs to its end inside this call and the flag
	// can be checked straight afterwards.
	ASSERT_EQ(0, add(aes));
	EXPECT_EQ(std::vector<std::string>{ "cryptomgr_test" }, fake_crypto::thread_names());
	EXPECT_TRUE(aes->flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(1, atomic_read(&aes->refcnt)) << "the test larval and the test transform are gone";
	EXPECT_EQ(std::vector<std::string>{ "aes-generic" }, crypto_test::registry_names());
	EXPECT_EQ("aes-generic", lookup("aes"));
}

namespace {

// The flipped bit makes the output differ from the input as well as from the AES result.
void wrong_block(crypto_tfm *, u8 *dst, const u8 *src)
{
	std::memmove(dst, src, 16);
	dst[0] ^= 1;
}

}  // namespace

TEST_F(CryptoTest, AnAesThatFailsTheVectorsStaysUntestedAndUnused)
{
	auto broken = make_aes();
	strcpy(broken->driver_name, "aes-broken");
	// Higher than the 100 of the generic record, so if the failed test were ignored this one would
	// win the lookup for "aes".
	broken->priority = 300;
	broken->u.cipher.encrypt = wrong_block;
	ASSERT_EQ(0, add(broken)) << "registration itself succeeds";
	EXPECT_FALSE(broken->flags & CRYPTO_ALG_TESTED);
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("alg: cipher: Test 1 failed on encryption for aes-broken"))
		<< fakes::kernel_log();
	EXPECT_EQ(error(-ENOENT), lookup("aes")) << "lookups need tested algorithms";
	// The tested bit in the mask with a type of 0 asks for algorithms that have not passed, which
	// also keeps the lookup from adding its own demand for tested ones.
	EXPECT_EQ("aes-broken", lookup("aes-broken", 0, CRYPTO_ALG_TESTED)) << "an untested lookup still sees it";

	auto good = make_aes();
	ASSERT_EQ(0, add(good));
	EXPECT_EQ("aes-generic", lookup("aes")) << "the lower priority but tested one serves";
	// The failed record stays registered with the registry's single reference, and its self test
	// shows as unknown.
	EXPECT_NE(std::string::npos, crypto_test::proc_crypto_text().find("driver       : aes-broken\n"
									   "module       : kernel\n"
									   "priority     : 300\n"
									   "refcnt       : 1\n"
									   "selftest     : unknown\n"));
}

TEST_F(CryptoTest, WithoutATestThreadTheAlgorithmStaysUntested)
{
	// The manager cannot start its test thread, so no result arrives. Registration still returns
	// 0, but ordinary lookups do not find the record.
	fake_crypto::set_thread_creation_fails(true);
	auto aes = make_aes();
	ASSERT_EQ(0, add(aes));
	EXPECT_FALSE(aes->flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(error(-ENOENT), lookup("aes"));
}

TEST_F(CryptoTest, WithNobodyToTestTheAlgorithmIsTakenAsItIs)
{
	// With the chain empty nobody takes on the test. The core requests the manager, gets no help
	// and marks the algorithm as tested, so that it can be used at all.
	crypto_unregister_notifier(&manager_entry);
	auto alg = make_cipher("plain", "plain-x", 100);
	ASSERT_EQ(0, add(alg));
	EXPECT_TRUE(alg->flags & CRYPTO_ALG_TESTED);
	EXPECT_EQ(std::vector<std::string>{ "cryptomgr" }, fake_crypto::module_requests());
	crypto_register_notifier(&manager_entry);
}

TEST_F(CryptoTest, UnregistrationAndGroups)
{
	auto a = make_cipher("a", "a-x", 100);
	EXPECT_EQ(-ENOENT, crypto_unregister_alg(a)) << "never registered";

	// The array holds copies, as the records made by new_cipher are freed at the end of this
	// statement. The third one's driver name "g2" equals the second one's name.
	crypto_alg group[3] = { *crypto_test::new_cipher("g1", "g1-x", 1), *crypto_test::new_cipher("g2", "g2-x", 1), *crypto_test::new_cipher("g1", "g2", 1) };
	EXPECT_EQ(-EEXIST, crypto_register_algs(group, 3)) << "the third clashes with the second";
	EXPECT_EQ(std::vector<std::string>{}, crypto_test::registry_names()) << "the first two are taken back";

	crypto_alg pair[2] = { *crypto_test::new_cipher("p1", "p1-x", 1), *crypto_test::new_cipher("p2", "p2-x", 1) };
	ASSERT_EQ(0, crypto_register_algs(pair, 2));
	// Removing the first by hand sets up the failure below: the group call logs -2 (-ENOENT) for
	// p1 and still goes on to p2, or the teardown would find the registry not empty.
	EXPECT_EQ(0, crypto_unregister_alg(&pair[0]));
	EXPECT_TRUE(pair[0].flags & CRYPTO_ALG_DEAD);
	EXPECT_EQ(-EAGAIN, crypto_register_alg(&pair[0])) << "a dead record";
	fakes::clear_kernel_log();
	crypto_unregister_algs(pair, 2);
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("Failed to unregister p1-x p1: -2\n")) << fakes::kernel_log();
}

namespace {

// Shared by several tests: each sets init_result before it allocates and zeroes the counters
// before it reads them.
int init_calls, exit_calls;
int init_result;
int counting_init(crypto_tfm *)
{
	init_calls++;
	return init_result;
}
void counting_exit(crypto_tfm *) { exit_calls++; }

}  // namespace

TEST_F(CryptoTest, TransformsHoldTheirAlgorithm)
{
	auto alg = make_cipher("hold", "hold-x", 100);
	alg->init = counting_init;
	alg->exit = counting_exit;
	alg->ctxsize = 40;
	ASSERT_EQ(0, add(alg));

	init_calls = exit_calls = init_result = 0;
	crypto_tfm *tfm = crypto_alloc_base("hold", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(alg, tfm->alg);
	// One reference for the registry and one for the transform; freeing the transform must bring
	// it back to 1.
	EXPECT_EQ(2, atomic_read(&alg->refcnt));
	EXPECT_EQ(1, init_calls);
	EXPECT_EQ(tfm->ops.cipher.encrypt_one, crypto_test::copy_block) << "no alignment mask: the algorithm's own";
	// Fills all 40 bytes of the context, so the allocation has to include them behind the
	// transform.
	std::memset(crypto_tfm_ctx(tfm), 0xee, 40);
	// The check must not keep a reference, or the count of 1 after the free would not hold.
	EXPECT_EQ(1, crypto_has_alg("hold", 0, 0));
	crypto_free_tfm(tfm);
	EXPECT_EQ(1, exit_calls);
	EXPECT_EQ(1, atomic_read(&alg->refcnt));
	EXPECT_EQ(0, crypto_has_alg("absent", 0, 0));
	crypto_destroy_tfm(nullptr, nullptr);

	// An ordinary error goes back to the caller and releases the reference. Unlike -EAGAIN it does
	// not mark the algorithm as dying.
	init_result = -ENOMEM;
	EXPECT_EQ(-ENOMEM, PTR_ERR(crypto_alloc_base("hold", 0, 0))) << "a failing init";
	EXPECT_EQ(1, atomic_read(&alg->refcnt));
	EXPECT_FALSE(alg->flags & CRYPTO_ALG_DYING);

	fakes::fail_allocations_after(0);
	EXPECT_EQ(-ENOMEM, PTR_ERR(crypto_alloc_base("hold", 0, 0))) << "no memory for the transform";
	fakes::fail_allocations_after(-1);
}

// An init that returns -EAGAIN makes the allocator mark the algorithm as dying and look the name
// up again. The record with priority 300 is tried first and shot; the one with priority 100 has no
// init hook and serves on the second pass.
TEST_F(CryptoTest, AnAlgorithmGoingAwayIsShotAndItsSuccessorServes)
{
	auto going = make_cipher("succ", "succ-going", 300);
	going->init = counting_init;
	auto next = make_cipher("succ", "succ-next", 100);
	ASSERT_EQ(0, add(going));
	ASSERT_EQ(0, add(next));

	init_result = -EAGAIN;
	crypto_tfm *tfm = crypto_alloc_base("succ", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_EQ(next, tfm->alg) << "the loop retries after EAGAIN";
	EXPECT_TRUE(going->flags & CRYPTO_ALG_DYING);
	crypto_free_tfm(tfm);

	// A fatal signal ends the retries.
	auto only = make_cipher("only", "only-x", 100);
	only->init = counting_init;
	ASSERT_EQ(0, add(only));
	fake_crypto::set_fatal_signal(true);
	// The first attempt fails with -EAGAIN as before, but the pending kill ends the loop before
	// another lookup, hence -EINTR.
	EXPECT_EQ(-EINTR, PTR_ERR(crypto_alloc_base("only", 0, 0)));
	fake_crypto::set_fatal_signal(false);
	// The result is a global, so it is put back for the tests that follow.
	init_result = 0;
}

TEST_F(CryptoTest, ProcShowsTheAesBlock)
{
	auto aes = make_aes();
	ASSERT_EQ(0, add(aes));
	// Compares the complete text, so field order, column width and the closing blank line are
	// fixed. The count of 1 shows that the listing takes no reference of its own.
	EXPECT_EQ("name         : aes\n"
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
		  "\n",
		  crypto_test::proc_crypto_text());
}

namespace {

// A front-end type: 8 bytes of its own before the transform, and an exit
// hook of its own.
int frontend_exits, frontend_init_result;
void frontend_exit(crypto_tfm *) { frontend_exits++; }
int frontend_init_tfm(crypto_tfm *tfm)
{
	// Set on the transform itself, which makes the free call this hook in place of the algorithm's
	// exit.
	tfm->exit = frontend_exit;
	return frontend_init_result;
}
unsigned int frontend_extsize(crypto_alg *alg) { return alg->ctxsize; }
void frontend_show(seq_file *m, crypto_alg *) { seq_printf(m, "type         : frontend\n"); }

// The two masks let the front-end override the caller: maskclear removes the type bits passed in,
// then type and maskset put 0x5 there and demand a match on those bits. tfmsize is the room
// reserved ahead of the transform.
const crypto_type_ops frontend = {
	.ctxsize = nullptr,
	.extsize = frontend_extsize,
	.init = nullptr,
	.init_tfm = frontend_init_tfm,
	.show = frontend_show,
	.report = nullptr,
	.lookup = nullptr,
	.type = 0x5,
	.maskclear = ~CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = 8,
};

// Keeps the first input byte, or 0 for empty input. *dlen holds the room on entry and the bytes
// written on return; without room neither it nor the output is touched.
int squeeze(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	if (*dlen < 1)
		return -ENOSPC;
	dst[0] = static_cast<u8>(slen ? src[0] : 0);
	*dlen = 1;
	return 0;
}

}  // namespace

TEST_F(CryptoTest, FrontEndTypesBuildTheirOwnTransforms)
{
	auto alg = make_cipher("front", "front-x", 100);
	// Assigned, not added, so the cipher type from make_cipher is gone and the record matches only
	// the front-end's type.
	alg->flags = 0x5;
	alg->type = &frontend;
	ASSERT_EQ(0, add(alg));
	EXPECT_NE(std::string::npos, crypto_test::proc_crypto_text().find("internal     : no\ntype         : frontend\n\n"))
		<< "the front-end prints the rest of the block";

	frontend_exits = frontend_init_result = 0;
	void *mem = crypto_alloc_tfm("front", &frontend, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(mem)) << PTR_ERR(mem) << ": the front-end's type replaces the caller's";
	// The allocation returns the start of the front-end's own 8 bytes; the transform begins right
	// after them. The destroy call below needs both pointers, one for the memory and one for the
	// transform.
	auto *tfm = reinterpret_cast<crypto_tfm *>(static_cast<u8 *>(mem) + 8);
	EXPECT_EQ(alg, tfm->alg);
	EXPECT_EQ(2, atomic_read(&alg->refcnt));
	crypto_destroy_tfm(mem, tfm);
	EXPECT_EQ(1, frontend_exits) << "the front-end's exit replaces the algorithm's";
	EXPECT_EQ(1, atomic_read(&alg->refcnt));

	EXPECT_EQ(error(-ENOENT), lookup("front", 0x1, CRYPTO_ALG_TYPE_MASK)) << "not a cipher";
	// The sole algorithm of that name is marked as dying, so the second lookup ends in -ENOENT,
	// and that reaches the caller instead of -EAGAIN.
	frontend_init_result = -EAGAIN;
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_alloc_tfm("front", &frontend, 0, 0)))
		<< "EAGAIN shoots the algorithm; nothing replaces it";
	EXPECT_TRUE(alg->flags & CRYPTO_ALG_DYING);
	frontend_init_result = 0;
}

TEST_F(CryptoTest, CompressorsAndOtherTypes)
{
	auto comp = make_cipher("squeeze", "squeeze-x", 100);
	comp->flags = CRYPTO_ALG_TYPE_COMPRESS;
	comp->u.compress = { squeeze, squeeze };
	ASSERT_EQ(0, add(comp));
	auto odd = make_cipher("odd", "odd-x", 100);
	// No known operations belong to this type and the record has no front-end. It can still be
	// registered and listed as unknown, but no transform can be made from it.
	odd->flags = 0x7;
	ASSERT_EQ(0, add(odd));

	crypto_tfm *tfm = crypto_alloc_base("squeeze", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(tfm));
	u8 in[3] = { 42, 1, 2 }, out[4] = {};
	// Goes in as 4, the room in out, and comes back as 1, the length written.
	unsigned int dlen = sizeof(out);
	EXPECT_EQ(0, crypto_comp_compress(tfm, in, 3, out, &dlen));
	EXPECT_EQ(1u, dlen);
	EXPECT_EQ(42, out[0]);
	dlen = 0;
	EXPECT_EQ(-ENOSPC, crypto_comp_decompress(tfm, in, 3, out, &dlen)) << "the algorithm's answer, unchanged";
	crypto_free_tfm(tfm);

	EXPECT_EQ(-EINVAL, PTR_ERR(crypto_alloc_base("odd", 0, 0))) << "a type with no operations and no front-end";
	std::string text = crypto_test::proc_crypto_text();
	EXPECT_NE(std::string::npos, text.find("driver       : squeeze-x\n")) << text;
	EXPECT_NE(std::string::npos, text.find("internal     : no\ntype         : compression\n\n")) << text;
	EXPECT_NE(std::string::npos, text.find("internal     : no\ntype         : unknown\n\n")) << text;
}
