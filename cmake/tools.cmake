# Host programs the build runs.
find_program(QUARN_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
find_program(QUARN_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(QUARN_READELF NAMES llvm-readelf llvm-readelf-14)
find_program(QUARN_NM NAMES llvm-nm llvm-nm-14)
find_program(QUARN_OBJDUMP NAMES llvm-objdump llvm-objdump-14)
find_program(QUARN_BASH NAMES bash REQUIRED)
