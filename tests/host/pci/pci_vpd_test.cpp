// The VPD tag and keyword search over images a driver has read, and the
// report of a lost interrupt.
#include "fake_pci_env.h"

#include "fakes.h"

namespace {

using namespace quarn;

// The expected results are byte offsets into image. The identifier takes bytes 0 to 5 (a 3-byte
// header plus 3 of data), the read-only section 6 to 14, the vendor tag 15 and 16, and the end tag
// sits at 17. A small tag keeps its length in the low three bits, so 0x71 is found under 0x70.
TEST(PciVpdSearch, Tags)
{
	// An identifier string (large 0x82, 3 bytes), a read-only section
	// (large 0x90, 6 bytes), a small vendor tag (0x70 | 1) and the end.
	const u8 image[] = {0x82, 0x03, 0x00, 'a', 'b', 'c', 0x90, 0x06, 0x00, 'P', 'N', 0x03, '1', '2',
			    '3', 0x71, 0x00, 0x78, 0xff};
	const unsigned int len = sizeof(image);
	struct Case {
		const char *what;
		// len is where the search range ends, counted from the start of the image and not from
		// off. With off 6 and len 8 just two bytes of the three-byte header at 6 are in range,
		// hence -ENOENT.
		unsigned int off, len;
		u8 tag;
		int expected;
	} cases[] = {
		{"the first large tag", 0, len, 0x82, 0},
		{"a later large tag", 0, len, PCI_VPD_LRDT_RO_DATA, 6},
		{"a small tag by its name", 0, len, 0x70, 15},
		{"the end tag itself", 0, len, PCI_VPD_STIN_END, 17},
		{"nothing after the end tag", 0, len, PCI_VPD_LRDT_RW_DATA, -ENOENT},
		{"a large header cut by the image end", 6, 8, PCI_VPD_LRDT_RO_DATA, -ENOENT},
		{"from an offset", 6, len, 0x82, -ENOENT},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.expected, pci_vpd_find_tag(image, c.off, c.len, c.tag)) << c.what;
}

TEST(PciVpdSearch, Keywords)
{
	// The PN field takes 3 header bytes and 2 of data, which puts SN at offset 5. SN claims 9 data
	// bytes where one is left, and a range of 4 ends before SN begins.
	const u8 fields[] = {'P', 'N', 0x02, 'x', 'y', 'S', 'N', 0x09, '1'};
	EXPECT_EQ(0, pci_vpd_find_info_keyword(fields, 0, sizeof(fields), "PN"));
	EXPECT_EQ(5, pci_vpd_find_info_keyword(fields, 0, sizeof(fields), "SN")) << "even when its length runs past";
	EXPECT_EQ(-ENOENT, pci_vpd_find_info_keyword(fields, 0, sizeof(fields), "EC"));
	EXPECT_EQ(-ENOENT, pci_vpd_find_info_keyword(fields, 0, 4, "SN")) << "outside the range";
}

TEST(PciLostInterrupt, ThreeLinesAboutTheBridge)
{
	fake_pci::reset_bus();
	fakes::clear_kernel_log();
	fake_pci::host host;
	// The bridge and the function behind it must be in place before host.scan() walks the bus. The
	// function then turns up as bus 1, device 0, which is the 0000:01:00.0 in the log lines.
	fake_pci::add_bridge("9");
	sim::PciHeaderFunction::Ids ids;
	ids.vendor = 0x1234;
	ids.device = 0x0001;
	ids.class_code = 0xff0000;
	fake_pci::add_function("9/0", ids);
	ASSERT_NE(nullptr, host.scan());
	EXPECT_EQ(0, pci_lost_interrupt(fake_pci::find(1, 0)));
	std::string log = fakes::kernel_log();
	EXPECT_NE(std::string::npos, log.find("pci 0000:01:00.0: Potentially misrouted IRQ (Bridge "));
	EXPECT_NE(std::string::npos, log.find(" 3388:0021)\n")) << log;
	EXPECT_NE(std::string::npos, log.find("pci 0000:01:00.0: unknown cause (not MSI or ACPI)\n")) << log;
	host.remove();
}

}  // namespace
