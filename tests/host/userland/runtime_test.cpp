// The user-space compiler runtime against the host's arithmetic: every
// result bit for bit (any NaN for a NaN), over the values where rounding,
// subnormals, signed zeros and infinities matter, and over random operands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
// These prototypes are written by hand and must match the runtime's definitions. C linkage leaves
// types out of the symbol name, so a mismatch would still link and then pass arguments wrongly.
float qrt_addsf3(float, float);
float qrt_subsf3(float, float);
float qrt_mulsf3(float, float);
float qrt_divsf3(float, float);
double qrt_adddf3(double, double);
double qrt_subdf3(double, double);
double qrt_muldf3(double, double);
double qrt_divdf3(double, double);
// The comparison helpers return an int whose relation to zero is the answer, not a boolean.
// check_pair shows how each one is read.
int qrt_eqsf2(float, float);
int qrt_nesf2(float, float);
int qrt_ltsf2(float, float);
int qrt_lesf2(float, float);
int qrt_gtsf2(float, float);
int qrt_gesf2(float, float);
int qrt_unordsf2(float, float);
int qrt_eqdf2(double, double);
int qrt_nedf2(double, double);
int qrt_ltdf2(double, double);
int qrt_ledf2(double, double);
int qrt_gtdf2(double, double);
int qrt_gedf2(double, double);
int qrt_unorddf2(double, double);
double qrt_extendsfdf2(float);
float qrt_truncdfsf2(double);
int32_t qrt_fixsfsi(float);
int32_t qrt_fixdfsi(double);
int64_t qrt_fixsfdi(float);
int64_t qrt_fixdfdi(double);
uint32_t qrt_fixunssfsi(float);
uint32_t qrt_fixunsdfsi(double);
uint64_t qrt_fixunssfdi(float);
uint64_t qrt_fixunsdfdi(double);
float qrt_floatsisf(int32_t);
double qrt_floatsidf(int32_t);
float qrt_floatunsisf(uint32_t);
double qrt_floatunsidf(uint32_t);
float qrt_floatdisf(int64_t);
double qrt_floatdidf(int64_t);
float qrt_floatundisf(uint64_t);
double qrt_floatundidf(uint64_t);
double qrt_powidf2(double, int);
_Complex double qrt_muldc3(double, double, double, double);
uint64_t qrt_udivdi3(uint64_t, uint64_t);
uint64_t qrt_umoddi3(uint64_t, uint64_t);
int64_t qrt_divdi3(int64_t, int64_t);
int64_t qrt_moddi3(int64_t, int64_t);
// Returns the quotient and stores the remainder through the pointer.
uint64_t qrt_udivmoddi4(uint64_t, uint64_t, uint64_t *);
int64_t qrt_ashldi3(int64_t, int);
uint64_t qrt_lshrdi3(uint64_t, int);
int64_t qrt_ashrdi3(int64_t, int);
int64_t qrt_muldi3(int64_t, int64_t);
int qrt_clzdi2(uint64_t);
int qrt_ctzdi2(uint64_t);
int qrt_popcountdi2(uint64_t);
uint64_t qrt_bswapdi2(uint64_t);
// Returns the wrapped product and reports overflow through the int pointer.
int64_t qrt_mulodi4(int64_t, int64_t, int *);
uint64_t qrt_umulodi4(uint64_t, uint64_t, int *);
int32_t qrt_mulosi4(int32_t, int32_t, int *);
}

