// The /proc/crypto file: a sequence file over the registry's iterator.
#include "init.h"
#include "internal.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "vfs.h"

namespace quarn {

namespace {

const seq_iter_ops crypto_seq_ops = {
	.start = crypto_proc_start,
	.stop = crypto_proc_stop,
	.next = crypto_proc_next,
	.show = crypto_proc_show,
};

int crypto_proc_open(inode_cache *, filp *file) { return seq_open(file, &crypto_seq_ops); }

// seq_read drives the iterator in the order start, show, next, stop, and seq_release frees what
// seq_open set up, so the two belong together.
const file_ops proc_crypto_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = crypto_proc_open,
	.release = seq_release,
};

void crypto_proc_create() { proc_create("crypto", 0, nullptr, &proc_crypto_ops); }

int crypto_proc_init()
{
	crypto_proc_create();
	return 0;
}
// Runs at a later initcall level than the manager's subsys_initcall.
device_initcall(crypto_proc_init);

}  // namespace

}  // namespace quarn
