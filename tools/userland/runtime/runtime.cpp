// The compiler runtime of the board's user space: the routines clang calls
// for what a MIPS32 core without an FPU cannot do in a few instructions.
//
// - Soft-float arithmetic, comparisons and conversions of float and double
//   (long double is double in o32), rounding to nearest even, with
//   subnormals, signed zeros, infinities and quiet NaNs.
// - 64-bit division, remainder, shifts, bit counts and overflow checks.
// - Complex multiplication with the C rules for infinite and NaN parts.
//
// The code works on the bit patterns alone, so that it never calls itself.
// Built for the host with QUARN_RT_HOST, every routine is named qrt_<name>
// instead of __<name>, and the host tests compare it with the host's own
// arithmetic.
#ifdef QUARN_RT_HOST
#define RT(name) qrt_##name
#else
#define RT(name) __##name
#endif

using u32 = unsigned int;
using s32 = int;
using u64 = unsigned long long;
using s64 = long long;
static_assert(sizeof(u32) == 4 && sizeof(u64) == 8);

namespace {

// Reads the object's bytes as the other type of the same size. Copying the bytes avoids the
// aliasing trouble of a pointer cast, and involves no float arithmetic.
template <class To, class From> inline To bits(From v)
{
	static_assert(sizeof(To) == sizeof(From));
	To t;
	__builtin_memcpy(&t, &v, sizeof(t));
	return t;
}

inline int clz(u32 v) { return __builtin_clz(v); }
// The argument must not be zero, since __builtin_clz is undefined there. Callers rule zero out
// first.
inline int clz(u64 v)
{
	u32 hi = u32(v >> 32);
	return hi ? __builtin_clz(hi) : 32 + __builtin_clz(u32(v));
}

// One binary format: F is the C type, U its bit pattern.
template <class F, class U, class S, int SIG, int EXPW> struct fmt {
	// SIG counts the stored significand bits and EXPW the exponent bits. For f32 (23 and 8) this
	// gives max_exp 255, bias 127, implicit 0x800000, inf 0x7F800000 and quiet 0x400000. With the
	// sign masked off, a pattern above inf is a NaN.
	static constexpr int width = int(sizeof(U) * 8);
	static constexpr int sig_bits = SIG;
	static constexpr int max_exp = (1 << EXPW) - 1;
	static constexpr int bias = max_exp >> 1;
	static constexpr U implicit = U(1) << SIG;
	static constexpr U sig_mask = implicit - 1;
	static constexpr U sign_bit = U(1) << (width - 1);
	static constexpr U abs_mask = sign_bit - 1;
	static constexpr U inf = U(max_exp) << SIG;
	static constexpr U quiet = implicit >> 1;
	static constexpr U qnan = inf | quiet;

	static U rep_of(F f) { return bits<U>(f); }
	static F from(U r) { return bits<F>(r); }

	// Make a subnormal significand normal; returns the exponent it gets.
	static int normalize(U &s)
	{
		// Needs a nonzero s. Stored exponent 0 has the same scale as exponent 1, so the result
		// counts down from 1: the smallest float, pattern 1, is shifted by 23 and gets exponent
		// -22.
		int shift = clz(s) - clz(implicit);
		s <<= shift;
		return 1 - shift;
	}

	// sig holds the value with its leading one at bit SIG + 3 (three
	// bits below the last kept one: guard, round and sticky), exp the
	// biased exponent of that leading one. Rounds to nearest even.
	static U pack(U sign, int exp, U sig)
	{
		if (exp >= max_exp)
			return sign | inf;
		// A result below the normal range is shifted down to the fixed scale of subnormals before
		// it is rounded, so that it is rounded only once. Bits shifted out survive as the sticky
		// bit; a shift of width or more would be undefined and leaves nothing but that bit.
		if (exp <= 0) {
			int shift = 1 - exp;
			if (shift >= width)
				sig = sig != 0;
			else
				sig = (sig >> shift) | ((sig << (width - shift)) != 0);
			exp = 0;
		}
		U rgs = sig & 7;
		// The mask drops the leading one, which the exponent field stands for. Exponent and
		// significand are adjacent, so a carry from rounding up runs into the exponent by itself:
		// an all-ones significand becomes the next power of two, the largest subnormal the
		// smallest normal, and the largest finite value infinity.
		U r = ((sig >> 3) & sig_mask) | (U(exp) << SIG) | sign;
		if (rgs > 4)
			r++;
		else if (rgs == 4)
			r += r & 1;
		return r;
	}

	// Shift right by n (>= 0), keeping a sticky bit of what falls out.
	static U shift_sticky(U v, int n)
	{
		if (n <= 0)
			return v;
		// Shifting by the full width or more is undefined, so that case is answered apart; so is n
		// = 0 above, which would make the left shift width bits wide.
		if (n >= width)
			return v != 0;
		return (v >> n) | ((v << (width - n)) != 0);
	}

	// Adds two bit patterns; subtraction comes here too, with the sign of b flipped. The larger
	// magnitude is put first, so the result takes its sign and the alignment shift is never
	// negative.
	static U add(U a, U b)
	{
		U a_abs = a & abs_mask, b_abs = b & abs_mask;
		// One comparison per operand finds zeros, infinities and NaNs: subtracting 1 wraps zero
		// round to the largest value, and infinities and NaNs are already at or above inf - 1.
		if (a_abs - 1 >= inf - 1 || b_abs - 1 >= inf - 1) {
			if (a_abs > inf)
				return a | quiet;
			if (b_abs > inf)
				return b | quiet;
			// Infinities of opposite sign have no sum and give a NaN. Otherwise the infinite
			// operand is the result.
			if (a_abs == inf)
				return ((a ^ b) == sign_bit) ? qnan : a;
			if (b_abs == inf)
				return b;
			// For two zeros the AND keeps the sign only when both are negative: -0 + -0 is -0, but
			// +0 + -0 is +0.
			if (!a_abs)
				return b_abs ? b : (a & b);
			if (!b_abs)
				return a;
		}
		if (b_abs > a_abs) {
			U t = a;
			a = b;
			b = t;
			t = a_abs;
			a_abs = b_abs;
			b_abs = t;
		}
		int a_exp = int(a_abs >> SIG), b_exp = int(b_abs >> SIG);
		U a_sig = a & sig_mask, b_sig = b & sig_mask;
		if (!a_exp)
			a_exp = normalize(a_sig);
		if (!b_exp)
			b_exp = normalize(b_sig);
		U sign = a & sign_bit;
		bool subtract = (a ^ b) & sign_bit;
		a_sig = (a_sig | implicit) << 3;
		b_sig = (b_sig | implicit) << 3;
		// Three extra low bits are enough for correct rounding because the last is sticky. In 1.0f
		// + 2^-24 the exponents differ by 24, so b_sig drops from 2^26 to 4: exactly half a unit,
		// a tie, which pack settles to the even 1.0f.
		b_sig = shift_sticky(b_sig, a_exp - b_exp);
		if (subtract) {
			// Exact cancellation gives +0 whatever the signs, as rounding to nearest requires. It
			// must also leave before the clz below, which is undefined for zero.
			a_sig -= b_sig;
			if (!a_sig)
				return 0;
			// Cancellation may have cleared leading bits. The sum is moved back until its leading
			// one is at SIG + 3, as pack expects; the exponent may fall to zero or below, which
			// pack turns into a subnormal.
			if (a_sig < implicit << 3) {
				int shift = clz(a_sig) - clz(U(implicit << 3));
				a_sig <<= shift;
				a_exp -= shift;
			}
		} else {
			a_sig += b_sig;
			if (a_sig & (implicit << 4)) {
				// The carry moved the leading one up a place. The bit shifted out is ORed back in,
				// or a sum just above a tie could be rounded as a tie.
				a_sig = (a_sig >> 1) | (a_sig & 1);
				a_exp++;
			}
		}
		return pack(sign, a_exp, a_sig);
	}

	// Unpacks a finite nonzero operand into a normal significand (with
	// its implicit one) and an unbiased exponent.
	static void unpack(U v, U &sig, int &exp)
	{
		exp = int((v & abs_mask) >> SIG);
		sig = v & sig_mask;
		if (!exp)
			exp = normalize(sig);
		sig |= implicit;
		exp -= bias;
	}

	static U mul(U a, U b)
	{
		U sign = (a ^ b) & sign_bit;
		U a_abs = a & abs_mask, b_abs = b & abs_mask;
		if (a_abs > inf)
			return a | quiet;
		if (b_abs > inf)
			return b | quiet;
		// Infinity times zero is a NaN; times anything else it is an infinity with the product's
		// sign. NaNs have already been returned.
		if (a_abs == inf)
			return b_abs ? (sign | inf) : qnan;
		if (b_abs == inf)
			return a_abs ? (sign | inf) : qnan;
		if (!a_abs || !b_abs)
			return sign;
		U as, bs;
		int ae, be;
		unpack(a, as, ae);
		unpack(b, bs, be);
		// The product of two SIG+1 bit numbers, as hi:lo.
		U hi, lo;
		wide_mul(as, bs, hi, lo);
		// The leading one is at bit 2*SIG or 2*SIG+1.
		int exp = ae + be + bias;
		int shift = SIG - 3;
		// Two significands in [1, 2) have a product in [1, 4), so the leading one has two possible
		// places. For 1.5f * 1.5f the product is 2.25 * 2^46 with its top bit at 47, so exp goes
		// from 127 to 128 and one more bit is shifted out.
		if (top_bit(hi, lo) == 2 * SIG + 1) {
			exp++;
			shift++;
		}
		U sig = (hi << (width - shift)) | (lo >> shift) | ((lo << (width - shift)) != 0);
		return pack(sign, exp, sig);
	}

	static void wide_mul(U a, U b, U &hi, U &lo)
	{
		constexpr int h = width / 2;
		constexpr U low = (U(1) << h) - 1;
		U al = a & low, ah = a >> h, bl = b & low, bh = b >> h;
		U ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
		// Sums the middle column in half-width pieces, so that it can't overflow U; its upper half
		// is the carry into hi.
		U mid = (ll >> h) + (lh & low) + (hl & low);
		lo = (ll & low) | (mid << h);
		hi = hh + (lh >> h) + (hl >> h) + (mid >> h);
	}

	static int top_bit(U hi, U lo)
	{
		return hi ? 2 * width - 1 - clz(hi) : width - 1 - clz(lo);
	}

	static U div(U a, U b)
	{
		U sign = (a ^ b) & sign_bit;
		U a_abs = a & abs_mask, b_abs = b & abs_mask;
		if (a_abs > inf)
			return a | quiet;
		if (b_abs > inf)
			return b | quiet;
		// Infinity over infinity and zero over zero are NaNs; a finite nonzero value over zero is
		// an infinity with the quotient's sign.
		if (a_abs == inf)
			return b_abs == inf ? qnan : (sign | inf);
		if (b_abs == inf)
			return sign;
		if (!a_abs)
			return b_abs ? sign : qnan;
		if (!b_abs)
			return sign | inf;
		U as, bs;
		int ae, be;
		unpack(a, as, ae);
		unpack(b, bs, be);
		int exp = ae - be + bias;
		// Makes the first quotient bit a one, so that the SIG + 4 bits produced have their leading
		// one at SIG + 3. For 1.0f / 3.0f, 0x800000 is below 0xC00000, so it is doubled and exp
		// goes from 126 to 125...
		if (as < bs) {
			as <<= 1;
			exp--;
		}
		// Long division: SIG + 4 quotient bits, then the sticky bit.
		U q = 0, rem = as;
		for (int i = 0; i < SIG + 4; i++) {
			q <<= 1;
			if (rem >= bs) {
				rem -= bs;
				q |= 1;
			}
			rem <<= 1;
		}
		q |= rem != 0;
		return pack(sign, exp, q);
	}

	// -1 less, 0 equal, 1 greater, `unordered` when either is a NaN.
	static int cmp(U a, U b, int unordered)
	{
		U a_abs = a & abs_mask, b_abs = b & abs_mask;
		if (a_abs > inf || b_abs > inf)
			return unordered;
		// Both zeros compare equal although their patterns differ in the sign bit.
		if ((a_abs | b_abs) == 0)
			return 0;
		S ai = S(a), bi = S(b);
		// Unless both are negative, the patterns order like signed integers. For two negatives the
		// order is reversed: -1.0f is 0xBF800000 and -2.0f is 0xC0000000, the larger integer but
		// the smaller value.
		if ((ai & bi) >= 0)
			return ai < bi ? -1 : ai == bi ? 0 : 1;
		return ai > bi ? -1 : ai == bi ? 0 : 1;
	}

	static bool is_nan(U a) { return (a & abs_mask) > inf; }

	// From an unsigned 64-bit magnitude.
	static U from_u64(U sign, u64 v)
	{
		if (!v)
			return sign;
		int top = 63 - clz(v);
		v <<= 63 - top;
		u64 s = v >> (63 - (SIG + 3));
		// Bits below the kept ones are folded into the sticky bit, so a wide integer converted to
		// a narrower significand still rounds correctly.
		s |= (v << (SIG + 4)) != 0;
		return pack(sign, top + bias, U(s));
	}

	// Truncation toward zero to a signed or unsigned integer of `bits_out`
	// bits; out of range saturates, NaN gives 0.
	static u64 to_int(U a, int bits_out, bool is_signed)
	{
		U a_abs = a & abs_mask;
		bool neg = a & sign_bit;
		if (a_abs > inf)
			return 0;
		u64 max = is_signed ? (u64(1) << (bits_out - 1)) - 1
		                    : (bits_out == 64 ? ~u64(0) : (u64(1) << bits_out) - 1);
		u64 min_mag = is_signed ? u64(1) << (bits_out - 1) : 0;
		int exp = int(a_abs >> SIG) - bias;
		if (exp < 0)
			return 0;
		if (neg && !is_signed)
			return 0;
		// A signed result has one magnitude bit fewer. The exact minimum, such as -2^31 for 32
		// bits, also lands here and gets its right value, since min_mag is that magnitude.
		if (exp >= bits_out - (is_signed ? 1 : 0)) {
			return neg ? u64(0) - min_mag : max;
		}
		u64 sig = u64((a & sig_mask) | implicit);
		// Shifting the fraction out truncates the magnitude, and negating afterwards makes that
		// truncation toward zero: -2.5f has sig 0xA00000 and exp 1, the shift by 22 leaves 2, and
		// the result is -2.
		u64 mag = exp >= SIG ? sig << (exp - SIG) : sig >> (SIG - exp);
		return neg ? u64(0) - mag : mag;
	}
};

using f32 = fmt<float, u32, s32, 23, 8>;
using f64 = fmt<double, u64, s64, 52, 11>;

// double -> float, with rounding.
u32 narrow(u64 a)
{
	u32 sign = u32(a >> 32) & f32::sign_bit;
	u64 a_abs = a & f64::abs_mask;
	// A NaN keeps its sign and the upper part of its payload. The quiet bit is set explicitly, so
	// that a payload whose upper bits are all zero can't turn into an infinity.
	if (a_abs > f64::inf)
		return sign | f32::qnan | u32((a & f64::sig_mask) >> 29);
	if (a_abs == f64::inf)
		return sign | f32::inf;
	if (!a_abs)
		return sign;
	u64 sig;
	int exp;
	f64::unpack(a, sig, exp);
	// 53 significant bits down to 27 with a sticky bit.
	u32 s = u32(sig >> 26) | ((sig & ((u64(1) << 26) - 1)) != 0);
	return f32::pack(sign, exp + f32::bias, s);
}

// Float to double is exact, so nothing is rounded. Even a float subnormal is a normal double,
// which is why unpack can normalize it and the exponent be rebiased directly.
u64 widen(u32 a)
{
	u64 sign = u64(a & f32::sign_bit) << 32;
	u32 a_abs = a & f32::abs_mask;
	if (a_abs > f32::inf)
		return sign | f64::qnan | (u64(a & f32::sig_mask) << 29);
	if (a_abs == f32::inf)
		return sign | f64::inf;
	if (!a_abs)
		return sign;
	u32 sig;
	int exp;
	f32::unpack(a, sig, exp);
	return sign | (u64(exp + f64::bias) << 52) | ((u64(sig) << 29) & f64::sig_mask);
}

// 64-bit unsigned division by shifting and subtracting.
u64 udivmod(u64 a, u64 b, u64 *rem)
{
	// Division by zero doesn't trap: the quotient is all ones and the remainder is the dividend.
	if (!b) {
		if (rem)
			*rem = a;
		return ~u64(0);
	}
	// When both operands fit 32 bits, a single 32-bit division replaces the loop.
	if (!(a >> 32) && !(b >> 32)) {
		u32 q = u32(a) / u32(b);
		if (rem)
			*rem = u32(a) - q * u32(b);
		return q;
	}
	if (b > a) {
		if (rem)
			*rem = a;
		return 0;
	}
	// Lines up the leading ones, so the loop runs only for bits the quotient can have. For 2^32 /
	// 3 the shift is 62 - 31 = 31, and 32 turns give 1431655765 with remainder 1 left in a. Here b
	// is nonzero and not above a, so the shift isn't negative and neither clz sees zero.
	int shift = clz(b) - clz(a);
	b <<= shift;
	u64 q = 0;
	for (int i = 0; i <= shift; i++) {
		q <<= 1;
		if (a >= b) {
			a -= b;
			q |= 1;
		}
		b >>= 1;
	}
	if (rem)
		*rem = a;
	return q;
}

inline bool dnan(double x) { return f64::is_nan(bits<u64>(x)); }
inline bool dinf(double x) { return (bits<u64>(x) & f64::abs_mask) == f64::inf; }
inline bool fnan(float x) { return f32::is_nan(bits<u32>(x)); }
inline bool finf(float x) { return (bits<u32>(x) & f32::abs_mask) == f32::inf; }

inline double dcopysign(double m, double s)
{
	return bits<double>((bits<u64>(m) & f64::abs_mask) | (bits<u64>(s) & f64::sign_bit));
}
inline float fcopysign(float m, float s)
{
	return bits<float>((bits<u32>(m) & f32::abs_mask) | (bits<u32>(s) & f32::sign_bit));
}

} // namespace

