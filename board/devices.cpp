// The RB532's platform devices and their board data: the Ethernet port's
// name and MAC address ("kmac=").
#include "board.h"
#include "diagnostics.h"
#include "errno.h"
#include "init.h"
#include "korina.h"
#include "printk.h"

namespace quarn {

korina_device korina_board_data = {
	.name = "korina0",
	.mac = {0xDE, 0xCA, 0xFF, 0xC0, 0xFF, 0xEE},
	.dev = nullptr,
};

// A valid address is not consumed (0): the word also reaches the first
// program's environment.
__boot_text int rb532_kmac_option(char *str)
{
	pr_info("korina mac = %s\n", str);
	if (!mac_pton(str, korina_board_data.mac)) {
		pr_err("Invalid mac\n");
		return -EINVAL;
	}
	return 0;
}
boot_setup("kmac=", rb532_kmac_option);

}  // namespace quarn
