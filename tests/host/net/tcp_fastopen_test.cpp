// The Fast Open server key and cookie through the crypto API's AES,
// checked against an AES-128 written here from FIPS-197 (SubBytes,
// ShiftRows, MixColumns and the key expansion, nothing shared with the
// kernel's table-driven cipher).
#include "../crypto/crypto_fixture.h"

#include <cstdio>
#include <string>

#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net/utils.h"

using namespace quarn;

// The one-time random fill as Fast Open sees it here: a fixed pattern,
// filled the first time each call site asks.
namespace quarn {
bool __net_get_random_once(void *buf, int nbytes, bool *done, random_once_key *key)
{
	if (*done)
		return false;
	auto *p = static_cast<u8 *>(buf);
	for (int i = 0; i < nbytes; i++)
		p[i] = static_cast<u8>(0xa0 + i);
	*done = true;
	atomic_set(&key->enabled, 0);
	return true;
}
}  // namespace quarn

namespace {

// ---- FIPS-197 AES-128 -------------------------------------------------------------------------------

u8 xtime(u8 a) { return static_cast<u8>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

u8 gmul(u8 a, u8 b)
{
	u8 r = 0;
	for (; b; b >>= 1, a = xtime(a))
		if (b & 1)
			r ^= a;
	return r;
}

// The S-box from its definition (section 5.1.1): the inverse in GF(2^8)
// followed by the affine transformation.
u8 sbox(u8 x)
{
	u8 inv = 0;
	if (x)
		for (int y = 1; y < 256; y++)
			if (gmul(x, static_cast<u8>(y)) == 1)
				inv = static_cast<u8>(y);
	u8 s = inv;
	for (int i = 1; i <= 4; i++)
		s ^= static_cast<u8>((inv << i) | (inv >> (8 - i)));
	return static_cast<u8>(s ^ 0x63);
}

// One block under a 16-byte key; the state is column-major as in the
// standard (byte r + 4c is row r, column c).
void fips197_encrypt(const u8 key[16], const u8 in[16], u8 out[16])
{
	u8 sb[256];
	for (int i = 0; i < 256; i++)
		sb[i] = sbox(static_cast<u8>(i));
	u8 w[176];
	std::memcpy(w, key, 16);
	u8 rcon = 1;
	for (int i = 4; i < 44; i++) {
		u8 t[4] = {w[4 * i - 4], w[4 * i - 3], w[4 * i - 2], w[4 * i - 1]};
		if (i % 4 == 0) {
			u8 t0 = t[0];
			t[0] = static_cast<u8>(sb[t[1]] ^ rcon);
			t[1] = sb[t[2]];
			t[2] = sb[t[3]];
			t[3] = sb[t0];
			rcon = xtime(rcon);
		}
		for (int j = 0; j < 4; j++)
			w[4 * i + j] = static_cast<u8>(w[4 * (i - 4) + j] ^ t[j]);
	}
	u8 s[16];
	for (int i = 0; i < 16; i++)
		s[i] = static_cast<u8>(in[i] ^ w[i]);
	for (int round = 1; round <= 10; round++) {
		u8 t[16];
		for (int c = 0; c < 4; c++)
			for (int r = 0; r < 4; r++)
				t[r + 4 * c] = sb[s[r + 4 * ((c + r) % 4)]];  // SubBytes and ShiftRows
		if (round != 10) {
			for (int c = 0; c < 4; c++) {
				u8 *col = t + 4 * c;
				u8 a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
				col[0] = static_cast<u8>(gmul(a0, 2) ^ gmul(a1, 3) ^ a2 ^ a3);
				col[1] = static_cast<u8>(a0 ^ gmul(a1, 2) ^ gmul(a2, 3) ^ a3);
				col[2] = static_cast<u8>(a0 ^ a1 ^ gmul(a2, 2) ^ gmul(a3, 3));
				col[3] = static_cast<u8>(gmul(a0, 3) ^ a1 ^ a2 ^ gmul(a3, 2));
			}
		}
		for (int i = 0; i < 16; i++)
			s[i] = static_cast<u8>(t[i] ^ w[16 * round + i]);
	}
	std::memcpy(out, s, 16);
}

std::string hex(const u8 *p, size_t n)
{
	std::string out;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		out += b;
	}
	return out;
}

// The cookie the board must send: the first 8 bytes of AES-128 of
// (client address, board address, 0, 0) as they lie in the packet.
std::string expected_cookie(const u8 key[16], const u8 client[4], const u8 board[4])
{
	u8 block[16] = {};
	std::memcpy(block, client, 4);
	std::memcpy(block + 4, board, 4);
	u8 out[16];
	fips197_encrypt(key, block, out);
	return hex(out, 8);
}

be32 addr(const u8 a[4])
{
	be32 v;
	std::memcpy(&v, a, 4);
	return v;
}

std::string cookie(const u8 client[4], const u8 board[4])
{
	tcp_fastopen_cookie_data foc = {-1, {}, false};
	if (!tcp_fastopen_cookie_gen(addr(client), addr(board), &foc))
		return "none";
	EXPECT_EQ(8, foc.len);
	return hex(foc.val, 8);
}

// The key as the sysctl shows and takes it: four native-order words.
std::string key_text()
{
	u32 key[4];
	tcp_fastopen_current_key(key);
	char text[42];
	snprintf(text, sizeof(text), "%08x-%08x-%08x-%08x", key[0], key[1], key[2], key[3]);
	return text;
}

int install_text(const char *text)
{
	u32 key[4];
	if (sscanf(text, "%x-%x-%x-%x", &key[0], &key[1], &key[2], &key[3]) != 4)
		return -EINVAL;
	tcp_fastopen_ensure_random_key(false);
	return tcp_fastopen_install_key(key, sizeof(key));
}

const u8 client[4] = {192, 168, 7, 2};
const u8 board[4] = {192, 168, 7, 1};
const u8 other_client[4] = {192, 168, 7, 3};

// The key context outlives a test, so AES and the crypto manager are
// registered once for the whole program and stay.
struct FastOpenCookie : ::testing::Test {
	static crypto_alg *aes;
	static void SetUpTestSuite()
	{
		static notifier_entry manager = {cryptomgr_event, nullptr, 0};
		static crypto_alg aes_copy = aes_generic_alg;
		fake_crypto::reset();
		ASSERT_EQ(0, crypto_register_notifier(&manager));
		ASSERT_EQ(0, crypto_register_alg(&aes_copy));
		aes = &aes_copy;
	}
	void SetUp() override { fakes::clear_kernel_log(); }
};
crypto_alg *FastOpenCookie::aes;

TEST(FastOpenCipher, TheIndependentCipherMeetsTheStandardsVector)
{
	// FIPS-197 appendix C.1.
	const u8 key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	const u8 plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
			      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	u8 out[16];
	fips197_encrypt(key, plain, out);
	EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", hex(out, 16));
}

// One test walks the key's life: the state before any key is not
// restored afterwards.
TEST_F(FastOpenCookie, KeyLifeAndCookies)
{
	EXPECT_EQ("none", cookie(client, board)) << "no key, no cookie";
	EXPECT_EQ("00000000-00000000-00000000-00000000", key_text()) << "before any key exists";
	EXPECT_EQ(1, atomic_read(&aes->refcnt)) << "the registry's reference only";

	tcp_fastopen_ensure_random_key(true);
	EXPECT_NE("none", cookie(client, board)) << "listen's call installs the random key";
	EXPECT_NE("00000000-00000000-00000000-00000000", key_text());

	ASSERT_EQ(0, install_text("03020100-07060504-0b0a0908-0f0e0d0c"));
	EXPECT_EQ("03020100-07060504-0b0a0908-0f0e0d0c", key_text()) << "reads back as written";
	tcp_fastopen_ensure_random_key(true);
	EXPECT_EQ("03020100-07060504-0b0a0908-0f0e0d0c", key_text()) << "the random key is drawn once only";

	// 0x03020100 is the key bytes 00 01 02 03.
	const u8 key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	std::string first = cookie(client, board);
	EXPECT_EQ(expected_cookie(key, client, board), first);
	EXPECT_EQ(first, cookie(client, board)) << "the same for the pair while the key stays";
	EXPECT_EQ(expected_cookie(key, other_client, board), cookie(other_client, board));
	EXPECT_NE(first, cookie(other_client, board));
	EXPECT_EQ(2, atomic_read(&aes->refcnt)) << "the registry's reference and the key's transform";

	ASSERT_EQ(0, install_text("0000000f-0000000e-0000000d-0000000c"));
	const u8 key2[16] = {15, 0, 0, 0, 14, 0, 0, 0, 13, 0, 0, 0, 12, 0, 0, 0};
	EXPECT_EQ(expected_cookie(key2, client, board), cookie(client, board)) << "a new key, a new cookie";
	EXPECT_NE(first, cookie(client, board));
	EXPECT_EQ(2, atomic_read(&aes->refcnt)) << "the old key's transform went after the grace period";
	EXPECT_EQ(-EINVAL, install_text("1-2-3")) << "three numbers";
	EXPECT_EQ("0000000f-0000000e-0000000d-0000000c", key_text()) << "a refused text changes nothing";
}

TEST_F(FastOpenCookie, KeyErrorsAreLoggedAndLeaveTheCurrentKey)
{
	ASSERT_EQ(0, install_text("03020100-07060504-0b0a0908-0f0e0d0c"));
	u8 bad[20] = {};
	EXPECT_EQ(-EINVAL, tcp_fastopen_install_key(bad, sizeof(bad)));
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("TCP: TFO cipher key error: -22")) << fakes::kernel_log();
	EXPECT_EQ("03020100-07060504-0b0a0908-0f0e0d0c", key_text());
	EXPECT_EQ(2, atomic_read(&aes->refcnt)) << "the refused key's transform was freed";
}

}  // namespace

// Grace periods end at once here: the old context is freed in call_rcu.
namespace quarn {
void call_rcu(rcu_head *head, rcu_callback_t func) { func(head); }
}  // namespace quarn
