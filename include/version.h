// The release and build identification of this kernel.
#pragma once

#define QUARN_RELEASE "1.0.0"
#define QUARN_BUILD_USER "quarn@build"
#define QUARN_COMPILER "clang version 14.0.6"
#define QUARN_BUILD_NUMBER "#1"

namespace quarn {

// "Quarn version <release> (<builder>) (<compiler>) #<n> <date>\n", the text
// /proc/version shows too.
extern const char quarn_banner[];

}  // namespace quarn