namespace {

// Copies the bits; a cast would convert the value instead. U must be as wide as F, since sizeof(U)
// bytes are read from it.
template <class U, class F> U rep(F f)
{
	U u;
	std::memcpy(&u, &f, sizeof(u));
	return u;
}
// The inverse of rep: builds the floating value that has exactly these bits.
template <class F, class U> F val(U u)
{
	F f;
	std::memcpy(&f, &u, sizeof(f));
	return f;
}

std::string describe(double v)
{
	char text[64];
	// The hexadecimal form is exact, and the raw bits tell apart what it may not, such as two
	// different NaNs.
	std::snprintf(text, sizeof(text), "%a (0x%016llx)", v, (unsigned long long)rep<uint64_t>(v));
	return text;
}
std::string describe(float v)
{
	char text[64];
	// A variadic float travels as a double, so the bits are taken from the float itself to show
	// its own 32-bit pattern.
	std::snprintf(text, sizeof(text), "%a (0x%08x)", double(v), unsigned(rep<uint32_t>(v)));
	return text;
}

// The same bits, or both NaN.
::testing::AssertionResult same(float expected, float actual)
{
	// Comparing bits tells +0 from -0, which == would call equal. A NaN differs from itself, so
	// the second half accepts two NaNs whatever their payload or sign.
	if (rep<uint32_t>(expected) == rep<uint32_t>(actual) || (expected != expected && actual != actual))
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "expected " << describe(expected) << ", got " << describe(actual);
}
::testing::AssertionResult same(double expected, double actual)
{
	if (rep<uint64_t>(expected) == rep<uint64_t>(actual) || (expected != expected && actual != actual))
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "expected " << describe(expected) << ", got " << describe(actual);
}

// Values where the format's edges are: zeros, subnormals, the normal
// boundary, ulps around 1, halfway cases, the largest finite, infinities
// and NaNs, each with both signs.
template <class F> std::vector<F> edges()
{
	using L = std::numeric_limits<F>;
	// Neighbours are chosen so that sums land on rounding boundaries. 1 plus half an epsilon is a
	// tie that goes down to 1, while 1 + epsilon plus the same half is a tie that goes up to 1 + 2
	// epsilon, as the even significand wins. 0.75 of the maximum overflows when doubled, and the
	// reciprocal of the maximum is subnormal.
	std::vector<F> base = {0,
	                       L::denorm_min(),
	                       2 * L::denorm_min(),
	                       3 * L::denorm_min(),
	                       L::min() - L::denorm_min(),
	                       L::min(),
	                       L::min() + L::denorm_min(),
	                       L::min() / 2,
	                       1,
	                       1 + L::epsilon(),
	                       1 - L::epsilon() / 2,
	                       1.5,
	                       2,
	                       3,
	                       10,
	                       0.1,
	                       1 / F(3),
	                       L::epsilon() / 2,
	                       L::epsilon(),
	                       1 + 3 * L::epsilon(),
	                       L::max(),
	                       L::max() / 2,
	                       L::max() * F(0.75),
	                       1 / L::max(),
	                       L::infinity(),
	                       L::quiet_NaN()};
	std::vector<F> all;
	for (F v : base) {
		all.push_back(v);
		// Negation flips the sign bit, so 0 gives -0 and the NaN gets its other sign. Subtracting
		// from zero would not give -0.
		all.push_back(-v);
	}
	return all;
}

// Left undefined, so using a type other than the two specialised below fails to compile.
template <class F> struct ops;
// Maps the generic checks to the single-precision routines. U is the integer of the same width, as
// rep and val need.
template <> struct ops<float> {
	using U = uint32_t;
	static constexpr float (*add)(float, float) = qrt_addsf3;
	static constexpr float (*sub)(float, float) = qrt_subsf3;
	static constexpr float (*mul)(float, float) = qrt_mulsf3;
	static constexpr float (*div)(float, float) = qrt_divsf3;
	static constexpr int (*eq)(float, float) = qrt_eqsf2;
	static constexpr int (*ne)(float, float) = qrt_nesf2;
	static constexpr int (*lt)(float, float) = qrt_ltsf2;
	static constexpr int (*le)(float, float) = qrt_lesf2;
	static constexpr int (*gt)(float, float) = qrt_gtsf2;
	static constexpr int (*ge)(float, float) = qrt_gesf2;
	static constexpr int (*unord)(float, float) = qrt_unordsf2;
};
template <> struct ops<double> {
	using U = uint64_t;
	static constexpr double (*add)(double, double) = qrt_adddf3;
	static constexpr double (*sub)(double, double) = qrt_subdf3;
	static constexpr double (*mul)(double, double) = qrt_muldf3;
	static constexpr double (*div)(double, double) = qrt_divdf3;
	static constexpr int (*eq)(double, double) = qrt_eqdf2;
	static constexpr int (*ne)(double, double) = qrt_nedf2;
	static constexpr int (*lt)(double, double) = qrt_ltdf2;
	static constexpr int (*le)(double, double) = qrt_ledf2;
	static constexpr int (*gt)(double, double) = qrt_gtdf2;
	static constexpr int (*ge)(double, double) = qrt_gedf2;
	static constexpr int (*unord)(double, double) = qrt_unorddf2;
};

// Runs the four operations and seven relations on one pair, with the host's result as the
// reference. The caller's failure count is shared between calls, so one broken routine does not
// flood the log.
template <class F> void check_pair(F a, F b, int &failures)
{
	using O = ops<F>;
	// Volatile makes the host compute at run time rather than letting the compiler fold the
	// expected values.
	volatile F va = a, vb = b;
	struct {
		const char *what;
		F expected, actual;
	} results[] = {
	    {"+", va + vb, O::add(a, b)},
	    {"-", va - vb, O::sub(a, b)},
	    {"*", va * vb, O::mul(a, b)},
	    {"/", va / vb, O::div(a, b)},
	};
	for (auto &r : results) {
		auto ok = same(r.expected, r.actual);
		// Counts each mismatch but prints only while the count was below ten.
		if (!ok && failures++ < 10)
			ADD_FAILURE() << std::hexfloat << a << " " << r.what << " " << b << ": " << ok.message();
	}
	// Each helper's result is compared with zero using the relation it stands for. With a NaN
	// operand the ordered relations are false, so lt must not be negative and gt must not be
	// positive: no single result for NaN would suit all of the helpers.
	struct {
		const char *what;
		bool expected, actual;
	} relations[] = {
	    {"==", va == vb, O::eq(a, b) == 0}, {"!=", va != vb, O::ne(a, b) != 0},
	    {"<", va < vb, O::lt(a, b) < 0},    {"<=", va <= vb, O::le(a, b) <= 0},
	    {">", va > vb, O::gt(a, b) > 0},    {">=", va >= vb, O::ge(a, b) >= 0},
	    {"unordered", va != va || vb != vb, O::unord(a, b) != 0},
	};
	for (auto &r : relations)
		if (r.expected != r.actual && failures++ < 10)
			ADD_FAILURE() << std::hexfloat << a << " " << r.what << " " << b << ": expected "
			              << r.expected << ", got " << r.actual;
}

// Random operands: any bit pattern, and pairs of nearby exponents (where
// subtraction cancels and products stay in range).
template <class F> void check_random(uint32_t seed)
{
	using U = typename ops<F>::U;
	// A fixed seed makes a failure reproducible with the same operands.
	std::mt19937_64 rng(seed);
	int failures = 0;
	for (int i = 0; i < 200000 && failures < 10; i++) {
		// The generator yields 64 bits; the float case keeps the low 32.
		U x = U(rng()), y = U(rng());
		check_pair(val<F>(x), val<F>(y), failures);
		// The number of stored fraction bits: 23 for float and 52 for double, one less than the
		// precision because the leading bit is implicit.
		constexpr int sig = std::numeric_limits<F>::digits - 1;
		// The shift leaves the sign and exponent, and the mask takes the lowest three bits of the
		// exponent.
		U near_exp = (x >> sig) & 7;
		// Joins y's fraction with x's sign and exponent, after setting the exponent's low three
		// bits to 3. An exponent field of 130 ends in 2 and becomes 131. The two exponents differ
		// by at most 4, and no carry can reach the sign.
		U y2 = (y & ((U(1) << sig) - 1)) | ((x >> sig) - near_exp + 3) << sig;
		check_pair(val<F>(x), val<F>(y2), failures);
		// Short significands, so that exact and halfway results occur.
		U shortened = x & ~((U(1) << (sig - 4)) - 1);
		// For float, x keeps 4 fraction bits and the other operand 3. Their product then has at
		// most 9 significant bits and is exact while it stays in the normal range.
		check_pair(val<F>(shortened), val<F>(y2 & ~((U(1) << (sig - 3)) - 1)), failures);
	}
}

// The 26 base values with both signs give 52 operands, hence 2704 ordered pairs. Both orders
// matter for subtraction, division and the relations.
TEST(SoftFloat, FloatEdgePairs)
{
	int failures = 0;
	for (float a : edges<float>())
		for (float b : edges<float>())
			check_pair(a, b, failures);
}

TEST(SoftFloat, DoubleEdgePairs)
{
	int failures = 0;
	for (double a : edges<double>())
		for (double b : edges<double>())
			check_pair(a, b, failures);
}

TEST(SoftFloat, FloatRandom) { check_random<float>(1); }
TEST(SoftFloat, DoubleRandom) { check_random<double>(2); }

TEST(SoftFloat, WidenAndNarrow)
{
	int failures = 0;
	// Widening is exact, so even the float subnormals must arrive without rounding.
	for (float f : edges<float>())
		EXPECT_TRUE(same(double(f), qrt_extendsfdf2(f))) << f;
	for (double d : edges<double>())
		EXPECT_TRUE(same(float(d), qrt_truncdfsf2(d))) << d;
	std::mt19937_64 rng(3);
	for (int i = 0; i < 200000 && failures < 10; i++) {
		double d = val<double>(uint64_t(rng()));
		// Around float's range, where narrowing rounds, overflows and
		// becomes subnormal.
		uint64_t r = uint64_t(rng());
		// Takes the sign and fraction from r and builds an exponent from -160 to 139. Float's
		// normal exponents run from -126 to 127 and its subnormals reach down to -149, so the
		// range goes past both ends: tiny values become zero and large ones infinity.
		double near = val<double>((r & 0x800fffffffffffffull) | (uint64_t(1023 - 160 + (r >> 52) % 300) << 52));
		float f = val<float>(uint32_t(rng()));
		// The raw pattern covers the whole double range, where most exponents lie outside float's;
		// the second value concentrates on the edges.
		for (double x : {d, near}) {
			volatile double vx = x;
			auto ok = same(float(vx), qrt_truncdfsf2(x));
			if (!ok && failures++ < 10)
				ADD_FAILURE() << std::hexfloat << x << ": " << ok.message();
		}
		volatile float vf = f;
		auto ok = same(double(vf), qrt_extendsfdf2(f));
		if (!ok && failures++ < 10)
			ADD_FAILURE() << std::hexfloat << f << ": " << ok.message();
	}
}

TEST(SoftFloat, IntegerConversions)
{
	std::mt19937_64 rng(4);
	int failures = 0;
	// Floating results go through same, so signed zeros count, and integers through ==. The
	// parameters are taken by value, so decltype yields the plain type that the trait expects.
	auto check = [&](const char *what, auto expected, auto actual) {
		bool ok;
		if constexpr (std::is_floating_point_v<decltype(expected)>)
			ok = same(expected, actual);
		else
			ok = expected == actual;
		if (!ok && failures++ < 10)
			ADD_FAILURE() << what << ": expected " << expected << ", got " << actual;
	};
	// 0x1000001 is 2^24 + 1, the first integer a float cannot hold; it ties and goes to the even
	// 2^24. 0x20000000000001 is the same case for double. 0x8000000000000401 lies 1025 above 2^63,
	// where doubles are 2048 apart, so it is just past halfway and must round up.
	std::vector<uint64_t> ints = {0, 1, 2, 3, 0x7fffffff, 0x80000000u, 0xffffffffu, 0x1000001, 0xffffff,
	                              0x1fffffffffffff, 0x20000000000001, 0x7fffffffffffffff,
	                              0x8000000000000000, 0xffffffffffffffff, 0x8000000000000401};
	for (int i = 0; i < 100000; i++) {
		uint64_t r = rng();
		ints.push_back(r);
		// Half of the raw values have the top bit set. Shifting by 0 to 63 adds numbers of many
		// lengths, including ones small enough to convert exactly.
		ints.push_back(r >> (r % 64));
	}
	for (uint64_t v : ints) {
		// The narrow copies keep the low 32 bits, so one 64-bit value feeds the conversions of
		// both widths and both signs.
		volatile int32_t s32 = int32_t(v);
		volatile uint32_t u32 = uint32_t(v);
		volatile int64_t s64 = int64_t(v);
		volatile uint64_t u64 = v;
		check("floatsisf", float(s32), qrt_floatsisf(s32));
		check("floatsidf", double(s32), qrt_floatsidf(s32));
		check("floatunsisf", float(u32), qrt_floatunsisf(u32));
		check("floatunsidf", double(u32), qrt_floatunsidf(u32));
		check("floatdisf", float(s64), qrt_floatdisf(s64));
		check("floatdidf", double(s64), qrt_floatdidf(s64));
		check("floatundisf", float(u64), qrt_floatundisf(u64));
		check("floatundidf", double(u64), qrt_floatundidf(u64));
	}
	// Truncation toward zero of values in range.
	for (int i = 0; i < 100000; i++) {
		uint64_t r = rng();
		// Dividing by a power of two from 2^0 to 2^63 spreads the magnitudes from about 2^63 to
		// below 1, mostly with a fraction to cut off.
		double d = double(int64_t(r)) / double(uint64_t(1) << (r % 64));
		volatile double vd = d;
		volatile float vf = float(d);
		// A host cast of a value that does not fit is undefined and could not serve as the
		// reference, so larger values of d skip the 32-bit checks.
		if (d > -2147483648.0 && d < 2147483648.0) {
			check("fixdfsi", int32_t(vd), qrt_fixdfsi(d));
			check("fixsfsi", int32_t(vf), qrt_fixsfsi(vf));
		}
		check("fixdfdi", int64_t(vd), qrt_fixdfdi(d));
		check("fixsfdi", int64_t(vf), qrt_fixsfdi(vf));
		// The unsigned conversions get the magnitude, because the host cast is undefined for
		// values of -1 and below.
		double m = d < 0 ? -d : d;
		volatile double vm = m;
		volatile float vmf = float(m);
		if (m < 4294967296.0) {
			check("fixunsdfsi", uint32_t(vm), qrt_fixunsdfsi(m));
			check("fixunssfsi", uint32_t(vmf), qrt_fixunssfsi(vmf));
		}
		check("fixunsdfdi", uint64_t(vm), qrt_fixunsdfdi(m));
		check("fixunssfdi", uint64_t(vmf), qrt_fixunssfdi(vmf));
	}
	// Out of range saturates; NaN gives 0.
	EXPECT_EQ(INT32_MAX, qrt_fixdfsi(1e10));
	// The expected values here are constants, since the host defines no result for them.
	EXPECT_EQ(INT32_MIN, qrt_fixdfsi(-1e10));
	// Exactly the smallest int32, which converts without saturation. The loop above leaves it out
	// because its lower bound is exclusive.
	EXPECT_EQ(INT32_MIN, qrt_fixdfsi(-2147483648.0));
	EXPECT_EQ(0u, qrt_fixunsdfsi(-1.0));
	EXPECT_EQ(UINT32_MAX, qrt_fixunsdfsi(1e10));
	EXPECT_EQ(INT64_MAX, qrt_fixdfdi(1e300));
	EXPECT_EQ(0, qrt_fixdfsi(std::numeric_limits<double>::quiet_NaN()));
}

TEST(SoftFloat, PowersAndComplexProducts)
{
	EXPECT_TRUE(same(1024.0, qrt_powidf2(2, 10)));
	// 2^-3 is exactly 0.125. These results are all exact, so the bitwise comparison is fair.
	EXPECT_TRUE(same(0.125, qrt_powidf2(2, -3)));
	EXPECT_TRUE(same(1.0, qrt_powidf2(7, 0)));
	// The arguments alternate real and imaginary parts: 3 - 8 = -5 and 4 + 6 = 10.
	_Complex double z = qrt_muldc3(1, 2, 3, 4); // (1+2i)(3+4i) = -5+10i
	EXPECT_TRUE(same(-5.0, __real__ z));
	EXPECT_TRUE(same(10.0, __imag__ z));
	// An infinite factor times a finite nonzero one stays infinite.
	double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
	// The plain formula gives NaN for both parts, as inf*1 - nan*0 and inf*0 + nan*1 are both NaN.
	// The routine has to notice the infinite factor and restore an infinity in at least one part.
	z = qrt_muldc3(inf, nan, 1, 0);
	EXPECT_TRUE(__real__ z == inf || __imag__ z == inf || __real__ z == -inf || __imag__ z == -inf);
}

TEST(Int64, DivisionRemainderShiftsCounts)
{
	std::mt19937_64 rng(5);
	// Includes both sides of the 32-bit boundary and of the sign bit.
	std::vector<uint64_t> vals = {0, 1, 2, 3, 7, 10, 0xffffffff, 0x100000000, 0x7fffffffffffffff,
	                              0x8000000000000000, 0xffffffffffffffff, 0x123456789abcdef};
	for (int i = 0; i < 2000; i++) {
		uint64_t r = rng();
		vals.push_back(r);
		vals.push_back(r >> (r % 64));
	}
	int failures = 0;
	// All values pass as unsigned 64-bit, so one lambda serves the signed results too, compared by
	// their bits.
	auto check = [&](const char *what, uint64_t a, uint64_t b, uint64_t expected, uint64_t actual) {
		if (expected != actual && failures++ < 10)
			ADD_FAILURE() << what << "(0x" << std::hex << a << ", 0x" << b << "): expected 0x" << expected
			              << ", got 0x" << actual;
	};
	for (uint64_t a : vals)
		for (size_t j = 0; j < vals.size(); j += 7) {
			// Every seventh value serves as the divisor, which cuts the run time. Being odd, the
			// step alternates between the raw and the shifted random values.
			uint64_t b = vals[j];
			// Division by zero is undefined on the host, so there is nothing to compare with.
			if (!b)
				continue;
			check("udivdi3", a, b, a / b, qrt_udivdi3(a, b));
			check("umoddi3", a, b, a % b, qrt_umoddi3(a, b));
			uint64_t rem;
			check("udivmoddi4", a, b, a / b, qrt_udivmoddi4(a, b, &rem));
			// The remainder is checked in its own statement, because the call above must have
			// stored it first.
			check("udivmoddi4 rem", a, b, a % b, rem);
			int64_t sa = int64_t(a), sb = int64_t(b);
			// The quotient of this pair would be 2^63, which int64 cannot hold, so the host's
			// division and remainder are both undefined.
			if (!(sa == INT64_MIN && sb == -1)) {
				check("divdi3", a, b, uint64_t(sa / sb), uint64_t(qrt_divdi3(sa, sb)));
				check("moddi3", a, b, uint64_t(sa % sb), uint64_t(qrt_moddi3(sa, sb)));
			}
			// Unsigned multiplication wraps and has the same low 64 bits as the signed product, so
			// the reference avoids signed overflow.
			check("muldi3", a, b, a * b, uint64_t(qrt_muldi3(sa, sb)));
			int64_t p;
			int over = 0;
			// The builtin stores the wrapped product even when it reports overflow, so the product
			// is comparable in both cases.
			bool expected_over = __builtin_mul_overflow(sa, sb, &p);
			check("mulodi4", a, b, uint64_t(p), uint64_t(qrt_mulodi4(sa, sb, &over)));
			// The expected flag converts to 0 or 1, so the helper must store exactly 1 on
			// overflow, not just something nonzero.
			check("mulodi4 overflow", a, b, expected_over, over);
			uint64_t up;
			expected_over = __builtin_mul_overflow(a, b, &up);
			// The flag is not reset and still holds the previous helper's result. This one must
			// therefore write 0 itself when nothing overflows.
			check("umulodi4", a, b, up, qrt_umulodi4(a, b, &over));
			check("umulodi4 overflow", a, b, expected_over, over);
			int32_t p32;
			expected_over = __builtin_mul_overflow(int32_t(a), int32_t(b), &p32);
			// Casting through uint32_t keeps a negative product from being sign-extended on one
			// side only.
			check("mulosi4", a, b, uint32_t(p32), uint32_t(qrt_mulosi4(int32_t(a), int32_t(b), &over)));
			check("mulosi4 overflow", a, b, expected_over, over);
		}
	for (uint64_t a : vals) {
		// Counts stop at 63 because the host leaves a shift by 64 undefined. The range covers 0
		// and both sides of 32.
		for (int n = 0; n < 64; n++) {
			check("ashldi3", a, n, a << n, uint64_t(qrt_ashldi3(int64_t(a), n)));
			check("lshrdi3", a, n, a >> n, qrt_lshrdi3(a, n));
			// The value is made signed before the shift so that copies of the sign bit fill in
			// from the left.
			check("ashrdi3", a, n, uint64_t(int64_t(a) >> n), uint64_t(qrt_ashrdi3(int64_t(a), n)));
		}
		// The host's leading and trailing zero counts are undefined for 0.
		if (a) {
			check("clzdi2", a, 0, __builtin_clzll(a), qrt_clzdi2(a));
			check("ctzdi2", a, 0, __builtin_ctzll(a), qrt_ctzdi2(a));
		}
		check("popcountdi2", a, 0, __builtin_popcountll(a), qrt_popcountdi2(a));
		check("bswapdi2", a, 0, __builtin_bswap64(a), qrt_bswapdi2(a));
	}
}

} // namespace
