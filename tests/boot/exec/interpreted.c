/*
 * A program run through the interpreter: the kernel entered the
 * interpreter first (placed where the mapping code chose, its load address
 * in AT_BASE), which jumped to this program's entry.
 */
#include <quarn_test.h>
#include <unistd.h>

extern char _start[];

static unsigned long aux(char **envp, unsigned long type)
{
	while (*envp)
		envp++;
	for (unsigned long *a = (unsigned long *)(envp + 1); a[0]; a += 2)
		if (a[0] == type)
			return a[1];
	return ~0UL;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	unsigned long base = aux(envp, 7);
	CHECK(base != 0 && base != ~0UL, "AT_BASE: the interpreter's load address");
	CHECK(base >= 0x00400000 && base < 0x7fff0000, "the interpreter lies in user space");
	CHECK_EQ(aux(envp, 9), (unsigned long)_start, "AT_ENTRY: the program's own entry");
	return quarn_test_finish();
}
