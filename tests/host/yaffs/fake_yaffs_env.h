// The host surroundings of the YAFFS tests (fake_yaffs_env.cpp).
#pragma once

namespace fake_yaffs {

// What get_seconds answers.
extern unsigned long wall_seconds;

}  // namespace fake_yaffs
