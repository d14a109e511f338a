// A static o32 program run in user mode by a test kernel, before the
// kernel can run programs itself: its ELF (linked into the test kernel
// between user_elf_start and user_elf_end) is copied into two windows of
// physical memory that two wired TLB entries map, one for the image at
// 0x00400000 and one for the stack below 0x7FFF0000. Plus a polled writer
// for the serial line and the machine's stop.
#pragma once

#include "types.h"

namespace user_image {

using quarn::u32;
using quarn::u8;

constexpr u32 image_base = 0x00400000, image_phys = 0x00800000;
constexpr u32 stack_base = 0x7FE00000, stack_phys = 0x00A00000, stack_top = 0x7FFF0000;
constexpr u32 window = 2u << 20;

// The two wired TLB entries (global, cached, writable).
void map_windows();
// Copies the linked-in program into its window; returns its entry point.
u32 load();
// argc, argv "/init first-arg", envp "HOME=/ TERM=quarn" and an empty
// auxiliary vector at the top of the stack window; returns the user sp.
u32 build_stack();
// The kernel address behind a user address of one of the windows, or null.
u8 *kernel_address(u32 addr);

void put_char(char c);
void put_text(const char *s);
void put_hex(u32 v);
// Waits until the serial line is idle, then restarts the machine or stops.
[[noreturn]] void stop(bool restart);
// "user image: <what> <value>", then a stop (an unclean end).
[[noreturn]] void fail(const char *what, u32 value);

}  // namespace user_image

extern "C" {
extern const quarn::u8 user_elf_start[], user_elf_end[];
void user_image_tlb_write(quarn::u32 index, quarn::u32 entryhi, quarn::u32 entrylo0, quarn::u32 entrylo1,
			  quarn::u32 pagemask);
void user_image_set_wired(quarn::u32 n);
}
