/*
 * System-call numbers of the o32 ABI that programs take from the kernel's
 * headers rather than the C library's: the I/O priority calls.
 */
#ifndef QUARN_UAPI_ASM_UNISTD_H
#define QUARN_UAPI_ASM_UNISTD_H

#define __NR_Linux 4000
#define __NR_ioprio_set (__NR_Linux + 314) /* (which, who, priority) */
#define __NR_ioprio_get (__NR_Linux + 315) /* (which, who) */

#endif
