/* File types and the calls that make names. */
#ifndef QUARN_USER_SYS_STAT_H
#define QUARN_USER_SYS_STAT_H

/* The types are numbers, not single bits: S_IFBLK equals S_IFDIR | S_IFCHR, so compare mode &
   S_IFMT with the whole value. */
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000

#ifdef __cplusplus
extern "C" {
#endif

int mkdir(const char *path, unsigned int mode);
int mknod(const char *path, unsigned int mode, unsigned int dev);

#ifdef __cplusplus
}
#endif

#endif
