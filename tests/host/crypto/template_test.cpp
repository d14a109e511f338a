// Templates, instances and spawns, and the crypto manager's probe: name
// parsing, arguments, instance life and removal with what they use.
#include "crypto_fixture.h"

#include <cstring>

using namespace quarn;
using crypto_test::CryptoTest;
using crypto_test::error;
using crypto_test::lookup;

namespace {


// "wrap": an instance that runs the algorithm it names, at a higher
// priority.
crypto_instance *wrap_alloc(crypto_attr_header **tb)
{
	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return ERR_PTR<crypto_instance>(PTR_ERR(name));
	crypto_alg *alg = crypto_alg_mod_lookup(name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(alg))
		return ERR_PTR<crypto_instance>(PTR_ERR(alg));
	crypto_instance *inst = crypto_alloc_instance("wrap", alg);
	if (!IS_ERR(inst)) {
		inst->alg.flags = CRYPTO_ALG_TYPE_CIPHER;
		inst->alg.blocksize = alg->blocksize;
		inst->alg.ctxsize = alg->ctxsize;
		inst->alg.priority = alg->priority + 50;
		inst->alg.u.cipher = alg->u.cipher;
	}
	crypto_mod_put(alg);
	return inst;
}

int wrap_frees;
void wrap_free(crypto_instance *inst)
{
	wrap_frees++;
	crypto_drop_spawn(static_cast<crypto_spawn *>(crypto_instance_ctx(inst)));
	kfree(inst);
}

struct template_guard {
	crypto_template tmpl{};
	explicit template_guard(const char *name)
	{
		strcpy(tmpl.name, name);
		tmpl.alloc = wrap_alloc;
		tmpl.free = wrap_free;
	}
	~template_guard()
	{
		if (!list_empty(&tmpl.list) && tmpl.list.next)
			crypto_unregister_template(&tmpl);
	}
};

// "rec": records the arguments it is given and builds nothing.
std::vector<std::string> recorded;
int record_create(crypto_template *, crypto_attr_header **tb)
{
	recorded.clear();
	crypto_attr_type *algt = crypto_get_attr_type(tb);
	recorded.push_back(IS_ERR(algt) ? "no type" : "type " + std::to_string(algt->type) + "/" + std::to_string(algt->mask));
	for (int i = 1; tb[i]; i++) {
		u32 num;
		const char *name = crypto_attr_alg_name(tb[i]);
		if (!IS_ERR(name))
			recorded.push_back(std::string("alg ") + name);
		else if (!crypto_attr_u32(tb[i], &num))
			recorded.push_back("u32 " + std::to_string(num));
		else
			recorded.push_back("?");
	}
	return -ENOENT;
}

// "peek": reads /proc/crypto while the requester waits.
std::string peeked;
int peek_create(crypto_template *, crypto_attr_header **)
{
	peeked = crypto_test::proc_crypto_text();
	return -ENOENT;
}

}  // namespace

TEST_F(CryptoTest, MissingTemplateIsRequestedAsAModuleAndTheLookupFails)
{
	EXPECT_EQ(error(-ENOENT), lookup("foo(aes)"));
	EXPECT_EQ((std::vector<std::string>{ "crypto-foo(aes)", "crypto-foo(aes)-all", "crypto-foo" }),
		  fake_crypto::module_requests());
	EXPECT_EQ(1, fake_crypto::thread_count("cryptomgr_probe"));
}

