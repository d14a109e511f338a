/*
 * The first program exits: the kernel stops with the init panic naming
 * the exit code (the boot test expects it, and "panic=1" restarts the
 * machine a second later).
 */
#include <sys/syscall.h>
#include <unistd.h>

int main(void)
{
	_exit(0x12);
}
