/* Static o32 test programs: one loadable image from 0x00400000. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
	. = 0x00400000 + SIZEOF_HEADERS;
	.text : { *(.text.start) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	. = ALIGN(4096);
	.data : { *(.data .data.*) *(.sdata .sdata.*) }
	.bss : { *(.sbss .sbss.*) *(.scommon) *(.bss .bss.*) *(COMMON) }
	_end = .;
	/DISCARD/ : {
		*(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note .note.*)
		*(.eh_frame .eh_frame_hdr) *(.MIPS.options) *(.mdebug.*) *(.gptab.*)
	}
}
