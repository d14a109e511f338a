// The boot loader's hand-over. Its arguments become the command line, except
// the "HZ=" words, which give the CPU clock; a "board=" word names the
// variant. The DDR controller tells where the RAM lies.
#include "bootinfo.h"
#include "init.h"
#include "io.h"
#include "kstrtox.h"
#include "rb532.h"
#include "rc32434.h"
#include "sections.h"
#include "setup.h"
#include "string.h"

namespace quarn {

u32 idt_cpu_freq = 132000000;
unsigned long mips_machtype = MACH_MIKROTIK_RB532;
char arcs_command_text[COMMAND_LINE_SIZE];

// The DDR controller's registers; a host test points this at its own.
uintptr_t rb532_ddr_regs = RC32434_DDR;

const char *rb532_get_system_type()
{
	return mips_machtype == MACH_MIKROTIK_RB532A ? "Mikrotik RB532A" : "Mikrotik RB532";
}

namespace {

constexpr size_t CMDLINE_BYTES = COMMAND_LINE_SIZE;

// Appends to a command-line buffer and cuts the text at its last byte:
// the loader's words and the embedded text together may be longer.
struct cmdline_writer {
	char *buf;
	size_t len;

	void put(char c)
	{
		if (len < CMDLINE_BYTES - 1)
			buf[len++] = c;
	}
	void append(const char *text, size_t n)
	{
		while (n-- && *text)
			put(*text++);
	}
};

char prom_cmdline[COMMAND_LINE_SIZE] __boot_data;

}  // namespace

__boot_text void rb532_prom_setup_cmdline()
{
	// a0 is the argument count and a1 the vector; element 0 is a real
	// argument. A loader that passes no vector passes no words.
	int argc = static_cast<int>(fw_arg0);
	char **argv = reinterpret_cast<char **>(fw_arg1);
	if (!argv)
		argc = 0;

	cmdline_writer out{prom_cmdline, 0};
	for (int i = 0; i < argc; i++) {
		const char *arg = argv[i];
		if (!arg)
			continue;
		if (!strncmp(arg, "HZ=", 3)) {
			idt_cpu_freq = static_cast<u32>(simple_strtoul(arg + 3, nullptr, 10));
			continue;
		}
		if (i > 0)
			out.put(' ');
		if (!strncmp(arg, "board=", 6))
			mips_machtype = !strncmp(arg + 6, "500r5", 5) ? MACH_MIKROTIK_RB532A
								      : MACH_MIKROTIK_RB532;
		out.append(arg, CMDLINE_BYTES);
	}

	// Image tools fill the embedded area; its text need not be terminated
	// inside the buffer.
	out.put(' ');
	out.append(embedded_cmdline_text, EMBEDDED_CMDLINE_SIZE);

	if (arcs_command_text[0]) {
		out.put(' ');
		out.append(arcs_command_text, CMDLINE_BYTES);
	}
	prom_cmdline[out.len] = 0;
	strlcpy(arcs_command_text, prom_cmdline, CMDLINE_BYTES);
}

// The DDR controller decodes the RAM from its base for the size its mask
// leaves free. The first 0x400 bytes and the last 0x200 are not given to
// the kernel.
__boot_text static void rb532_add_ddr_region()
{
	iomem_ptr ddr = io_fixed(rb532_ddr_regs);
	u32 base = ioread32(io_reg(ddr, DDR_BASE));
	u32 mask = ioread32(io_reg(ddr, DDR_MASK));
	u32 span = ~mask + 1;

	// A controller that decodes nothing (or all 4 GiB) describes no RAM
	// that could hold the kernel; only a "mem=" option can then.
	if (span <= 0x600)
		return;
	boot_mem_add_region(base + 0x400, span - 0x600, BOOT_MEM_RAM);
}

__boot_text void rb532_prom_init()
{
	rb532_prom_setup_cmdline();
	rb532_add_ddr_region();
}

}  // namespace quarn
