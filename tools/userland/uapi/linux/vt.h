/*
 * Virtual terminals. The board has none: its console is the serial line,
 * which answers the query for a free virtual terminal with an error
 * (ENOTTY, a request no terminal driver here serves). Programs that ask
 * it (busybox init) then know they run on a serial console.
 */
#ifndef QUARN_UAPI_LINUX_VT_H
#define QUARN_UAPI_LINUX_VT_H

/* The virtual-terminal requests of the o32 ioctl numbering ('V' group). */
#define VT_OPENQRY 0x5600 /* the first free virtual terminal: int * */

#endif
