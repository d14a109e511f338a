/*
 * The MTD character devices' user interface (/dev/mtdN, major 90): the
 * device kinds and flags, the ioctl commands with their MIPS numbers, and
 * the records they take. Byte layouts are fixed: integers little-endian,
 * pointers 32-bit unless the record says otherwise.
 */
#ifndef QUARN_UAPI_MTD_MTD_ABI_H
#define QUARN_UAPI_MTD_MTD_ABI_H

#include <stdint.h>

/* Device kinds (mtd_info_user.type). */
#define MTD_ABSENT 0
#define MTD_RAM 1
#define MTD_ROM 2
#define MTD_NORFLASH 3
#define MTD_NANDFLASH 4
#define MTD_DATAFLASH 6
#define MTD_UBIVOLUME 7
#define MTD_MLCNANDFLASH 8

/* Capability flags (mtd_info_user.flags). */
#define MTD_WRITEABLE 0x400
#define MTD_BIT_WRITEABLE 0x800
#define MTD_NO_ERASE 0x1000
#define MTD_POWERUP_LOCK 0x2000

#define MTD_CAP_ROM 0
#define MTD_CAP_RAM (MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE)
#define MTD_CAP_NORFLASH (MTD_WRITEABLE | MTD_BIT_WRITEABLE)
#define MTD_CAP_NANDFLASH (MTD_WRITEABLE)

/* Transfer modes of the OOB requests (mtd_write_req.mode). */
#define MTD_OPS_PLACE_OOB 0
#define MTD_OPS_AUTO_OOB 1
#define MTD_OPS_RAW 2

/* File modes (MTDFILEMODE) and OTP selections (OTPSELECT). */
#define MTD_FILE_MODE_NORMAL 0
#define MTD_FILE_MODE_OTP_FACTORY 1
#define MTD_FILE_MODE_OTP_USER 2
#define MTD_FILE_MODE_RAW 3
#define MTD_OTP_OFF 0
#define MTD_OTP_FACTORY 1
#define MTD_OTP_USER 2

/* The legacy OOB selection's use-ECC word. */
#define MTD_NANDECC_OFF 0
#define MTD_NANDECC_PLACE 1
#define MTD_NANDECC_AUTOPLACE 2
#define MTD_NANDECC_PLACEONLY 3
#define MTD_NANDECC_AUTOPL_USR 4

struct mtd_info_user { /* 32 bytes */
	uint8_t type;
	uint32_t flags;
	uint32_t size; /* the low 32 bits */
	uint32_t erasesize;
	uint32_t writesize;
	uint32_t oobsize;
	uint64_t padding;
};

struct erase_info_user { /* 8 bytes */
	uint32_t start;
	uint32_t length;
};

struct erase_info_user64 { /* 16 bytes */
	uint64_t start;
	uint64_t length;
};

struct mtd_oob_buf { /* 12 bytes */
	uint32_t start;
	uint32_t length;
	unsigned char *ptr;
};

struct mtd_oob_buf64 { /* 24 bytes */
	uint64_t start;
	uint32_t pad;
	uint32_t length;
	uint64_t usr_ptr;
};

struct region_info_user { /* 16 bytes */
	uint32_t offset;
	uint32_t erasesize;
	uint32_t numblocks;
	uint32_t regionindex;
};

struct nand_oobinfo { /* 200 bytes */
	uint32_t useecc;
	uint32_t eccbytes;
	uint32_t oobfree[8][2];
	uint32_t eccpos[32];
};

struct nand_oobfree {
	uint32_t offset;
	uint32_t length;
};

struct nand_ecclayout_user { /* 328 bytes */
	uint32_t eccbytes;
	uint32_t eccpos[64];
	uint32_t oobavail;
	struct nand_oobfree oobfree[8];
};

struct mtd_ecc_stats { /* 16 bytes */
	uint32_t corrected;
	uint32_t failed;
	uint32_t badblocks;
	uint32_t bbtblocks;
};

struct otp_info { /* 12 bytes */
	uint32_t start;
	uint32_t length;
	uint32_t locked;
};

struct mtd_write_req { /* 48 bytes */
	uint64_t start;
	uint64_t len;
	uint64_t ooblen;
	uint64_t usr_data;
	uint64_t usr_oob;
	uint8_t mode;
	uint8_t padding[7];
};

#define MEMGETINFO 0x40204d01		/* struct mtd_info_user out */
#define MEMERASE 0x80084d02		/* struct erase_info_user in; needs a writable file */
#define MEMWRITEOOB 0xc00c4d03		/* struct mtd_oob_buf; the count comes back in length */
#define MEMREADOOB 0xc00c4d04		/* struct mtd_oob_buf; the count comes back in start */
#define MEMLOCK 0x80084d05		/* struct erase_info_user in */
#define MEMUNLOCK 0x80084d06		/* struct erase_info_user in */
#define MEMGETREGIONCOUNT 0x40044d07	/* int out */
#define MEMGETREGIONINFO 0xc0104d08	/* struct region_info_user in/out */
#define MEMGETOOBSEL 0x40c84d0a		/* struct nand_oobinfo out */
#define MEMGETBADBLOCK 0x80084d0b	/* int64_t offset in; the result is 1 bad, 0 good */
#define MEMSETBADBLOCK 0x80084d0c	/* int64_t offset in */
#define OTPSELECT 0x40044d0d		/* int mode in */
#define OTPGETREGIONCOUNT 0x80044d0e	/* int out */
#define OTPGETREGIONINFO 0x800c4d0f	/* struct otp_info array out */
#define OTPLOCK 0x400c4d10		/* struct otp_info in */
#define ECCGETLAYOUT 0x41484d11		/* struct nand_ecclayout_user out */
#define ECCGETSTATS 0x40104d12		/* struct mtd_ecc_stats out */
#define MTDFILEMODE 0x20004d13		/* the mode is the argument itself */
#define MEMERASE64 0x80104d14		/* struct erase_info_user64 in */
#define MEMWRITEOOB64 0xc0184d15	/* struct mtd_oob_buf64; the count comes back in length */
#define MEMREADOOB64 0xc0184d16		/* struct mtd_oob_buf64; the count comes back in length */
#define MEMISLOCKED 0x40084d17		/* struct erase_info_user in; the result is 1 locked, 0 not */
#define MEMWRITE 0xc0304d18		/* struct mtd_write_req in */

#endif
