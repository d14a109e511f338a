/* The helpers of the user-mode memory tests (see mm_calls.h). */
#include "mm_calls.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

long meminfo_kb(const char *key)
{
	static char text[4096];
	int fd = open("/proc/meminfo", O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = 0;
	char *p = strstr(text, key);
	return p ? strtol(p + strlen(key), 0, 10) : -1;
}

void pause_ms(long ms)
{
	long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	__syscall2(SYS_nanosleep, (long)ts, 0);
}