TEST_F(CryptoTest, ProbeParsesTemplateNamesAndArguments)
{
	crypto_template rec{};
	strcpy(rec.name, "rec");
	rec.create = record_create;
	ASSERT_EQ(0, crypto_register_template(&rec));
	EXPECT_EQ(-EEXIST, crypto_register_template(&rec));

	recorded.clear();
	EXPECT_EQ(error(-ENOENT), lookup("rec(cbc(aes),12,010,x1,0x5)"));
	EXPECT_EQ((std::vector<std::string>{ "type 16/8192", "alg cbc(aes)", "u32 12", "u32 8", "alg x1", "alg 0x5" }),
		  recorded)
		<< "the larval's flags and mask without the tested bit; octal after a 0";

	struct parse_case {
		const char *name;
		bool probed;
		const char *protects;
	};
	const parse_case cases[] = {
		{ "rec(aes", false, "an argument list without its end" },
		{ "rec(cbc(aes)", false, "an unterminated parenthesised group" },
		{ "rec", false, "no argument list" },
		{ "(aes)", false, "no template name" },
		{ "rec(aes,)", false, "an empty argument" },
		{ "rec()", false, "no argument at all" },
		{ "rec(aes;des)", false, "a character other than ',' or ')' after an argument" },
		{ "rec(a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z,A,B,C)", true, "the most arguments a name holds" },
	};
	for (const parse_case &c : cases) {
		fake_crypto::thread_names().clear();
		EXPECT_EQ(error(-ENOENT), lookup(c.name)) << c.protects;
		EXPECT_EQ(c.probed ? 1 : 0, fake_crypto::thread_count("cryptomgr_probe")) << c.protects;
	}
	crypto_unregister_template(&rec);
}

TEST_F(CryptoTest, ProcListsTheLarvalOfAWaitingLookup)
{
	crypto_template peek{};
	strcpy(peek.name, "peek");
	peek.create = peek_create;
	ASSERT_EQ(0, crypto_register_template(&peek));
	peeked.clear();
	EXPECT_EQ(error(-ENOENT), lookup("peek(aes)"));
	EXPECT_EQ("name         : peek(aes)\n"
		  "driver       : \n"
		  "module       : kernel\n"
		  "priority     : -1\n"
		  "refcnt       : 3\n"
		  "selftest     : passed\n"
		  "internal     : no\n"
		  "type         : larval\n"
		  "flags        : 0x410\n"
		  "\n",
		  peeked)
		<< "the registry's, the requester's and the probe's references";
	crypto_unregister_template(&peek);
}

TEST_F(CryptoTest, InstancesAreBuiltOnDemandAndGoWithWhatTheyUse)
{
	template_guard wrap("wrap");
	ASSERT_EQ(0, crypto_register_template(&wrap.tmpl));
	auto aes = make_aes();
	ASSERT_EQ(0, add(aes));

	EXPECT_EQ("wrap(aes-generic)", lookup("wrap(aes)"));
	EXPECT_EQ(1, fake_crypto::thread_count("cryptomgr_probe"));
	EXPECT_EQ(2, fake_crypto::thread_count("cryptomgr_test")) << "AES and the instance";
	EXPECT_EQ((std::vector<std::string>{ "wrap(aes-generic)", "aes-generic" }), crypto_test::registry_names());
	EXPECT_EQ("wrap(aes-generic)", lookup("wrap(aes)")) << "the second lookup finds the instance";
	EXPECT_EQ(1, fake_crypto::thread_count("cryptomgr_probe"));

	crypto_alg *inst_alg = crypto_alg_mod_lookup("wrap(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(inst_alg));
	EXPECT_TRUE(inst_alg->flags & CRYPTO_ALG_INSTANCE);
	auto *inst = container_of(inst_alg, &crypto_instance::alg);
	auto *spawn = static_cast<crypto_spawn *>(crypto_instance_ctx(inst));
	EXPECT_EQ(aes, spawn->alg);
	crypto_tfm *child = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	ASSERT_FALSE(IS_ERR(child));
	EXPECT_EQ(aes, child->alg);
	crypto_free_tfm(child);
	EXPECT_EQ(-EINVAL, PTR_ERR(crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK)));
	crypto_mod_put(inst_alg);

	wrap_frees = 0;
	ASSERT_EQ(0, crypto_unregister_alg(aes));
	registered.clear();
	EXPECT_EQ(std::vector<std::string>{}, crypto_test::registry_names()) << "the instance goes with AES";
	EXPECT_EQ(1, wrap_frees);
}

