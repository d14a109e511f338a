// The build configuration embedded in the image, served as /proc/config.gz.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

// The gzip stream's size in bytes.
constexpr unsigned int IKCONFIG_GZ_SIZE = 9373;

// "IKCFG_ST", the gzip stream, "IKCFG_ED".
extern const unsigned char ikconfig_data[];

// Reads the stream from *pos: short at the end, 0 at or past it; -EFAULT
// for a bad buffer.
long ikconfig_read(user_ptr<void> buf, size_t count, loff_t *pos);

}  // namespace quarn
