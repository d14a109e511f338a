/*
 * Link map of the kernel image. The boot loader copies the image to
 * 0x80101000 (kernel segment 0) and starts it at its first instruction or
 * at the ELF entry.
 *
 * The boot-only region lies between the initialised data and the zero
 * area so that one page-aligned range can be released after boot; the zero
 * area is last so that the raw image ends with the initialised data.
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(boot_entry)

PAGE_SIZE = 4096;

/* One segment from the link address on and no ELF headers in it: the loader
 * starts at the lowest address it loads, which must be the image's own. */
PHDRS
{
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0x80101000;

	.head : {
		KEEP(*(.head.text))
	} :image
	ASSERT(image_base == 0x80101000, "the image must start at 0x80101000")
	ASSERT(image_start == 0x80101400, "image_start must follow the vector room")
	ASSERT(embedded_cmdline_area == 0x80101408, "CMDLINE: must sit at image offset 0x408")

	.text : {
		text_start = .;
		*(.text.hot .text.hot.*)
		*(.text .text.*)
		*(.fixup)
		text_end = .;
	}

	. = ALIGN(16);
	.rodata : {
		rodata_start = .;
		*(.rodata .rodata.*)
		. = ALIGN(4);
		ex_table_start = .;
		KEEP(*(.ex_table))
		ex_table_end = .;
		dbe_table_start = .;
		KEEP(*(.dbe_table))
		dbe_table_end = .;
		. = ALIGN(4);
		param_table_start = .;
		KEEP(*(.param_table))
		param_table_end = .;
		/* The exported symbols, each table sorted by name. */
		. = ALIGN(4);
		ksymtab_start = .;
		KEEP(*(SORT_BY_NAME(__ksymtab+*)))
		ksymtab_end = .;
		ksymtab_gpl_start = .;
		KEEP(*(SORT_BY_NAME(__ksymtab_gpl+*)))
		ksymtab_gpl_end = .;
		ksymtab_gpl_future_start = .;
		KEEP(*(SORT_BY_NAME(__ksymtab_gpl_future+*)))
		ksymtab_gpl_future_end = .;
		*(__ksymtab_strings)
		/* The image's notes (its build id), read through /sys/kernel/notes. */
		. = ALIGN(4);
		notes_start = .;
		KEEP(*(.note.gnu.build-id))
		notes_end = .;
		rodata_end = .;
	}

	. = ALIGN(16);
	.data : {
		data_start = .;
		/* Task stack blocks are found by masking sp: 8 KiB aligned. */
		. = ALIGN(8192);
		KEEP(*(.data.init_task))
		*(.data .data.*)
		*(.sdata .sdata.*)
		. = ALIGN(4);
		data_end = .;
	}

	. = ALIGN(PAGE_SIZE);
	boot_only_start = .;
	.boot.text : {
		boot_text_start = .;
		*(.boot.text .boot.text.*)
		boot_text_end = .;
	}
	. = ALIGN(16);
	.boot.data : {
		boot_data_start = .;
		*(.boot.rodata .boot.rodata.*)
		*(.boot.data .boot.data.*)
		. = ALIGN(4);
		boot_setup_table = .;
		KEEP(*(.boot.setup))
		boot_setup_end = .;
		. = ALIGN(4);
		initcall_start = .;
		KEEP(*(.initcallearly.init))
		initcall0_start = .;
		KEEP(*(.initcall0.init))
		initcall1_start = .;
		KEEP(*(.initcall1.init))
		initcall2_start = .;
		KEEP(*(.initcall2.init))
		initcall3_start = .;
		KEEP(*(.initcall3.init))
		initcall4_start = .;
		KEEP(*(.initcall4.init))
		initcall5_start = .;
		KEEP(*(.initcall5.init))
		KEEP(*(.initcall5s.init))
		initcall6_start = .;
		KEEP(*(.initcall6.init))
		initcall7_start = .;
		KEEP(*(.initcall7.init))
		initcall_levels_end = .;
		console_initcall_start = .;
		KEEP(*(.initcall_con.init))
		initcall_end = .;
		/* The level bounds and names, read only by the start routine. */
		. = ALIGN(4);
		KEEP(*(.boot.initcall_levels))
		. = ALIGN(4);
		initramfs_start = .;
		KEEP(*(.boot.ramfs))
		initramfs_end = .;
		boot_data_end = .;
		. = ALIGN(PAGE_SIZE);
	}
	boot_only_end = .;

	/* Cleared word by word by the kernel entry: word-aligned both ends. */
	.bss (NOLOAD) : {
		zero_area_start = .;
		*(.sbss .sbss.*)
		*(.scommon)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4);
		zero_area_end = .;
	}
	/* The last word the entry clears (the area is never empty). */
	zero_area_last = zero_area_end - 4;
	image_end = .;
	ASSERT(zero_area_start % 4 == 0 && zero_area_end % 4 == 0, "zero area must be word-aligned")

	/DISCARD/ : {
		*(.MIPS.abiflags)
		*(.reginfo)
		*(.pdr)
		*(.comment)
		*(.note .note.*)
		*(.eh_frame .eh_frame_hdr)
		*(.MIPS.options)
		*(.mdebug.*)
		*(.gptab.*)
	}
}
