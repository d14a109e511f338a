/*
 * The table of kernel surfaces that have cases of their own (fuzz.h): a
 * case is a pseudo-call, drawn with the share -S gives its surface, and
 * runs on a side stream so that the main stream follows from the seed.
 */
#include <stdlib.h>
#include <string.h>

#include "fuzz.h"

struct fuzz_surface fuzz_surfaces[] = {
	{"bpf", bpf_case, 0, 0, 0},
	{"module", module_case, module_prepare, 0, 0},
	{"mtd", mtd_case, 0, mtd_sandbox, 0},
};
const unsigned int fuzz_surface_count = sizeof(fuzz_surfaces) / sizeof(fuzz_surfaces[0]);

int set_surface_shares(const char *list)
{
	while (*list) {
		const char *eq = strchr(list, '=');
		if (!eq)
			return -1;
		unsigned int k = 0;
		while (k < fuzz_surface_count &&
		       (strlen(fuzz_surfaces[k].name) != (size_t)(eq - list) ||
			strncmp(fuzz_surfaces[k].name, list, (size_t)(eq - list))))
			k++;
		if (k == fuzz_surface_count)
			return -1;
		char *end;
		fuzz_surfaces[k].percent = (unsigned int)strtoul(eq + 1, &end, 10);
		list = *end == ',' ? end + 1 : end;
		if (*end && *end != ',')
			return -1;
	}
	return 0;
}

long run_surface(unsigned int k)
{
	unsigned int main_state = stream_branch();
	long r = fuzz_surfaces[k].run();
	stream_return(main_state);
	return r;
}
