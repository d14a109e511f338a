// Terminals: the terminal settings, terminal drivers and their 30
// operations, the terminal record of an open line, line disciplines, the
// flip buffers and ports that carry a line's input, and the operations the
// rest of the system calls on them.
//
// Lock order: tty_mutex, the terminal lock (tty_lock), ldisc_sem,
// atomic_write_lock, termios_rwsem, throttle_mutex; winsize_mutex alone.
#pragma once

#include "atomic.h"
#include "atomic_rmw.h"
#include "list.h"
#include "llist.h"
#include "mutex.h"
#include "semaphore.h"
#include "types.h"
#include "uaccess.h"
#include "wait.h"
#include "workqueue.h"

namespace quarn {

struct sysfs_attr_group;

struct device;
struct device_class;
struct filp;
struct inode_cache;
struct module;
struct pid;
struct poll_wait_table;
struct fasync_struct;
struct task_struct;
struct cdev;

// ---- Settings ---------------------------------------------------------------

constexpr int NCCS = 23;

// A line's settings: flag words, discipline number, control characters and
// the two speeds in bits per second.
struct tty_termios {
	u32 c_iflag;
	u32 c_oflag;
	u32 c_cflag;
	u32 c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
	u32 c_ispeed;
	u32 c_ospeed;
};

struct tty_winsize {
	u16 ws_row;
	u16 ws_col;
	u16 ws_xpixel;
	u16 ws_ypixel;
};

// c_iflag.
constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10,
	      ISTRIP = 0x20, INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200,
	      IXON = 0x400, IXANY = 0x800, IXOFF = 0x1000, IUTF8 = 0x4000;
// c_oflag.
constexpr u32 OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10,
	      ONLRET = 0x20, TABDLY = 0x1800, XTABS = 0x1800;
// c_cflag.
constexpr u32 CBAUD = 0x100f, CBAUDEX = 0x1000, BOTHER = 0x1000, CSIZE = 0x30, CS5 = 0x00,
	      CS6 = 0x10, CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100,
	      PARODD = 0x200, HUPCL = 0x400, CLOCAL = 0x800, CIBAUD = 0x100f0000,
	      IBSHIFT = 16, CMSPAR = 0x40000000, CRTSCTS = 0x80000000;
constexpr u32 B0 = 0x0, B1200 = 0x9, B9600 = 0xd, B38400 = 0xf, B115200 = 0x1002;
// c_lflag.
constexpr u32 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20,
	      ECHONL = 0x40, NOFLSH = 0x80, IEXTEN = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400,
	      ECHOKE = 0x800, TOSTOP = 0x8000, EXTPROC = 0x10000;
// c_cc indices.
constexpr int VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VMIN = 4, VTIME = 5, VEOL2 = 6,
	      VSWTC = 7, VSTART = 8, VSTOP = 9, VSUSP = 10, VREPRINT = 12, VDISCARD = 13,
	      VWERASE = 14, VLNEXT = 15, VEOF = 16, VEOL = 17;

// The default settings drivers copy into initial_termios.
extern const tty_termios tty_std_termios;

// Discipline numbers.
constexpr int N_TTY = 0;
constexpr int N_PPS = 18;
constexpr int NR_LDISCS = 30;

// ---- Drivers ------------------------------------------------------------------

struct tty;
struct tty_driver;
struct tty_port;
struct uart_interrupt_counters;

// A driver's operations. Every slot may be empty; the caller's default is
// noted where one applies.
struct tty_driver_ops_table {
	tty *(*lookup)(tty_driver *driver, inode_cache *inode, int index);  // default: table[index]
	int (*install)(tty_driver *driver, tty *tty);  // default: tty_standard_install
	void (*remove)(tty_driver *driver, tty *tty);  // default: clear table[index]
	int (*open)(tty *tty, filp *file);  // empty: opens fail with -ENODEV
	void (*close)(tty *tty, filp *file);
	void (*shutdown)(tty *tty);
	void (*cleanup)(tty *tty);
	int (*write)(tty *tty, const u8 *buf, int count);  // empty: writes fail with -EIO
	int (*put_char)(tty *tty, u8 ch);  // empty: a one-byte write
	void (*flush_chars)(tty *tty);
	int (*write_room)(tty *tty);  // empty: 2048
	int (*chars_in_buffer)(tty *tty);  // empty: 0
	int (*ioctl)(tty *tty, unsigned int cmd, unsigned long arg);  // -ENOIOCTLCMD: not handled
	long (*compat_ioctl)(tty *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(tty *tty, tty_termios *old);
	void (*throttle)(tty *tty);
	void (*unthrottle)(tty *tty);
	void (*stop)(tty *tty);
	void (*start)(tty *tty);
	void (*hangup)(tty *tty);
	int (*break_control)(tty *tty, int state);  // empty: nothing is sent
	void (*flush_buffer)(tty *tty);
	void (*set_line_discipline)(tty *tty);
	void (*wait_until_sent)(tty *tty, int timeout);
	void (*send_xchar)(tty *tty, u8 ch);
	int (*modem_lines_get)(tty *tty);
	int (*modem_lines_set)(tty *tty, unsigned int set, unsigned int clear);
	int (*resize)(tty *tty, tty_winsize *ws);  // empty: tty_do_resize
	int (*set_termiox)(tty *tty, void *tnew);
	int (*get_interrupt_counters)(tty *tty, uart_interrupt_counters *icount);
	const void *proc_fops;
};

// Driver flags.
constexpr unsigned long TTYDRV_INSTALLED = 0x01;
constexpr unsigned long TTYDRV_RESET_TERMIOS = 0x02;
constexpr unsigned long TTYDRV_REAL_RAW = 0x04;
constexpr unsigned long TTYDRV_DYNAMIC_DEV = 0x08;
constexpr unsigned long TTYDRV_DEVPTS_MEM = 0x10;
constexpr unsigned long TTYDRV_HARDWARE_BREAK = 0x20;
constexpr unsigned long TTYDRV_DYNAMIC_ALLOC = 0x40;
constexpr unsigned long TTYDRV_UNNUMBERED_NODE = 0x80;

constexpr int TTY_DRIVER_MAGIC = 0x5402;
constexpr int TTY_MAGIC = 0x5401;
constexpr u32 TTY_MAGIC_FREED = 0xDEADDEAD;

// Driver types and subtypes.
constexpr u16 TTY_DRIVER_TYPE_SERIAL = 3;
constexpr u16 TTY_DRIVER_TYPE_PTY = 4;
constexpr u16 SERIAL_TYPE_NORMAL = 1;
constexpr u16 PTY_TYPE_MASTER = 1;
constexpr u16 PTY_TYPE_SLAVE = 2;

struct tty_driver {
	int magic;
	atomic_t ref_count;
	cdev *char_devices;  // one per line, or one for all with TTYDRV_DYNAMIC_ALLOC
	module *owner_module;
	const char *driver_name;
	const char *device_name;
	int number_base;
	int major;
	int first_minor;
	unsigned int line_count;
	u16 type;
	u16 subtype;
	tty_termios initial_termios;
	unsigned long flags;
	void *proc_node;
	tty_driver *other;
	tty **table;
	tty_port **port_table;
	tty_termios **saved_termios;
	void *driver_context;
	const tty_driver_ops_table *ops;
	list_link driver_list_link;
};

// ---- Line disciplines -------------------------------------------------------------

// The reader/writer semaphore that guards a terminal's discipline; the low
// 16 bits of count are the active holders, every waiter adds -65536.
struct tty_ldisc_semaphore {
	int count;
	int waiting_readers;
	list_link read_wait;
	list_link write_wait;
};

struct tty_ldisc_ops_table {
	int magic;
	const char *name;
	int number;
	int flags;
	int (*open)(tty *tty);
	void (*close)(tty *tty);
	void (*flush_buffer)(tty *tty);
	int (*chars_in_buffer)(tty *tty);
	long (*read)(tty *tty, filp *file, user_ptr<u8> buf, size_t count);
	long (*write)(tty *tty, filp *file, const u8 *buf, size_t count);
	int (*ioctl)(tty *tty, filp *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(tty *tty, filp *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(tty *tty, tty_termios *old);
	unsigned int (*poll)(tty *tty, filp *file, poll_wait_table *table);
	int (*hangup)(tty *tty);
	void (*receive_chars)(tty *tty, const u8 *cp, const u8 *fp, int count);
	void (*write_wakeup)(tty *tty);
	void (*carrier_change)(tty *tty, unsigned int carrier);
	void (*fasync)(tty *tty, int on);
	int (*receive_chars_counted)(tty *tty, const u8 *cp, const u8 *fp, int count);
	module *owner;
	int refcount;
};

constexpr int TTY_LDISC_MAGIC = 0x5403;

struct tty_ldisc {
	tty_ldisc_ops_table *ops;
	tty *tty;
};

// ---- Flip buffers ----------------------------------------------------------------

// Flag bytes received beside each byte.
constexpr u8 TTYFLAG_NORMAL = 0;
constexpr u8 TTYFLAG_BREAK = 1;
constexpr u8 TTYFLAG_FRAME = 2;
constexpr u8 TTYFLAG_PARITY = 3;
constexpr u8 TTYFLAG_OVERRUN = 4;

constexpr unsigned long FLIPBUF_NO_FLAGS = 0x1;

// One buffer of a port's chain: size character bytes, then size flag bytes
// (or more characters when no flags are kept).
struct tty_flip_buffer {
	union {
		tty_flip_buffer *next;
		llist_entry free_link;
	};
	int used;
	int size;
	int committed;
	int consumed;
	unsigned long flags;
	// The data follows the header in the same allocation.
	u8 *chars(int offset) { return reinterpret_cast<u8 *>(this + 1) + offset; }
	u8 *flag_bytes(int offset) { return reinterpret_cast<u8 *>(this + 1) + size + offset; }
};

struct tty_flip_head {
	tty_flip_buffer *first;
	work_struct deliver_work;
	mutex lock;
	atomic_t exclusive_holders;
	tty_flip_buffer sentinel;
	llist_anchor recycled;
	atomic_t bytes_in_use;
	int byte_limit;
	tty_flip_buffer *last;
};

// ---- Ports ---------------------------------------------------------------------

struct tty_port_ops_table {
	int (*carrier_detect)(tty_port *port);
	void (*dtr_rts_control)(tty_port *port, int on);
	void (*hardware_shutdown)(tty_port *port);
	int (*hardware_activate)(tty_port *port, tty *tty);
	void (*port_destroy)(tty_port *port);
};

// Port state bits (bit numbers of port_flags).
constexpr int PORTF_CLOSING = 27;
constexpr int PORTF_ACTIVE = 29;
constexpr int PORTF_SUSPENDED = 30;
constexpr int PORTF_INITIALIZED = 31;

struct tty_port {
	tty_flip_head buf;
	tty *terminal;        // counted
	tty *input_terminal;  // not counted
	const tty_port_ops_table *ops;
	int blocked_opens;
	int open_count;
	waitqueue_head open_wait;
	waitqueue_head close_wait;
	waitqueue_head delta_msr_wait;
	unsigned long port_flags;
	unsigned int low_latency_mode : 1;
	mutex mutex;
	struct mutex buf_mutex;
	u8 *transmit_page;
	unsigned int close_delay;   // ticks
	unsigned int closing_wait;  // ticks; 65535: do not wait
	int drain_time;
	atomic_t ref_count;
};

constexpr unsigned int TTY_PORT_CLOSING_WAIT_NONE = 65535;

// ---- Terminals -------------------------------------------------------------------

// Terminal flags (bit numbers of tty::flags).
constexpr int TTYF_THROTTLED = 0;
constexpr int TTYF_IO_ERROR = 1;
constexpr int TTYF_OTHER_CLOSED = 2;
constexpr int TTYF_EXCLUSIVE = 3;
constexpr int TTYF_DO_WRITE_WAKEUP = 5;
constexpr int TTYF_OTHER_DONE = 6;
constexpr int TTYF_LDISC_OPEN = 11;
constexpr int TTYF_PTY_LOCK = 16;
constexpr int TTYF_NO_WRITE_SPLIT = 17;
constexpr int TTYF_HUNG_UP = 18;
constexpr int TTYF_LDISC_HALTED = 22;

// Pending throttle requests (tty::flow_change_request).
constexpr int TTY_FLOW_NONE = 0;
constexpr int TTY_FLOW_THROTTLE = 1;
constexpr int TTY_FLOW_UNTHROTTLE = 2;

// Packet status bits, read by a pty master in packet mode.
constexpr u8 TIOCPKT_FLUSHREAD = 0x01;
constexpr u8 TIOCPKT_FLUSHWRITE = 0x02;
constexpr u8 TIOCPKT_STOP = 0x04;
constexpr u8 TIOCPKT_START = 0x08;
constexpr u8 TIOCPKT_NOSTOP = 0x10;
constexpr u8 TIOCPKT_DOSTOP = 0x20;
constexpr u8 TIOCPKT_IOCTL = 0x40;

struct tty {
	int magic;
	atomic_t ref_count;
	device *class_device;
	tty_driver *driver;
	const tty_driver_ops_table *ops;
	int index;
	tty_ldisc_semaphore ldisc_sem;
	tty_ldisc *ldisc;
	mutex atomic_write_lock;
	mutex legacy_mutex;
	mutex throttle_mutex;
	rwsem termios_rwsem;
	mutex winsize_mutex;
	// control_lock and flow_lock disable interrupts and take no storage.
	tty_termios termios;
	tty_termios termios_locked;
	void *termiox;
	char name[64];
	pid *pgrp;     // counted
	pid *session;  // counted
	unsigned long flags;
	int count;
	tty_winsize window_size;
	unsigned int output_stopped : 1;
	unsigned int tcflow_stopped : 1;
	int hardware_stopped;
	u8 packet_status;
	unsigned int packet_mode : 1;
	unsigned int receive_space;
	int flow_change_request;
	tty *peer;
	fasync_struct *async_list;
	int alternate_speed;
	waitqueue_head write_wait;
	waitqueue_head read_wait;
	work_struct hangup_job;
	void *ldisc_data;
	void *driver_private;
	list_link open_files;
	int is_closing;
	u8 *write_chunk_buffer;
	int write_chunk_size;
	work_struct sak_job;
	tty_port *port;
};

// The private data of every open terminal file.
struct tty_file_link {
	tty *tty;
	filp *file;
	list_link list;
};

inline bool tty_flag(const tty *t, int bit) { return (t->flags >> bit) & 1; }
inline void tty_flag_set(tty *t, int bit) { rmw_fetch_or(&t->flags, 1ul << bit, __ATOMIC_RELAXED); }
inline void tty_flag_clear(tty *t, int bit) { rmw_fetch_and(&t->flags, ~(1ul << bit), __ATOMIC_RELAXED); }
inline bool tty_flag_test_and_clear(tty *t, int bit)
{
	return (rmw_fetch_and(&t->flags, ~(1ul << bit), __ATOMIC_RELAXED) >> bit) & 1;
}
inline bool tty_flag_test_and_set(tty *t, int bit)
{
	return (rmw_fetch_or(&t->flags, 1ul << bit, __ATOMIC_RELAXED) >> bit) & 1;
}

// Settings tests.
inline bool I_FLAG(const tty *t, u32 f) { return t->termios.c_iflag & f; }
inline bool O_FLAG(const tty *t, u32 f) { return t->termios.c_oflag & f; }
inline bool C_FLAG(const tty *t, u32 f) { return t->termios.c_cflag & f; }
inline bool L_FLAG(const tty *t, u32 f) { return t->termios.c_lflag & f; }
inline u32 C_BAUD(const tty *t) { return t->termios.c_cflag & CBAUD; }

// ---- Terminal core ------------------------------------------------------------------

extern mutex tty_mutex;
extern list_link tty_driver_list;
extern device_class *tty_class;

tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags);
inline void tty_set_operations(tty_driver *driver, const tty_driver_ops_table *ops) { driver->ops = ops; }
int tty_register_driver(tty_driver *driver);
int tty_unregister_driver(tty_driver *driver);
void tty_driver_kref_put(tty_driver *driver);
inline void put_tty_driver(tty_driver *driver) { tty_driver_kref_put(driver); }
inline tty_driver *tty_driver_kref_get(tty_driver *driver)
{
	atomic_inc(&driver->ref_count);
	return driver;
}
device *tty_register_device(tty_driver *driver, unsigned int index, device *parent);
device *tty_register_device_attr(tty_driver *driver, unsigned int index, device *parent,
				 void *drvdata, const void *const *attr_groups);
void tty_unregister_device(tty_driver *driver, unsigned int index);
// The node name of a line ("ttyS0", pseudo-terminal "ttyp0" forms); at
// least 64 bytes.
void tty_line_name(tty_driver *driver, int index, char *out);

int tty_standard_install(tty_driver *driver, tty *tty);
int tty_init_termios(tty *tty);
void tty_free_termios(tty *tty);
int tty_put_char(tty *tty, u8 ch);
void tty_wakeup(tty *tty);
inline u32 tty_devnum(const tty *t)
{
	return (static_cast<u32>(t->driver->major) << 20 | static_cast<u32>(t->driver->first_minor)) +
	       static_cast<u32>(t->index);
}
const char *tty_name(const tty *tty, char *buf);
void tty_kref_put(tty *tty);
inline tty *tty_kref_get(tty *t)
{
	if (t)
		atomic_inc(&t->ref_count);
	return t;
}
void tty_lock(tty *tty);
void tty_unlock(tty *tty);
int tty_lock_interruptible(tty *tty);
void tty_lock_peer(tty *tty, struct tty *peer);
void tty_unlock_peer(tty *tty, struct tty *peer);
void tty_lock_subclass_hook(tty *tty);
tty *get_current_tty();
pid *tty_get_pgrp(tty *tty);

// Under tty_mutex: a new terminal, locked; or an error pointer.
tty *tty_init_dev(tty_driver *driver, int index);
void tty_release_final(tty *tty, int index);
tty *tty_alloc(tty_driver *driver, int index);
// The terminal of device number `device`: its driver with a reference and
// the line; null when no driver has the number. Under tty_mutex.
tty_driver *tty_find_driver_by_number(u32 device, int *index);

// Early console set-up (start routine).
void tty_console_early_init();
// Called by the console registry after every change.
void tty_console_notify_active_changed();
// The text of /sys/class/tty/console/active into buf (a page).
int tty_console_active_text(char *buf);
// The fixed nodes 5:0 and 5:1 (memory devices' boot routine).
int tty_devices_init();

// ---- Pseudo-terminals --------------------------------------------------------------------

// The Unix98 master (128) and slave (136) drivers.
extern tty_driver *pty_master_driver;
extern tty_driver *pty_slave_driver;
// The open of /dev/ptmx: a new locked pair with its slave node in devpts.
int ptmx_file_open(inode_cache *inode, filp *file);

// ---- File operations (terminal files) -----------------------------------------------

struct file_ops;
extern const file_ops tty_fops;
extern const file_ops tty_console_fops;
extern const file_ops tty_hung_up_fops;
void tty_default_file_ops(file_ops *ops);
int tty_open(inode_cache *inode, filp *file);
ssize_t tty_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos);
ssize_t tty_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos);
ssize_t tty_console_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos);
unsigned int tty_poll(filp *file, poll_wait_table *table);
int tty_fasync(int fd, filp *file, int on);
int tty_release(inode_cache *inode, filp *file);
long tty_ioctl(filp *file, unsigned int cmd, unsigned long arg);
bool tty_hung_up_p(filp *file);
int tty_check_record(tty *tty, inode_cache *inode, const char *routine);
int tty_check_open_count(tty *tty, const char *routine);
// The terminal of an open terminal file.
tty *file_tty(filp *file);

