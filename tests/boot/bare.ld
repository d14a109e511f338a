/* Bare programs that stand in for a kernel in the harness's own tests. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(start)
PHDRS { image PT_LOAD FLAGS(7); }
SECTIONS
{
	. = 0x80101000;
	.text : { *(.text .text.*) *(.rodata .rodata.*) } :image
	.data : { *(.data .data.*) *(.sdata .sdata.*) *(.user_elf) }
	.bss : {
		. = ALIGN(4);
		__bss_start = .;
		*(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
		. = ALIGN(4);
		__bss_end = .;
	}
	/DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*) *(.mdebug.*) }
}
