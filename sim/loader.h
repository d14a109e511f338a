// The boot loader's part: put the image into RAM, then the argument vector
// the kernel reads at entry (a0 = argc, a1 = argv, a2 = a3 = 0), and say
// where execution starts.
#pragma once

#include <string>
#include <vector>

#include "device.h"
#include "symbols.h"

namespace sim {

constexpr u32 kKseg0 = 0x80000000;
constexpr u32 kDefaultLoadAddr = 0x80101000;
// Physical RAM the kernel's allocator never receives: the loader's own.
constexpr u32 kArgAreaStart = 0x400;
constexpr u32 kArgAreaEnd = 0x101000;

struct Image {
	u32 lowest = 0;   // kseg0 address of the first byte loaded
	u32 end = 0;      // kseg0 address past the highest p_vaddr + p_memsz
	bool elf = false;
	SymbolTable symbols;
	std::vector<std::string> warnings;  // for the emulator's log
};

struct BootInfo {
	u32 pc = 0;
	u32 a0 = 0, a1 = 0;
	std::vector<std::string> words;  // the argument vector as placed
};

struct LoadOptions {
	std::string image_path;
	bool raw = false;        // --raw: a binary at raw_addr
	u32 raw_addr = kDefaultLoadAddr;
	int fill = -1;           // --fill byte, or -1
	std::vector<std::string> words;  // board and user words, in order
	std::string initrd_path;
	// Where the initrd words go in the vector: after this many words.
	size_t initrd_words_at = 0;
};

// Loader errors carry their message.
struct LoadError {
	std::string message;
};

// Read a whole file; throws LoadError.
std::vector<u8> read_file(const std::string &path);

// Both take guest RAM at physical 0. They throw LoadError.
Image load_image(u8 *ram, u32 ram_size, const std::vector<u8> &file, bool raw, u32 raw_addr);
// Writes argv (NULL-terminated) and its strings below limit (physical),
// above kArgAreaStart; returns the kseg0 address of argv.
u32 place_arguments(u8 *ram, u32 ram_size, const std::vector<std::string> &words, u32 limit);
// The physical address an initrd goes to: the first 4 KiB boundary at or
// above the image's end.
u32 initrd_address(const Image &image);

// The whole sequence for main(): fill, image, initrd, arguments.
BootInfo boot_load(u8 *ram, u32 ram_size, const LoadOptions &opts, Image *image);

// The words the board's loader passes before the user's own.
std::vector<std::string> default_words(bool rb532a);

}  // namespace sim
