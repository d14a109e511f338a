/*
 * Relocatable link of a loadable module: one section per kind, so that the
 * loader lays out whole sections; each export table sorted by name.
 */
SECTIONS
{
	.text : { *(.text .text.*) }
	.init.text : { *(.init.text .init.text.*) }
	.rodata : { *(.rodata .rodata.* .rodata1) }
	.data : { *(.data .data.* .sdata .sdata.*) }
	.quarn.this_module : { KEEP(*(.quarn.this_module)) }
	__param : { KEEP(*(__param)) }
	__ksymtab : { KEEP(*(SORT_BY_NAME(__ksymtab+*))) }
	__ksymtab_gpl : { KEEP(*(SORT_BY_NAME(__ksymtab_gpl+*))) }
	__ksymtab_strings : { *(__ksymtab_strings) }
	.modinfo : { KEEP(*(.modinfo)) }
	.bss : { *(.bss .bss.* .sbss .sbss.*) }
	/DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note.GNU-stack) *(.eh_frame) }
}
