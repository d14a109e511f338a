// Integers, integer lists, sizes and argument vectors from option text.
#include "cmdline.h"

#include "ctype.h"
#include "kstrtox.h"
#include "slab.h"
#include "string.h"

namespace quarn {

int get_option(char **str, int *pint)
{
	char *cur = *str;

	if (!cur || !*cur)
		return 0;
	char *end;
	long value = simple_strtol(cur, &end, 0);
	if (end == cur)
		return 0;
	*pint = static_cast<int>(value);
	*str = end;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	char *cur = const_cast<char *>(str);
	int i = 1;

	while (i < nints) {
		int res = get_option(&cur, ints + i);
		if (res == 0)
			break;
		if (res == 3) {
			// A range a-b stores a .. b-1 here; the next pass parses b
			// itself, so it is stored once whatever follows it.
			int lo = ints[i];
			cur++;
			int hi = static_cast<int>(simple_strtol(cur, nullptr, 0));
			if (hi < lo)
				break;
			// Values that do not fit in the array are dropped; the
			// walk ends with the array full.
			for (int v = lo; v < hi && i < nints; v++)
				ints[i++] = v;
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned int shift = 0;

	switch (*endptr) {
	case 'E':
	case 'e':
		shift = 60;
		break;
	case 'P':
	case 'p':
		shift = 50;
		break;
	case 'T':
	case 't':
		shift = 40;
		break;
	case 'G':
	case 'g':
		shift = 30;
		break;
	case 'M':
	case 'm':
		shift = 20;
		break;
	case 'K':
	case 'k':
		shift = 10;
		break;
	default:
		break;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

namespace {

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;

	for (; *str; str++) {
		bool space = isspace(*str);
		if (was_space && !space)
			count++;
		was_space = space;
	}
	return count;
}

}  // namespace

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *argv_str = kstrndup(str, 0x7FFFFF, gfp);
	if (!argv_str)
		return nullptr;

	int argc = count_argc(argv_str);
	// Slot 0 holds the private copy so argv_free finds it; the caller
	// sees the vector from slot 1 on, ending with a null.
	char **block = static_cast<char **>(kmalloc(sizeof(*block) * (argc + 2), gfp));
	if (!block) {
		kfree(argv_str);
		return nullptr;
	}
	block[0] = argv_str;
	char **argv = block + 1;
	char **argv_ret = argv;

	bool was_space = true;
	for (char *p = argv_str; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = p;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}

void argv_free(char **argv)
{
	char **block = argv - 1;
	kfree(block[0]);
	kfree(block);
}

}  // namespace quarn
