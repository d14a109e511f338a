/*
 * The block-device requests of Quarn in the o32 ioctl numbering: sizes
 * and block sizes, read-only and read-ahead settings, queue limits,
 * discard and zero-out, buffer flushing and partition-table re-reading
 * (BLKPG, the partition command, is in linux/blkpg.h).
 */
#ifndef QUARN_UAPI_LINUX_FS_H
#define QUARN_UAPI_LINUX_FS_H

#define BLKROSET 0x2000125d	/* set read-only (int *), CAP_SYS_ADMIN */
#define BLKROGET 0x2000125e	/* read-only (int *) */
#define BLKRRPART 0x2000125f	/* re-read the partition table, CAP_SYS_ADMIN */
#define BLKGETSIZE 0x20001260	/* size in 512-byte sectors (unsigned long *) */
#define BLKFLSBUF 0x20001261	/* write back and drop the cache, CAP_SYS_ADMIN */
#define BLKRASET 0x20001262	/* read-ahead in sectors (the value), CAP_SYS_ADMIN */
#define BLKRAGET 0x20001263	/* read-ahead in sectors (long *) */
#define BLKFRASET 0x20001264	/* the same for file systems */
#define BLKFRAGET 0x20001265
#define BLKSECTGET 0x20001267	/* sectors per request (unsigned short *) */
#define BLKSSZGET 0x20001268	/* logical block size (int *) */
#define BLKBSZGET 0x40041270	/* soft block size (int *) */
#define BLKBSZSET 0x80041271	/* set the soft block size (int *), CAP_SYS_ADMIN */
#define BLKGETSIZE64 0x40041272 /* size in bytes (unsigned long long *) */
#define BLKDISCARD 0x20001277	/* discard [start, start + length) in bytes (two u64), write access */
#define BLKIOMIN 0x20001278	/* minimum I/O size (unsigned int *) */
#define BLKIOOPT 0x20001279	/* optimal I/O size (unsigned int *) */
#define BLKALIGNOFF 0x2000127a	/* alignment offset (int *) */
#define BLKPBSZGET 0x2000127b	/* physical block size (unsigned int *) */
#define BLKDISCARDZEROES 0x2000127c /* discarded blocks read as zeros (unsigned int *) */
#define BLKSECDISCARD 0x2000127d /* secure discard of a range, as BLKDISCARD */
#define BLKROTATIONAL 0x2000127e /* the device seeks (unsigned short *) */
#define BLKZEROOUT 0x2000127f	/* zero a range, as BLKDISCARD */

#endif
