// Include first (after kernel_errno.h): the host headers these tests use,
// then the host's file-mode, open and mount macros undefined, so that the
// kernel's own names (with MIPS values: O_CREAT is 0x100 there) are seen.
#pragma once

#include "kernel_errno.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#undef S_IFMT
#undef S_IFSOCK
#undef S_IFLNK
#undef S_IFREG
#undef S_IFBLK
#undef S_IFDIR
#undef S_IFCHR
#undef S_IFIFO
#undef AT_FDCWD
#undef AT_SYMLINK_NOFOLLOW
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#undef O_CREAT
#undef O_TRUNC
#undef MS_RDONLY
#undef MS_MOVE
#undef MS_SILENT
