// Bounds of the image's regions, defined by the linker script.
//
// Layout from the link address 0x80101000: 0x400 zero bytes kept for the
// exception vectors, the jump at image_start, the embedded command-line
// area, text, read-only data, data, then the boot-only region (released
// once the first user program is about to run) and last the
// zero-initialised area, which the kernel entry clears itself.
#pragma once

extern "C" {
extern char image_base[];             // 0x80101000, the load address
extern char embedded_cmdline_area[];  // "CMDLINE:" at image offset 0x408
extern char embedded_cmdline_text[];  // 1040 bytes of text, zero-terminated
extern char text_start[], text_end[];
extern char rodata_start[], rodata_end[];
// The image's notes (its build-id note).
extern char notes_start[], notes_end[];
extern char ex_table_start[], ex_table_end[];  // section ".ex_table"
extern char data_start[], data_end[];
extern char boot_only_start[], boot_only_end[];  // page-aligned
extern char boot_text_start[], boot_text_end[];
extern char boot_data_start[], boot_data_end[];
extern char initramfs_start[], initramfs_end[];
extern char zero_area_start[], zero_area_end[];  // word-aligned, end exclusive
extern char zero_area_last[];  // zero_area_end - 4
extern char image_end[];
}

namespace quarn {

constexpr unsigned long IMAGE_LINK_ADDRESS = 0x80101000;
constexpr unsigned long EMBEDDED_CMDLINE_OFFSET = 0x408;
constexpr unsigned long EMBEDDED_CMDLINE_SIZE = 1040;

}  // namespace quarn