// What the terminal layer needs to know of an open file.
bool tty_file_nonblocking(const filp *file);
bool tty_file_is_console(const filp *file);
bool tty_file_readable(const filp *file);

// ---- Line disciplines ------------------------------------------------------------------

int tty_register_ldisc(int number, tty_ldisc_ops_table *ops);
int tty_unregister_ldisc(int number);
tty_ldisc *tty_ldisc_ref_wait(tty *tty);
tty_ldisc *tty_ldisc_ref(tty *tty);
void tty_ldisc_deref(tty_ldisc *ld);
void tty_ldisc_flush(tty *tty);
void tty_ldisc_attach_default(tty *tty);
void tty_ldisc_detach(tty *tty);
int tty_ldisc_open_pair(tty *tty, struct tty *peer);
void tty_ldisc_release_pair(tty *tty, struct tty *peer);
int tty_ldisc_switch(tty *tty, int number);
// keep_output: a file that outlives the hangup (/dev/console) still writes
// to the line, and what it wrote is not thrown away.
void tty_ldisc_hangup_reset(tty *tty, bool keep_output);
void tty_ldisc_register_default();

void tty_ldsem_init(tty_ldisc_semaphore *sem);
// The locks with a time limit in ticks (0x7fffffff: none): 1 when held.
int tty_ldsem_read_lock(tty_ldisc_semaphore *sem, long timeout);
int tty_ldsem_read_trylock(tty_ldisc_semaphore *sem);
void tty_ldsem_read_unlock(tty_ldisc_semaphore *sem);
int tty_ldsem_write_lock(tty_ldisc_semaphore *sem, long timeout);
void tty_ldsem_write_unlock(tty_ldisc_semaphore *sem);

