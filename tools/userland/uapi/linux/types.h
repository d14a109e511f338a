/* The fixed-width types of Quarn's user-API definitions. */
#ifndef QUARN_UAPI_LINUX_TYPES_H
#define QUARN_UAPI_LINUX_TYPES_H

typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef signed short __s16;
typedef unsigned int __u32;
typedef signed int __s32;
typedef unsigned long long __u64;
typedef signed long long __s64;
/* The byte-order names are plain aliases: the compiler accepts a host-order value in a __be32, so
   conversion is up to the code that fills it. */
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u16 __le16;
typedef __u32 __le32;
typedef __u16 __sum16;
typedef __u32 __wsum;
typedef unsigned short __kernel_sa_family_t;

#endif
