// The hardware RNG core: drivers of random-number generators register a
// source; the current one serves /dev/hwrng and, with a quality, feeds the
// input entropy pool from the "hwrng" thread.
#pragma once

#include "completion.h"
#include "list.h"
#include "types.h"

namespace quarn {

struct device;

struct hwrng_source {
	const char *name;
	int (*init)(hwrng_source *rng);
	void (*cleanup)(hwrng_source *rng);
	int (*data_present)(hwrng_source *rng, int wait);
	int (*data_read)(hwrng_source *rng, u32 *data);
	int (*read)(hwrng_source *rng, void *data, size_t max, bool wait);
	unsigned long priv;
	u16 quality;  // entropy bits per 1024 bits of output; 0: default_quality
	// Kept by the core.
	list_link list;
	int ref_count;  // under hwrng_list_mutex
	completion cleanup_done;
};

// 0, -EINVAL, -ENOMEM, -EEXIST or the source's init error.
int hwrng_register(hwrng_source *rng);
// Returns once the source's cleanup has run.
void hwrng_unregister(hwrng_source *rng);
int devm_hwrng_register(device *dev, hwrng_source *rng);
void devm_hwrng_unregister(device *dev, hwrng_source *rng);

}  // namespace quarn