// ---- N_TTY -------------------------------------------------------------------------

extern tty_ldisc_ops_table n_tty_ops;
void n_tty_inherit_ops(tty_ldisc_ops_table *ops);
int n_tty_ioctl_helper(tty *tty, filp *file, unsigned int cmd, unsigned long arg);
void n_tty_kick_worker(tty *tty);
void stop_tty(tty *tty);
void start_tty(tty *tty);
int tty_send_flow_char(tty *tty, u8 ch);

// ---- Settings and mode ioctls --------------------------------------------------------

u32 tty_termios_baud_rate(tty_termios *termios);
u32 tty_termios_input_baud_rate(tty_termios *termios);
void tty_termios_encode_baud_rate(tty_termios *termios, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty *tty, u32 ibaud, u32 obaud);
void tty_termios_copy_hw(tty_termios *n, const tty_termios *o);
bool tty_termios_hw_change(const tty_termios *a, const tty_termios *b);
int tty_set_termios(tty *tty, tty_termios *n);
int tty_mode_ioctl(tty *tty, filp *file, unsigned int cmd, unsigned long arg);
void tty_throttle(tty *tty);
void tty_unthrottle(tty *tty);
int tty_throttle_checked(tty *tty);
int tty_unthrottle_checked(tty *tty);
int tty_chars_in_buffer(tty *tty);
int tty_write_room(tty *tty);
void tty_driver_flush_buffer(tty *tty);
void tty_wait_until_sent(tty *tty, long timeout);
int tty_perform_flush(tty *tty, unsigned long selector);
int tty_flush_by_request(tty *tty, unsigned long selector);

