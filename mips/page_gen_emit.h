// The generators behind clear_page and copy_page, callable on any buffer.
#pragma once

#include "types.h"

namespace quarn {

constexpr unsigned int CLEAR_PAGE_WORDS = 296 / 4;
constexpr unsigned int COPY_PAGE_WORDS = 1352 / 4;

struct page_copy_parameters {
	unsigned int clear_word_size;
	unsigned int copy_word_size;
	unsigned int cache_line_size;
	int pref_bias_clear_store;
	int pref_bias_copy_load;
	int pref_bias_copy_store;
	unsigned int pref_src_mode;
	unsigned int pref_dst_mode;
	int half_clear_loop_size;
	int half_copy_loop_size;
	bool r6;         // prefetch offsets limited to -256..255
	bool cdex;       // create-dirty-exclusive replaces the store prefetch
};

// The parameters for the processor in cpu_data.
void page_copy_parameters_set(page_copy_parameters *pp);

// Each writes its routine at buf (room in words) and returns the words
// written; overflowing the room panics.
unsigned int page_gen_emit_clear(u32 *buf, unsigned int room, const page_copy_parameters &pp);
unsigned int page_gen_emit_copy(u32 *buf, unsigned int room, const page_copy_parameters &pp);

}  // namespace quarn
