// One SHA-1 compression with the message schedule kept as a rolling
// 16-word window, so the caller's workspace is all the scratch it needs.
#include "digest.h"

namespace quarn {

void sha_init(u32 *digest)
{
	digest[0] = 0x67452301;
	digest[1] = 0xEFCDAB89;
	digest[2] = 0x98BADCFE;
	digest[3] = 0x10325476;
	digest[4] = 0xC3D2E1F0;
}

void sha_transform(u32 *digest, const char *data, u32 *workspace)
{
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	for (unsigned int t = 0; t < 80; t++) {
		u32 w, f, k;

		if (t < 16) {
			const unsigned char *p = bytes + 4 * t;
			w = (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
			    (static_cast<u32>(p[2]) << 8) | p[3];
		} else {
			w = rol32(workspace[(t + 13) & 15] ^ workspace[(t + 8) & 15] ^ workspace[(t + 2) & 15] ^
					  workspace[t & 15],
				  1);
		}
		workspace[t & 15] = w;

		if (t < 20) {
			f = (b & c) | (~b & d);
			k = 0x5A827999;
		} else if (t < 40) {
			f = b ^ c ^ d;
			k = 0x6ED9EBA1;
		} else if (t < 60) {
			f = (b & c) | (b & d) | (c & d);
			k = 0x8F1BBCDC;
		} else {
			f = b ^ c ^ d;
			k = 0xCA62C1D6;
		}

		u32 temp = rol32(a, 5) + f + e + k + w;
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = temp;
	}

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

}  // namespace quarn