// ---- Sessions, job control, hangup ----------------------------------------------------

int tty_check_change(tty *tty);
void tty_hangup(tty *tty);
void tty_vhangup(tty *tty);
void tty_hangup_now(tty *tty, int signal_session);
void tty_hangup_current_terminal();
void tty_disassociate_session_terminal(int on_exit);
void tty_detach_from_task(task_struct *task);
void do_SAK(tty *tty);
void tty_set_controlling(tty *tty);
void tty_session_detach_all(tty *tty, pid *session);
int tty_do_resize(tty *tty, tty_winsize *ws);
void tty_hangup_work(work_struct *work);
void tty_sak_work(work_struct *work);
// The redirect target of /dev/console output, or null.
extern filp *tty_console_redirect;

// ---- Flip buffers ------------------------------------------------------------------------

// Producer side: any context, never sleeps; one producer per port.
int tty_buffer_request_room(tty_port *port, size_t count);
int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t count);
int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t count);
inline int tty_insert_flip_string(tty_port *port, const u8 *chars, size_t count)
{
	return tty_insert_flip_string_fixed_flag(port, chars, TTYFLAG_NORMAL, count);
}
int tty_prepare_flip_string(tty_port *port, u8 **chars, size_t count);
int tty_flip_add_char(tty_port *port, u8 ch, u8 flag);
void tty_flip_buffer_push(tty_port *port);
inline void tty_schedule_flip(tty_port *port) { tty_flip_buffer_push(port); }
// Consumer and control side.
void tty_flip_setup(tty_port *port);
int tty_buffer_set_limit(tty_port *port, int limit);
int tty_buffer_space_avail(tty_port *port);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
void tty_flip_discard(tty *tty, tty_ldisc *ld);
void tty_buffer_release_all(tty_port *port);
void tty_flip_lock_class_hook(tty_port *port);
void tty_flip_note_peer_done(tty *tty);
void tty_flip_deliver_work(work_struct *work);
void tty_buffer_cancel_work(tty_port *port);

