/* The fixed-width types, as the architecture's header names them. */
#ifndef QUARN_UAPI_ASM_TYPES_H
#define QUARN_UAPI_ASM_TYPES_H

#include <linux/types.h>

#endif