extern "C" {

float RT(addsf3)(float a, float b) { return f32::from(f32::add(f32::rep_of(a), f32::rep_of(b))); }
float RT(subsf3)(float a, float b)
{
	return f32::from(f32::add(f32::rep_of(a), f32::rep_of(b) ^ f32::sign_bit));
}
float RT(mulsf3)(float a, float b) { return f32::from(f32::mul(f32::rep_of(a), f32::rep_of(b))); }
float RT(divsf3)(float a, float b) { return f32::from(f32::div(f32::rep_of(a), f32::rep_of(b))); }
double RT(adddf3)(double a, double b) { return f64::from(f64::add(f64::rep_of(a), f64::rep_of(b))); }
double RT(subdf3)(double a, double b)
{
	return f64::from(f64::add(f64::rep_of(a), f64::rep_of(b) ^ f64::sign_bit));
}
double RT(muldf3)(double a, double b) { return f64::from(f64::mul(f64::rep_of(a), f64::rep_of(b))); }
double RT(divdf3)(double a, double b) { return f64::from(f64::div(f64::rep_of(a), f64::rep_of(b))); }
float RT(negsf2)(float a) { return f32::from(f32::rep_of(a) ^ f32::sign_bit); }
double RT(negdf2)(double a) { return f64::from(f64::rep_of(a) ^ f64::sign_bit); }

// Callers compare the result with zero, so the value for NaNs is chosen to make the test fail: 1
// makes <, <= and == false, and -1 makes > and >= false. That is why ge and gt can't share the
// other routines' value.
#define CMP_FAMILY(T, suffix)                                                            \
	int RT(le##suffix##2)(T a, T b) { return F::cmp(F::rep_of(a), F::rep_of(b), 1); }  \
	int RT(lt##suffix##2)(T a, T b) { return F::cmp(F::rep_of(a), F::rep_of(b), 1); }  \
	int RT(eq##suffix##2)(T a, T b) { return F::cmp(F::rep_of(a), F::rep_of(b), 1); }  \
	int RT(ne##suffix##2)(T a, T b) { return F::cmp(F::rep_of(a), F::rep_of(b), 1); }  \
	int RT(cmp##suffix##2)(T a, T b) { return F::cmp(F::rep_of(a), F::rep_of(b), 1); } \
	int RT(ge##suffix##2)(T a, T b) { return F::cmp(F::rep_of(a), F::rep_of(b), -1); } \
	int RT(gt##suffix##2)(T a, T b) { return F::cmp(F::rep_of(a), F::rep_of(b), -1); } \
	int RT(unord##suffix##2)(T a, T b) { return F::is_nan(F::rep_of(a)) || F::is_nan(F::rep_of(b)); }

// CMP_FAMILY refers to F, which is resolved where the macro is expanded, so F has to be defined
// around each use.
#define F f32
CMP_FAMILY(float, sf)
#undef F
#define F f64
CMP_FAMILY(double, df)
#undef F

double RT(extendsfdf2)(float a) { return bits<double>(widen(bits<u32>(a))); }
float RT(truncdfsf2)(double a) { return bits<float>(narrow(bits<u64>(a))); }

s32 RT(fixsfsi)(float a) { return s32(f32::to_int(bits<u32>(a), 32, true)); }
s32 RT(fixdfsi)(double a) { return s32(f64::to_int(bits<u64>(a), 32, true)); }
s64 RT(fixsfdi)(float a) { return s64(f32::to_int(bits<u32>(a), 64, true)); }
s64 RT(fixdfdi)(double a) { return s64(f64::to_int(bits<u64>(a), 64, true)); }
u32 RT(fixunssfsi)(float a) { return u32(f32::to_int(bits<u32>(a), 32, false)); }
u32 RT(fixunsdfsi)(double a) { return u32(f64::to_int(bits<u64>(a), 32, false)); }
u64 RT(fixunssfdi)(float a) { return f32::to_int(bits<u32>(a), 64, false); }
u64 RT(fixunsdfdi)(double a) { return f64::to_int(bits<u64>(a), 64, false); }

// The magnitude is formed in unsigned 64-bit arithmetic, where negating the most negative value is
// well defined: -2^31 gives 2^31. The 64-bit variants rely on the same wraparound for -2^63.
float RT(floatsisf)(s32 v) { return bits<float>(f32::from_u64(v < 0 ? f32::sign_bit : 0, v < 0 ? u64(0) - u64(s64(v)) : u64(v))); }
double RT(floatsidf)(s32 v) { return bits<double>(f64::from_u64(v < 0 ? f64::sign_bit : 0, v < 0 ? u64(0) - u64(s64(v)) : u64(v))); }
float RT(floatunsisf)(u32 v) { return bits<float>(f32::from_u64(0, v)); }
double RT(floatunsidf)(u32 v) { return bits<double>(f64::from_u64(0, v)); }
float RT(floatdisf)(s64 v) { return bits<float>(f32::from_u64(v < 0 ? f32::sign_bit : 0, v < 0 ? u64(0) - u64(v) : u64(v))); }
double RT(floatdidf)(s64 v) { return bits<double>(f64::from_u64(v < 0 ? f64::sign_bit : 0, v < 0 ? u64(0) - u64(v) : u64(v))); }
float RT(floatundisf)(u64 v) { return bits<float>(f32::from_u64(0, v)); }
double RT(floatundidf)(u64 v) { return bits<double>(f64::from_u64(0, v)); }

double RT(powidf2)(double a, int b);
float RT(powisf2)(float a, int b);
_Complex double RT(muldc3)(double a, double b, double c, double d);
_Complex float RT(mulsc3)(float a, float b, float c, float d);

} // extern "C"

namespace {

// The arithmetic of one floating-point type, for the routines written once
// for both.
template <typename T>
struct soft_ops;

// Calls the routines by name instead of using operators, so that in a host build the shared
// templates run this arithmetic and not the host's own.
template <>
struct soft_ops<double> {
	static double add(double a, double b) { return RT(adddf3)(a, b); }
	static double sub(double a, double b) { return RT(subdf3)(a, b); }
	static double mul(double a, double b) { return RT(muldf3)(a, b); }
	static double div(double a, double b) { return RT(divdf3)(a, b); }
	static bool nan(double x) { return dnan(x); }
	static bool inf(double x) { return dinf(x); }
	static double copysign(double m, double s) { return dcopysign(m, s); }
	static double infinity() { return bits<double>(f64::inf); }
};

template <>
struct soft_ops<float> {
	static float add(float a, float b) { return RT(addsf3)(a, b); }
	static float sub(float a, float b) { return RT(subsf3)(a, b); }
	static float mul(float a, float b) { return RT(mulsf3)(a, b); }
	static float div(float a, float b) { return RT(divsf3)(a, b); }
	static bool nan(float x) { return fnan(x); }
	static bool inf(float x) { return finf(x); }
	static float copysign(float m, float s) { return fcopysign(m, s); }
	static float infinity() { return bits<float>(f32::inf); }
};

template <typename T>
T power_by_integer(T a, int b)
{
	using op = soft_ops<T>;
	bool recip = b < 0;
	// Negated as unsigned, so that the most negative b gives 2^31 rather than overflowing.
	u32 n = recip ? 0u - u32(b) : u32(b);
	T r = 1;
	while (true) {
		// Binary exponentiation: a runs through the squares a, a^2, a^4 and so on, and r collects
		// those whose bit is set in n. For 2^-3, n is 3, r becomes 2 and then 8, and the result is
		// 1/8. With b = 0 the result is 1 for any a.
		if (n & 1)
			r = op::mul(r, a);
		n >>= 1;
		if (!n)
			break;
		a = op::mul(a, a);
	}
	return recip ? op::div(1, r) : r;
}

// Replaces a NaN by a zero of its sign.
template <typename T>
void zero_if_nan(T &x)
{
	if (soft_ops<T>::nan(x))
		x = soft_ops<T>::copysign(0, x);
}

// (a + bi)(c + di) with the recovery of infinite parts from NaN results.
template <typename T>
void complex_multiply(T a, T b, T c, T d, T &x, T &y)
{
	using op = soft_ops<T>;
	T ac = op::mul(a, c), bd = op::mul(b, d);
	T ad = op::mul(a, d), bc = op::mul(b, c);
	x = op::sub(ac, bd);
	y = op::add(ad, bc);
	// The plain result stands unless both parts are NaN; only then might an infinite product have
	// been lost.
	if (!op::nan(x) || !op::nan(y))
		return;
	bool recalc = false;
	if (op::inf(a) || op::inf(b)) {
		// Reduces an infinite operand to its direction: infinite parts become 1 and others 0,
		// signs kept. NaNs in the other operand become signed zeros, so they can't spoil the
		// second attempt. The same is then done the other way round, as both operands may be
		// infinite.
		a = op::copysign(op::inf(a) ? 1 : 0, a);
		b = op::copysign(op::inf(b) ? 1 : 0, b);
		zero_if_nan(c);
		zero_if_nan(d);
		recalc = true;
	}
	if (op::inf(c) || op::inf(d)) {
		c = op::copysign(op::inf(c) ? 1 : 0, c);
		d = op::copysign(op::inf(d) ? 1 : 0, d);
		zero_if_nan(a);
		zero_if_nan(b);
		recalc = true;
	}
	// No operand is infinite here, but a partial product overflowed, so the result still counts as
	// infinite once the NaN operands are zeroed.
	if (!recalc && (op::inf(ac) || op::inf(bd) || op::inf(ad) || op::inf(bc))) {
		zero_if_nan(a);
		zero_if_nan(b);
		zero_if_nan(c);
		zero_if_nan(d);
		recalc = true;
	}
	if (recalc) {
		// The reduced operands give the signs and infinity the size. For a = inf, b = NaN, c = d =
		// 1, the operands become 1, 0, 1, 1 and both parts come out as infinity.
		x = op::mul(op::infinity(), op::sub(op::mul(a, c), op::mul(b, d)));
		y = op::mul(op::infinity(), op::add(op::mul(a, d), op::mul(b, c)));
	}
}

} // namespace

extern "C" {

double RT(powidf2)(double a, int b) { return power_by_integer(a, b); }
float RT(powisf2)(float a, int b) { return power_by_integer(a, b); }

_Complex double RT(muldc3)(double a, double b, double c, double d)
{
	_Complex double z;
	complex_multiply(a, b, c, d, __real__ z, __imag__ z);
	return z;
}

_Complex float RT(mulsc3)(float a, float b, float c, float d)
{
	_Complex float z;
	complex_multiply(a, b, c, d, __real__ z, __imag__ z);
	return z;
}

// 64-bit integers.
u64 RT(udivmoddi4)(u64 a, u64 b, u64 *rem) { return udivmod(a, b, rem); }
u64 RT(udivdi3)(u64 a, u64 b) { return udivmod(a, b, nullptr); }
u64 RT(umoddi3)(u64 a, u64 b)
{
	u64 r;
	udivmod(a, b, &r);
	return r;
}
s64 RT(divdi3)(s64 a, s64 b)
{
	// Divides magnitudes and restores the sign afterwards, truncating toward zero. The unsigned
	// negation covers the most negative value, and dividing it by -1 wraps back to itself.
	u64 ua = a < 0 ? u64(0) - u64(a) : u64(a);
	u64 ub = b < 0 ? u64(0) - u64(b) : u64(b);
	u64 q = udivmod(ua, ub, nullptr);
	return (a < 0) != (b < 0) ? s64(u64(0) - q) : s64(q);
}
s64 RT(moddi3)(s64 a, s64 b)
{
	u64 ua = a < 0 ? u64(0) - u64(a) : u64(a);
	u64 ub = b < 0 ? u64(0) - u64(b) : u64(b);
	u64 r;
	udivmod(ua, ub, &r);
	// The remainder takes the sign of the dividend, whatever the divisor's: -7 % 3 and -7 % -3 are
	// both -1.
	return a < 0 ? s64(u64(0) - r) : s64(r);
}
s64 RT(divmoddi4)(s64 a, s64 b, s64 *rem)
{
	s64 q = RT(divdi3)(a, b);
	*rem = s64(u64(a) - u64(q) * u64(b));
	return q;
}

// Shifts by 0..63, written on the 32-bit halves.
s64 RT(ashldi3)(s64 a, int n)
{
	u32 lo = u32(u64(a)), hi = u32(u64(a) >> 32);
	// From 32 up, the low half moves entirely into the high one. A shift of 0 is left alone,
	// because the 32 - n below would then be an undefined shift by 32.
	if (n & 32) {
		hi = lo << (n & 31);
		lo = 0;
	} else if (n) {
		hi = (hi << n) | (lo >> (32 - n));
		lo <<= n;
	}
	return s64((u64(hi) << 32) | lo);
}
u64 RT(lshrdi3)(u64 a, int n)
{
	u32 lo = u32(a), hi = u32(a >> 32);
	if (n & 32) {
		lo = hi >> (n & 31);
		hi = 0;
	} else if (n) {
		lo = (lo >> n) | (hi << (32 - n));
		hi >>= n;
	}
	return (u64(hi) << 32) | lo;
}
s64 RT(ashrdi3)(s64 a, int n)
{
	u32 lo = u32(u64(a));
	s32 hi = s32(u32(u64(a) >> 32));
	if (n & 32) {
		lo = u32(hi >> (n & 31));
		// The high half is filled with copies of the sign, where the logical shift fills it with
		// zeros.
		hi = hi < 0 ? -1 : 0;
	} else if (n) {
		lo = (lo >> n) | (u32(hi) << (32 - n));
		hi >>= n;
	}
	return s64((u64(u32(hi)) << 32) | lo);
}
s64 RT(muldi3)(s64 a, s64 b)
{
	u32 al = u32(u64(a)), ah = u32(u64(a) >> 32), bl = u32(u64(b)), bh = u32(u64(b) >> 32);
	u64 r = u64(al) * bl;
	// The cross products count only modulo 2^32, since their upper halves would fall beyond bit
	// 63; ah * bh lies wholly beyond it and is left out. The same low 64 bits serve signed and
	// unsigned operands.
	r += u64(al * bh + ah * bl) << 32;
	return s64(r);
}
s64 RT(negdi2)(s64 a) { return s64(u64(0) - u64(a)); }
// The result is 0, 1 or 2 for less, equal and greater, not the negative, zero or positive of the
// floating-point comparisons.
int RT(cmpdi2)(s64 a, s64 b) { return a < b ? 0 : a == b ? 1 : 2; }
int RT(ucmpdi2)(u64 a, u64 b) { return a < b ? 0 : a == b ? 1 : 2; }

// Zero is answered apart here and in the counts below, because the builtins are undefined for it.
int RT(clzsi2)(u32 a) { return a ? __builtin_clz(a) : 32; }
int RT(clzdi2)(u64 a) { return a ? clz(a) : 64; }
int RT(ctzsi2)(u32 a) { return a ? __builtin_ctz(a) : 32; }
int RT(ctzdi2)(u64 a)
{
	u32 lo = u32(a);
	if (lo)
		return __builtin_ctz(lo);
	u32 hi = u32(a >> 32);
	return hi ? 32 + __builtin_ctz(hi) : 64;
}
int RT(ffssi2)(u32 a) { return a ? __builtin_ctz(a) + 1 : 0; }
int RT(ffsdi2)(u64 a) { return a ? RT(ctzdi2)(a) + 1 : 0; }
int RT(popcountsi2)(u32 a)
{
	// Sums bits in pairs, then in nibbles, then in bytes; the multiplication adds the four bytes
	// into the top one. For 0xFF the steps give 0xAA, 0x44 and 0x08, and the top byte of the
	// product is 8.
	a = a - ((a >> 1) & 0x55555555u);
	a = (a & 0x33333333u) + ((a >> 2) & 0x33333333u);
	a = (a + (a >> 4)) & 0x0f0f0f0fu;
	return int((a * 0x01010101u) >> 24);
}
int RT(popcountdi2)(u64 a) { return RT(popcountsi2)(u32(a)) + RT(popcountsi2)(u32(a >> 32)); }
int RT(paritysi2)(u32 a) { return RT(popcountsi2)(a) & 1; }
int RT(paritydi2)(u64 a) { return RT(popcountdi2)(a) & 1; }
u32 RT(bswapsi2)(u32 a)
{
	return (a >> 24) | ((a >> 8) & 0xff00u) | ((a << 8) & 0xff0000u) | (a << 24);
}
u64 RT(bswapdi2)(u64 a) { return (u64(RT(bswapsi2)(u32(a))) << 32) | RT(bswapsi2)(u32(a >> 32)); }

// Products that report overflow.
s32 RT(mulosi4)(s32 a, s32 b, int *overflow)
{
	// The product of two 32-bit values always fits 64 bits, so it can be checked against the
	// 32-bit range directly.
	s64 p = s64(a) * s64(b);
	*overflow = p < -0x7fffffffLL - 1 || p > 0x7fffffffLL;
	return s32(u32(u64(p)));
}
s64 RT(mulodi4)(s64 a, s64 b, int *overflow)
{
	*overflow = 0;
	u64 ua = a < 0 ? u64(0) - u64(a) : u64(a);
	u64 ub = b < 0 ? u64(0) - u64(b) : u64(b);
	bool neg = (a < 0) != (b < 0);
	// The low 64 bits of the product are returned even on overflow. A negative product may reach
	// magnitude 2^63 and a positive one only 2^63 - 1, hence the two limits below.
	u64 r = u64(RT(muldi3)(s64(ua), s64(ub)));
	if (ua && ub) {
		// |a| * |b| overflows the magnitude when |b| > limit / |a|.
		u64 limit = neg ? u64(1) << 63 : (u64(1) << 63) - 1;
		if (ub > udivmod(limit, ua, nullptr))
			*overflow = 1;
	}
	return neg ? s64(u64(0) - r) : s64(r);
}
// The product overflows exactly when b exceeds the largest 64-bit value divided by a, rounded
// down. Testing a first keeps zero out of the division.
u64 RT(umulodi4)(u64 a, u64 b, int *overflow)
{
	*overflow = a && b > udivmod(~u64(0), a, nullptr);
	return u64(RT(muldi3)(s64(a), s64(b)));
}

} // extern "C"