// ---- Ports ---------------------------------------------------------------------------

void tty_port_init(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index);
device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index,
				 device *parent);
device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned int index,
				      device *parent, void *drvdata, const void *const *attr_groups);
int tty_port_install(tty_port *port, tty_driver *driver, tty *tty);
int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
inline tty_port *tty_port_get(tty_port *port)
{
	if (port)
		atomic_inc(&port->ref_count);
	return port;
}
tty *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty *tty);
void tty_port_tty_wakeup(tty_port *port);
void tty_port_tty_hangup(tty_port *port, bool check_clocal);
int tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
int tty_port_open(tty_port *port, tty *tty, filp *file);
int tty_port_block_til_ready(tty_port *port, tty *tty, filp *file);
int tty_port_close_start(tty_port *port, tty *tty, filp *file);
void tty_port_close_end(tty_port *port, tty *tty);
void tty_port_close(tty_port *port, tty *tty, filp *file);
void tty_port_hangup(tty_port *port);
inline bool tty_port_initialized(const tty_port *port) { return (port->port_flags >> PORTF_INITIALIZED) & 1; }
inline bool tty_port_flag(const tty_port *port, int bit) { return (port->port_flags >> bit) & 1; }
inline void tty_port_flag_set(tty_port *port, int bit) { rmw_fetch_or(&port->port_flags, 1ul << bit, __ATOMIC_RELAXED); }
inline void tty_port_flag_clear(tty_port *port, int bit) { rmw_fetch_and(&port->port_flags, ~(1ul << bit), __ATOMIC_RELAXED); }

}  // namespace quarn
