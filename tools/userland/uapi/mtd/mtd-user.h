/* What programs on the MTD character devices include (see mtd-abi.h). */
#ifndef QUARN_UAPI_MTD_MTD_USER_H
#define QUARN_UAPI_MTD_MTD_USER_H

#include <mtd/mtd-abi.h>

typedef struct mtd_info_user mtd_info_t;
typedef struct erase_info_user erase_info_t;
typedef struct region_info_user region_info_t;
typedef struct nand_oobinfo nand_oobinfo_t;
typedef struct nand_ecclayout_user nand_ecclayout_t;

#endif
