// YAFFS trace classes and the switches derived from the trace mask.
//
// A trace of classes m prints when yaffs_trace_mask & m is non-zero, at
// debug level, as "yaffs: " and the message. The "always" bits are forced
// on by every change of the mask through /proc/yaffs, so "always" traces
// print unless someone cleared them by other means.
#pragma once

#include "printk.h"
#include "types.h"

namespace quarn {

constexpr u32 YAFFS_TRACE_OS = 0x00000002;
constexpr u32 YAFFS_TRACE_ALLOCATE = 0x00000004;
constexpr u32 YAFFS_TRACE_SCAN = 0x00000008;
constexpr u32 YAFFS_TRACE_BAD_BLOCKS = 0x00000010;
constexpr u32 YAFFS_TRACE_ERASE = 0x00000020;
constexpr u32 YAFFS_TRACE_GC = 0x00000040;
constexpr u32 YAFFS_TRACE_WRITE = 0x00000080;
constexpr u32 YAFFS_TRACE_TRACING = 0x00000100;
constexpr u32 YAFFS_TRACE_DELETION = 0x00000200;
constexpr u32 YAFFS_TRACE_BUFFERS = 0x00000400;
constexpr u32 YAFFS_TRACE_NANDACCESS = 0x00000800;
constexpr u32 YAFFS_TRACE_GC_DETAIL = 0x00001000;
constexpr u32 YAFFS_TRACE_SCAN_DEBUG = 0x00002000;
constexpr u32 YAFFS_TRACE_MTD = 0x00004000;
constexpr u32 YAFFS_TRACE_CHECKPOINT = 0x00008000;
constexpr u32 YAFFS_TRACE_VERIFY = 0x00010000;
constexpr u32 YAFFS_TRACE_VERIFY_NAND = 0x00020000;
constexpr u32 YAFFS_TRACE_VERIFY_FULL = 0x00040000;
constexpr u32 YAFFS_TRACE_VERIFY_ALL = 0x000F0000;
constexpr u32 YAFFS_TRACE_SYNC = 0x00100000;
constexpr u32 YAFFS_TRACE_BACKGROUND = 0x00200000;
constexpr u32 YAFFS_TRACE_LOCK = 0x00400000;
constexpr u32 YAFFS_TRACE_MOUNT = 0x00800000;
constexpr u32 YAFFS_TRACE_ERROR = 0x40000000;
constexpr u32 YAFFS_TRACE_BUG = 0x80000000;
constexpr u32 YAFFS_TRACE_ALWAYS = 0xF0000000;

// The module parameters "yaffs.yaffs_trace_mask" (default 0xF0000010) and
// "yaffs.yaffs_wr_attempts" (attempts per chunk write, 0 unlimited,
// default 320). Read without locking each time they are used.
extern unsigned int yaffs_trace_mask;
extern unsigned int yaffs_wr_attempts;

#define yaffs_trace(mask, fmt, ...)                                                     \
	do {                                                                            \
		if (::quarn::yaffs_trace_mask & (mask))                                  \
			::quarn::printk(KERN_DEBUG "yaffs: " fmt "\n", ##__VA_ARGS__);   \
	} while (0)

// Verification runs only when the mask asks for it; the directory checks
// need full verification and the checks that read flash need "verify_nand".
inline bool yaffs_verification_on() { return yaffs_trace_mask & (YAFFS_TRACE_VERIFY | YAFFS_TRACE_VERIFY_FULL); }
inline bool yaffs_full_verification_on() { return yaffs_trace_mask & YAFFS_TRACE_VERIFY_FULL; }
inline bool yaffs_nand_verification_on() { return yaffs_trace_mask & YAFFS_TRACE_VERIFY_NAND; }

// A fatal internal error: the in-memory state broke an invariant that no
// flash content can break. The caller has logged its message; this stops
// the system.
[[noreturn]] void yaffs_bug(const char *where);

}  // namespace quarn
