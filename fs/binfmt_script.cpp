// The script loader: files that begin with "#!" name their interpreter
// and at most one argument on the first line (cut at 127 bytes). The
// argument list is rewritten so that the interpreter receives its name,
// the optional argument, the script's path and the caller's arguments
// after the first; then the search starts again on the interpreter.
#include "binfmts.h"

#include "err.h"
#include "errno.h"
#include "string.h"
#include "vfs.h"

namespace quarn {

binfmt_handler script_format = {LIST_HEAD_INIT(script_format.link), nullptr, script_load_program};

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int script_load_program(exec_params *bprm)
{
	char *buf = bprm->header_bytes;
	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	// A name through a descriptor that the exec closes: the interpreter
	// could not open it.
	if (bprm->load_flags & EXEC_LOAD_PATH_INACCESSIBLE)
		return -ENOENT;

	// The script file is given up; from here a -ENOEXEC ends the search.
	exec_file_release(bprm->exec_file);
	bprm->exec_file = nullptr;

	buf[BINPRM_BUF_SIZE - 1] = '\0';
	char *cp = strchr(buf, '\n');
	if (!cp)
		cp = buf + BINPRM_BUF_SIZE - 1;
	*cp = '\0';
	while (cp > buf) {
		cp--;
		if (blank(*cp))
			*cp = '\0';
		else
			break;
	}
	for (cp = buf + 2; blank(*cp); cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC;  // no interpreter name
	char *i_name = cp;
	const char *i_arg = nullptr;
	for (; *cp && !blank(*cp); cp++)
		;
	while (blank(*cp))
		*cp++ = '\0';
	if (*cp)
		i_arg = cp;

	char interp[BINPRM_BUF_SIZE];
	strlcpy(interp, i_name, sizeof(interp));

	int retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->loaded_name, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		retval = copy_strings_kernel(1, &i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	const char *interp_ptr = interp;
	retval = copy_strings_kernel(1, &interp_ptr, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(interp, bprm);
	if (retval < 0)
		return retval;

	filp *file = open_exec(interp);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	bprm->exec_file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

}  // namespace quarn
