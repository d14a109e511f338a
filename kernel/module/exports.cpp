// The kernel's services that loadable modules may call.
#include "checksum.h"
#include "compiler_support.h"
#include "module.h"
#include "moduleparam.h"
#include "mtd.h"
#include "page_gen.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "tlbflush.h"
#include "uaccess.h"
#include "vmalloc.h"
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
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vzalloc);
EXPORT_SYMBOL(vfree);

// The compiler's 64-bit division, which module code calls like any other.
EXPORT_SYMBOL(__udivdi3);
EXPORT_SYMBOL(__umoddi3);
EXPORT_SYMBOL(__divdi3);
EXPORT_SYMBOL(__moddi3);

// What a flash chip driver and an MTD user call.
EXPORT_SYMBOL(mtd_device_parse_register);
EXPORT_SYMBOL(mtd_device_unregister);
EXPORT_SYMBOL(mtd_erase_callback);
EXPORT_SYMBOL(get_mtd_device);
EXPORT_SYMBOL(get_mtd_device_nm);
EXPORT_SYMBOL(put_mtd_device);
EXPORT_SYMBOL(register_mtd_user);
EXPORT_SYMBOL(unregister_mtd_user);
EXPORT_SYMBOL(mtd_read);
EXPORT_SYMBOL(mtd_write);
EXPORT_SYMBOL(mtd_read_oob);
EXPORT_SYMBOL(mtd_oob_write);
EXPORT_SYMBOL(mtd_erase);
EXPORT_SYMBOL(mtd_block_isbad);
EXPORT_SYMBOL(mtd_block_markbad);

}  // namespace quarn
