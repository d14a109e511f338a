/* Bare test programs: loaded and entered at 0x80101000, where the boot
 * loader puts the kernel. The first word is the entry, and the image is
 * one load segment without ELF headers, so the lowest load address is the
 * entry. Code that runs in user mode sits in whole pages of its own so
 * that it can be mapped alone. */
ENTRY(_start)

PHDRS
{
	image PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = 0x80101000;
	.text : {
		KEEP(*(.text.start))
		*(.text.harness)
		*(.text .text.*)
		. = ALIGN(4096);
		user_code_base = .;
		KEEP(*(.user_text))
		. = ALIGN(4096);
		user_code_end = .;
	} :image
	.rodata : { *(.rodata .rodata.*) } :image
	.data : { *(.data .data.*) } :image
	.bss : { *(.bss .bss.*) *(COMMON) } :image
	image_end = .;
	/DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
