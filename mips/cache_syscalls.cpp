// The cache system calls: cacheflush(2) makes freshly written user code
// visible to instruction fetch; cachectl(2) is not offered.
#include "cacheflush.h"
#include "errno.h"
#include "syscalls.h"
#include "thread_info.h"

namespace quarn {

// Kernel addresses are refused; user lines without a mapping are skipped
// by the flush itself. Which cache is flushed is not up to the caller.
long mips_cacheflush_syscall(unsigned long addr, unsigned long bytes, unsigned int)
{
	if (bytes == 0)
		return 0;
	if ((addr | bytes | (addr + bytes)) & current_thread_info()->addr_limit)
		return -EFAULT;
	flush_icache_range(addr, addr + bytes);
	return 0;
}

long mips_cachectl_syscall(unsigned long, unsigned long, unsigned int)
{
	return -ENOSYS;
}

long syscall_cacheflush(user_ptr<void> addr, unsigned long bytes, unsigned int cache)
{
	return mips_cacheflush_syscall(addr.addr, bytes, cache);
}

long syscall_cachectl(user_ptr<void> addr, unsigned long bytes, unsigned int op)
{
	return mips_cachectl_syscall(addr.addr, bytes, op);
}

}  // namespace quarn