TEST_F(CryptoTest, ABetterImplementationReplacesTheInstancesOfTheOldOne)
{
	template_guard wrap("wrap");
	ASSERT_EQ(0, crypto_register_template(&wrap.tmpl));
	auto aes = make_aes();
	ASSERT_EQ(0, add(aes));
	EXPECT_EQ("wrap(aes-generic)", lookup("wrap(aes)"));

	wrap_frees = 0;
	auto fast = make_aes();
	strcpy(fast->driver_name, "aes-fast");
	fast->priority = 300;
	ASSERT_EQ(0, add(fast));
	EXPECT_EQ((std::vector<std::string>{ "aes-fast", "aes-generic" }), crypto_test::registry_names());
	EXPECT_EQ(1, wrap_frees);
	EXPECT_EQ("wrap(aes-fast)", lookup("wrap(aes)")) << "built again on the new one";

	wrap_frees = 0;
	crypto_unregister_template(&wrap.tmpl);
	EXPECT_EQ(1, wrap_frees) << "a template takes its instances with it";
	EXPECT_EQ((std::vector<std::string>{ "aes-fast", "aes-generic" }), crypto_test::registry_names());
}

TEST_F(CryptoTest, ComposedInstanceNamesMustFit)
{
	struct name_case {
		size_t alg_name_length;
		long expected;
	};
	for (name_case c : { name_case{ 57, 0 }, name_case{ 58, -ENAMETOOLONG } }) {
		std::string name(c.alg_name_length, 'a');
		auto alg = make_cipher(name.c_str(), "short", 0);
		void *mem = crypto_alloc_instance2("wrap", alg, 8);
		EXPECT_EQ(c.expected, IS_ERR(mem) ? PTR_ERR(mem) : 0) << "wrap(" << c.alg_name_length << " characters)";
		if (!IS_ERR(mem)) {
			auto *inst = reinterpret_cast<crypto_instance *>(static_cast<u8 *>(mem) + 8);
			EXPECT_EQ("wrap(" + name + ")", inst->alg.name);
			EXPECT_STREQ("wrap(short)", inst->alg.driver_name);
			kfree(mem);
		}
	}
	std::string long_driver(58, 'd');
	auto alg = make_cipher("x", long_driver.c_str(), 0);
	EXPECT_EQ(-ENAMETOOLONG, PTR_ERR(crypto_alloc_instance2("wrap", alg, 0))) << "the driver name too";
}

TEST_F(CryptoTest, TemplateArgumentsAreChecked)
{
	struct {
		crypto_attr_header header;
		crypto_attr_type data;
	} type_attr = { { 12, CRYPTOA_TYPE }, { CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK } };
	struct {
		crypto_attr_header header;
		u32 num;
	} number = { { 8, CRYPTOA_U32 }, 7 };

	crypto_attr_header *none[] = { nullptr };
	crypto_attr_header *tb[] = { &type_attr.header, &number.header, nullptr };
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_get_attr_type(none)));
	EXPECT_EQ(0, crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_CIPHER));
	EXPECT_EQ(-EINVAL, crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_COMPRESS));
	crypto_attr_header *wrong_kind[] = { &number.header };
	EXPECT_EQ(-EINVAL, PTR_ERR(crypto_get_attr_type(wrong_kind)));

	u32 n = 0;
	EXPECT_EQ(0, crypto_attr_u32(&number.header, &n));
	EXPECT_EQ(7u, n);
	EXPECT_EQ(-EINVAL, crypto_attr_u32(&type_attr.header, &n));
	EXPECT_EQ(-ENOENT, crypto_attr_u32(nullptr, &n));
	EXPECT_EQ(-EINVAL, PTR_ERR(crypto_attr_alg_name(&number.header)));
	EXPECT_EQ(-ENOENT, PTR_ERR(crypto_attr_alg_name(nullptr)));
	number.header.length = 6;
	EXPECT_EQ(-EINVAL, crypto_attr_u32(&number.header, &n)) << "a payload shorter than the number";
}
