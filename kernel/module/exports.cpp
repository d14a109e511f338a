// The kernel's services that loadable modules may call.
#include "checksum.h"
#include "module.h"
#include "moduleparam.h"
#include "page_gen.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "tlbflush.h"
#include "uaccess.h"
#include "vsprintf.h"

namespace quarn {

EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(module_put);
EXPORT_SYMBOL_GPL(register_module_notifier);
EXPORT_SYMBOL_GPL(unregister_module_notifier);

// Memory and the processor layer.
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(clear_page);
EXPORT_SYMBOL(copy_page);
EXPORT_SYMBOL(copy_from_user);
EXPORT_SYMBOL(csum_partial);
EXPORT_SYMBOL(local_flush_tlb_all);

}  // namespace quarn
