#ifndef QUARN_USER_SYS_REBOOT_H
#define QUARN_USER_SYS_REBOOT_H

/* The two words the reboot call checks before it acts on a command. */
#define RB_MAGIC1 0xfee1dead
#define RB_MAGIC2 0x28121969

/* Its commands. */
#define RB_AUTOBOOT 0x01234567
#define RB_HALT_SYSTEM 0xcdef0123
#define RB_POWER_OFF 0x4321fedc

#ifdef __cplusplus
extern "C" {
#endif

int reboot(int command);

#ifdef __cplusplus
}
#endif

#endif
