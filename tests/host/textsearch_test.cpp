/*
 * Registers a tiny memcmp-based algorithm with the textsearch core and checks registration,
 * prepare errors, module reference counts and searching through it. The core calls in through the
 * naive table: prepare runs naive_init, a search runs naive_find, and destroy runs naive_destroy
 * before the configuration goes. The naive table and the fake module state are shared by the
 * tests, so a test that registers naive also unregisters it, or the next registration would get
 * -EEXIST.
 */
#include "kernel_errno.h"

#include "textsearch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "err.h"
#include "errno.h"
#include "fake_numbers.h"
#include "slab.h"

using namespace quarn;

namespace {

// A naive algorithm: the pattern follows the configuration.
struct naive_config {
	// Must stay the first member: naive_init hands out &c->conf and the other callbacks cast that
	// pointer back to naive_config.
	text_search_config conf;
	unsigned int len;
	u8 pattern[32];
};

int destroyed;

text_search_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	// Guards the 32-byte pattern array against the memcpy below; the 40-character pattern in the
	// prepare test takes this exit.
	if (len > 32)
		return ERR_PTR<text_search_config>(-EINVAL);
	naive_config *c = static_cast<naive_config *>(kzalloc(sizeof(*c), gfp));
	c->conf.flags = flags;
	c->len = len;
	std::memcpy(c->pattern, pattern, len);
	return &c->conf;
}

// Asks for one block with nothing consumed and scans only that, so the text has to be contiguous.
// A pattern longer than the text never enters the loop and gives UINT_MAX_MATCH.
unsigned int naive_find(text_search_config *conf, textsearch_state *state)
{
	naive_config *c = reinterpret_cast<naive_config *>(conf);
	const u8 *data;
	unsigned int len = conf->get_next_block(0, &data, conf, state);
	for (unsigned int i = state->offset; i + c->len <= len; i++) {
		if (!std::memcmp(data + i, c->pattern, c->len)) {
			// Resuming one byte past the start of the match, not past its end, lets overlapping
			// matches be found. After the match at 3 the next scan begins at 4.
			state->offset = i + 1;
			return i;
		}
	}
	return UINT_MAX_MATCH;
}

void naive_destroy(text_search_config *) { destroyed++; }
void *naive_pattern(text_search_config *conf) { return reinterpret_cast<naive_config *>(conf)->pattern; }
unsigned int naive_pattern_len(text_search_config *conf) { return reinterpret_cast<naive_config *>(conf)->len; }

textsearch_algorithm naive = {"naive", naive_init, naive_find, naive_destroy, naive_pattern, naive_pattern_len,
			      nullptr, {}};

TEST(Textsearch, RegisterAndUnregister)
{
	ASSERT_EQ(textsearch_register(&naive), 0);
	// The copy has another address but the same name, so the refusal must come from comparing
	// names.
	textsearch_algorithm twin = naive;
	EXPECT_EQ(textsearch_register(&twin), -EEXIST) << "same name";
	textsearch_algorithm broken = {"broken", naive_init, nullptr, nullptr, naive_pattern, naive_pattern_len,
				       nullptr, {}};
	EXPECT_EQ(textsearch_register(&broken), -EINVAL) << "find missing";
	textsearch_algorithm nameless = naive;
	nameless.name = nullptr;
	EXPECT_EQ(textsearch_register(&nameless), -EINVAL);

	text_search_config *conf = textsearch_prepare("naive", "lo", 2, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(conf)) << "the first registration stays";
	EXPECT_EQ(fake_numbers::module_references(), 1);
	textsearch_destroy(conf);
	EXPECT_EQ(fake_numbers::module_references(), 0);

	EXPECT_EQ(textsearch_unregister(&naive), 0);
	EXPECT_EQ(textsearch_unregister(&naive), -ENOENT) << "second unregister";
}

TEST(Textsearch, PrepareErrorsAndModuleRequests)
{
	fake_numbers::module_requests().clear();
	text_search_config *conf = textsearch_prepare("kmp", "x", 1, GFP_KERNEL, 0);
	EXPECT_EQ(PTR_ERR(conf), -ENOENT);
	EXPECT_TRUE(fake_numbers::module_requests().empty()) << "no request without the flag";

	conf = textsearch_prepare("kmp", "x", 1, GFP_KERNEL, TS_AUTOLOAD);
	EXPECT_EQ(PTR_ERR(conf), -ENOENT);
	ASSERT_EQ(fake_numbers::module_requests().size(), 1u);
	EXPECT_EQ(fake_numbers::module_requests()[0], "ts_kmp");

	fake_numbers::module_requests().clear();
	conf = textsearch_prepare("kmp", "x", 0, GFP_KERNEL, TS_AUTOLOAD);
	EXPECT_EQ(PTR_ERR(conf), -EINVAL) << "empty pattern";
	EXPECT_TRUE(fake_numbers::module_requests().empty()) << "checked before any lookup";

	ASSERT_EQ(textsearch_register(&naive), 0);
	conf = textsearch_prepare("naive", "0123456789012345678901234567890123456789", 40, GFP_KERNEL, 0);
	EXPECT_EQ(PTR_ERR(conf), -EINVAL) << "init's error is returned";
	EXPECT_EQ(fake_numbers::module_references(), 0) << "and the module reference dropped";

	// This switch is global to the fakes and has to be turned off again before other tests prepare
	// a configuration.
	fake_numbers::set_module_get_fails(true);
	conf = textsearch_prepare("naive", "a", 1, GFP_KERNEL, 0);
	EXPECT_EQ(PTR_ERR(conf), -ENOENT) << "an algorithm whose module is going counts as absent";
	fake_numbers::set_module_get_fails(false);
	textsearch_unregister(&naive);
}

TEST(Textsearch, ContinuousSearch)
{
	ASSERT_EQ(textsearch_register(&naive), 0);
	text_search_config *conf = textsearch_prepare("naive", "lo", 2, GFP_KERNEL, TS_IGNORECASE);
	ASSERT_FALSE(IS_ERR_OR_NULL(conf));
	EXPECT_EQ(conf->ops, &naive);
	EXPECT_EQ(conf->flags, TS_IGNORECASE) << "flags passed on";
	EXPECT_EQ(textsearch_get_pattern_len(conf), 2u);

	textsearch_state state;
	// In these 19 bytes "lo" starts at 3 and 7 and nowhere else, so the third search must report
	// no match.
	const char *text = "hello, lovely world";
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text, std::strlen(text)), 3u);
	EXPECT_EQ(textsearch_next(conf, &state), 7u) << "the next match continues from the state";
	EXPECT_EQ(textsearch_next(conf, &state), UINT_MAX_MATCH);

	const u8 *block;
	EXPECT_EQ(textsearch_linear_next_block(std::strlen(text), &block, conf, &state), 0u)
		<< "consumed equal to the length";
	// With 5 of 19 bytes consumed, 14 remain and the block starts at text + 5.
	EXPECT_EQ(textsearch_linear_next_block(5, &block, conf, &state), std::strlen(text) - 5);
	EXPECT_EQ(reinterpret_cast<const char *>(block), text + 5);

	destroyed = 0;
	textsearch_destroy(conf);
	EXPECT_EQ(destroyed, 1);
	textsearch_unregister(&naive);

	text_search_config *bare = static_cast<text_search_config *>(kzalloc(sizeof(*bare), GFP_KERNEL));
	textsearch_destroy(bare);	// no algorithm: only freed
}

}  // namespace
