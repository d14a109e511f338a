// What the MTD core's files share among themselves.
#pragma once

#include "mtd.h"

namespace quarn {

// A window of a master device: an MTD device of its own whose methods add
// the offset and call the master's. The MTD record comes first, so a
// pointer to it is a pointer to the partition.
struct mtd_partition_record {
	mtd_device mtd;
	mtd_device *master;
	u64 offset;
	list_link list;	 // in mtd_partition_list, under mtd_partition_lock
};

// The core's start-up: the class, the backing device, /proc/mtd and the
// character devices.
int mtd_core_init();

// The character devices on major 90 (called by the core's start-up).
int mtd_char_init();

// The "cmdlinepart" parser and its boot option.
int cmdlinepart_parse(mtd_device *master, mtd_partition_spec **parts, void *data);
int mtdparts_option(char *text);
int cmdlinepart_init();
void cmdlinepart_take_parameter();
#ifdef QUARN_HOST_TEST
// Host tests: start again from a text not yet parsed (the option's and the
// parameter's, either may be none).
void mtdparts_forget(const char *text, const char *param);
#endif

}  // namespace quarn
