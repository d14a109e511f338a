// The terminal layer's view of open files: the few facts about an open
// terminal file the disciplines and the core ask for, and the list of a
// terminal's open files.
//
// Terminal files are opened through the file system's character-device
// nodes; until the open-file record exists no file reaches the terminal
// layer, and every terminal is used by the kernel itself (console
// output, self-tests) without a file.
#include "printk.h"
#include "tty_internal.h"

namespace quarn {

bool tty_file_nonblocking(const filp *) { return false; }
bool tty_file_is_console(const filp *) { return false; }
bool tty_file_readable(const filp *) { return true; }
bool tty_hung_up_p(filp *) { return false; }
void tty_poll_register(filp *, waitqueue_head *, poll_wait_table *) {}
void tty_file_link_add(tty *, filp *) {}
void tty_file_link_del(filp *) {}
void tty_file_set_nonblocking(filp *, bool) {}
int tty_file_set_console_redirect(filp *) { return 0; }

bool tty_file_hangup_all(tty *, int *counted)
{
	*counted = 0;
	return false;
}

int tty_check_open_count(tty *tty, const char *routine)
{
	int files = 0;
	list_link *pos;
	list_for_each(pos, &tty->open_files)
		files++;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->peer &&
	    tty->peer->count)
		files++;
	if (tty->count != files) {
		printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name,
		       tty->count, files, routine);
		return files;
	}
	return 0;
}

}  // namespace quarn
