/*
 * The module loader of the netlink tests: appends the module name it is
 * asked for ("modprobe -q -- NAME") to /tmp/modprobe.log and brings nothing.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	int fd = open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return 1;
	dprintf(fd, "%s\n", argc > 3 ? argv[3] : "?");
	close(fd);
	return 1;
}
