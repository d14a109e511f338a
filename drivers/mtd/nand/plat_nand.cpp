// "gen_nand": the platform driver of NAND chips behind a plain data
// window, described by the board's platform_nand_data. It maps the window,
// builds the chip record from the board's hooks, identifies and sets up
// the chip with software Hamming ECC, and registers the flash with its
// partitions.
//
// Probe and remove run in the device core's probing context, one at a
// time for a device.
#include "device.h"
#include "errno.h"
#include "init.h"
#include "ioport.h"
#include "nand.h"
#include "pgtable.h"
#include "platform_device.h"

namespace quarn {

namespace {

struct gen_nand_instance {
	nand_chip_info chip;
	mtd_device mtd;
	iomem_ptr io_base;
};

void gen_nand_unmap(void *addr) { __iounmap(static_cast<volatile void *>(addr)); }

// The first memory resource, claimed and mapped for the device's life.
int gen_nand_map(platform_device *pdev, iomem_ptr *base)
{
	resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res)
		return -EINVAL;
	u32 size = res->end - res->start + 1;
	if (!__devm_request_region(&pdev->dev, &iomem_resource, res->start, size, pdev->name))
		return -EBUSY;
	void *addr = __ioremap(res->start, size, _CACHE_UNCACHED);
	if (!addr)
		return -ENOMEM;
	int err = devm_add_action(&pdev->dev, gen_nand_unmap, addr);
	if (err) {
		__iounmap(addr);
		return err;
	}
	*base = addr;
	return 0;
}

int gen_nand_probe(platform_device *pdev)
{
	auto *pdata = static_cast<platform_nand_data *>(dev_get_platdata(&pdev->dev));
	if (!pdata) {
		dev_err(&pdev->dev, "platform_nand_data is missing\n");
		return -EINVAL;
	}
	if (pdata->max_chips < 1) {
		dev_err(&pdev->dev, "invalid number of chips specified\n");
		return -EINVAL;
	}
	auto *data = static_cast<gen_nand_instance *>(devm_kzalloc(&pdev->dev, sizeof(gen_nand_instance), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	int err = gen_nand_map(pdev, &data->io_base);
	if (err)
		return err;

	nand_chip_info *chip = &data->chip;
	mtd_device *mtd = &data->mtd;
	chip->board_private = data;
	mtd->driver_private = chip;
	mtd->owner = nullptr;
	mtd->name = pdev->name;

	chip->io_read_addr = data->io_base;
	chip->io_write_addr = data->io_base;
	chip->op_cmd_ctrl = pdata->op_cmd_ctrl;
	chip->op_dev_ready = pdata->op_dev_ready;
	chip->op_select_chip = pdata->op_select_chip;
	chip->op_write_buf = pdata->op_write_buf;
	chip->op_read_buf = pdata->op_read_buf;
	chip->op_read_byte = pdata->op_read_byte;
	chip->command_delay_us = pdata->command_delay_us;
	chip->chip_options |= pdata->chip_options;
	chip->table_options |= pdata->table_options;
	chip->ecc.op_hw_mode = pdata->op_hw_ecc_mode;
	chip->ecc.layout = pdata->oob_layout;
	chip->ecc.mode = NAND_ECC_SOFTWARE;
	dev_set_drvdata(&pdev->dev, data);

	if (pdata->op_probe) {
		err = pdata->op_probe(pdev);
		if (err)
			goto out;
	}
	if (nand_scan_ident(mtd, pdata->max_chips, nullptr)) {
		err = -ENXIO;
		goto out;
	}
	if (pdata->op_chip_fixup) {
		err = pdata->op_chip_fixup(mtd);
		if (err)
			goto out;
	}
	if (nand_scan_tail(mtd)) {
		err = -ENXIO;
		goto out;
	}
	{
		static const char *const default_parsers[] = {"cmdlinepart", nullptr};
		err = mtd_device_parse_register(mtd, pdata->parser_names ? pdata->parser_names : default_parsers,
						nullptr, pdata->partitions, pdata->partition_count);
	}
	if (!err)
		return 0;
	nand_release(mtd);
out:
	if (pdata->op_remove)
		pdata->op_remove(pdev);
	return err;
}

int gen_nand_remove(platform_device *pdev)
{
	auto *data = static_cast<gen_nand_instance *>(dev_get_drvdata(&pdev->dev));
	auto *pdata = static_cast<platform_nand_data *>(dev_get_platdata(&pdev->dev));
	nand_release(&data->mtd);
	if (pdata->op_remove)
		pdata->op_remove(pdev);
	return 0;
}

platform_driver_desc gen_nand_driver = {
	.probe = gen_nand_probe,
	.remove = gen_nand_remove,
	.driver = {.name = "gen_nand"},
};

}  // namespace

int gen_nand_init() { return platform_driver_register(&gen_nand_driver); }
device_initcall(gen_nand_init);

}  // namespace quarn
