/* The kernel interface level Quarn's user-API definitions describe. */
#ifndef QUARN_UAPI_LINUX_VERSION_H
#define QUARN_UAPI_LINUX_VERSION_H

#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KERNEL_VERSION(4, 0, 0)

#endif
