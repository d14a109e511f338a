// The generic sysctl handlers: strings, int vectors with bounds and unit
// conversions, unsigned-long vectors, bit sets written as ranges, the
// taint and ctrl-alt-del entries, and the write-position policy.
//
// Handlers run in the reading or writing task, may sleep (user copies,
// a page for the text) and take no lock: a concurrent reader of a vector
// may see it partly updated.
#include "sysctl.h"

#include "bitmap.h"
#include "capability.h"
#include "ctype.h"
#include "errno.h"
#include "exec.h"
#include "gfp.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "page.h"
#include "panic.h"
#include "pid.h"
#include "printk.h"
#include "sched.h"
#include "setup.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

// The time helpers' conversions between ticks, user clock ticks and
// milliseconds.
long jiffies_to_clock_t(unsigned long j);
unsigned long clock_t_to_jiffies(unsigned long x);
unsigned int jiffies_to_msecs(unsigned long j);

// Starts in warn mode, where a positioned write is reported once but still carried out. Both the
// vector handlers and proc_dostring consult it on writes, and the kernel/sysctl_writes_strict
// entry lets it be set from -1 to 1.
int sysctl_writes_strict = SYSCTL_WRITES_WARN;

namespace {

// Must not exceed the size of the page that __get_free_page hands out: proc_copy_write_text puts
// its terminator at index 4095 when the text is cut to the limit.
constexpr size_t SYSCTL_PAGE = 4096;
// User clock ticks per second.
constexpr unsigned long USER_CLOCK_HZ = 100;
constexpr int INT_MAX_VALUE = 0x7fffffff;
// A number and its sign fit in 21 characters; one more means too long.
constexpr size_t TMPBUFLEN = 22;

// Passed together with its sizeof, since the array has no terminating zero. A zero byte right
// after a number is therefore not a separator, and the number is refused.
const char proc_wspace_sep[] = {' ', '\t', '\n'};

void warn_sysctl_write(sysctl_table_entry *table)
{
	// One flag for all entries: after the first positioned write to any of them, later ones to
	// other entries go unreported too.
	static bool warned;
	char comm[TASK_COMM_LEN];

	if (warned)
		return;
	warned = true;
	get_task_comm(comm, get_current());
	pr_warn("%s wrote to %s when file position was not 0!\n"
		"This will not be supported in the future. To silence this\n"
		"warning, set kernel.sysctl_writes_strict = -1\n",
		comm, table->procname);
}

// Returns how many characters were skipped so that the caller can take them off its own count. The
// scan has no length limit and stops at the zero byte that proc_copy_write_text puts after the
// text.
size_t proc_skip_spaces(char **buf)
{
	char *tmp = skip_spaces(*buf);
	size_t ret = tmp - *buf;
	*buf = tmp;
	return ret;
}

// Skips a run of exactly v and keeps pointer and count in step. It tests the count before each
// look at the text, so it does not rely on a terminator.
void proc_skip_char(char **buf, size_t *size, char v)
{
	while (*size) {
		if (**buf != v)
			break;
		(*size)--;
		(*buf)++;
	}
}

// One number from the text: sign, then a number with base detection; what
// follows it must be one of perm_tr (handed out through tr, unconsumed).
int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
		  size_t perm_tr_len, char *tr)
{
	char tmp[TMPBUFLEN];
	char *p;

	if (!*size)
		return -EINVAL;
	size_t len = *size;
	// The scratch copy gives simple_strtoul a terminated string, so the number cannot run on past
	// the caller's remaining text.
	if (len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	memcpy(tmp, *buf, len);
	tmp[len] = 0;
	p = tmp;
	// A lone '-' is not taken as a sign; it falls through to the digit test and is refused.
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	} else {
		*neg = false;
	}
	// simple_strtoul gives 0 when it finds no digits, so without this test a word would be stored
	// as 0. It also turns down "+5" and "--5". With base 0 below, "0x1f" reads as 31 and "010" as
	// 8.
	if (!isdigit(*p))
		return -EINVAL;

	*val = simple_strtoul(p, &p, 0);

	// The length includes the sign: "-42 7" gives 3, and p is left on the space.
	len = p - tmp;
	// A number that fills the scratch buffer may go on beyond it: too long.
	if (len == TMPBUFLEN - 1)
		return -EINVAL;
	// A number that ends the text needs no separator. For "12abc" the 'a' is not in the list, so
	// the whole number is refused rather than read as 12.
	if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && len < *size)
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

// Writes a number, cut at the end of the user buffer.
int proc_put_long(user_ptr<void> *buf, size_t *size, unsigned long val, bool neg)
{
	char tmp[TMPBUFLEN];

	size_t len = sprintf(tmp, "%s%lu", neg ? "-" : "", val);
	// With 3 bytes of room 12345 goes out as "123" and size drops to 0, which ends the caller's
	// loop. The rest cannot be fetched by a second read, because the vector handlers return
	// nothing at a non-zero position.
	if (len > *size)
		len = *size;
	if (copy_to_user(*buf, tmp, len))
		return -EFAULT;
	*size -= len;
	*buf = *buf + len;
	return 0;
}

int proc_put_char(user_ptr<void> *buf, size_t *size, char c)
{
	// A full buffer is not an error: the character is dropped and the call succeeds.
	if (*size) {
		if (copy_to_user(*buf, &c, 1))
			return -EFAULT;
		(*size)--;
		*buf = *buf + 1;
	}
	return 0;
}

// The text of a write in a zero-terminated kernel page (at most a page
// minus one byte of it); left is cut to what was copied.
int proc_copy_write_text(user_ptr<void> buffer, size_t *left, char **page)
{
	// Leaves one byte of the page for the terminator.
	if (*left > SYSCTL_PAGE - 1)
		*left = SYSCTL_PAGE - 1;
	*page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!*page)
		return -ENOMEM;
	// The page belongs to the caller only when 0 is returned. On a failed copy it is released
	// here, so callers return at once without freeing anything.
	if (copy_from_user(*page, buffer, *left)) {
		free_page(reinterpret_cast<unsigned long>(*page));
		return -EFAULT;
	}
	(*page)[*left] = 0;
	return 0;
}

// The policy for a write at a non-zero position: true when the write is
// to be reported as consumed without changing anything.
bool sysctl_positioned_write_is_noop(sysctl_table_entry *table, loff_t *ppos)
{
	if (!*ppos)
		return false;
	// In warn mode and in the default case the write goes ahead as if it were at position 0: the
	// vector handlers fill from the first element, whatever the position was.
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN:
		warn_sysctl_write(table);
		break;
	default:
		break;
	}
	return false;
}

// The shared start of the vector handlers: 1 when the handler is done
// (nothing to read, or a positioned write that strict mode ignores), 0 to
// go on with the text of a write in *page, or an error.
int vector_begin(const void *data, sysctl_table_entry *table, int write, user_ptr<void> buffer,
		 size_t *lenp, loff_t *ppos, size_t *left, char **page)
{
	*page = nullptr;
	// A read at a non-zero position reports zero length, which the reader sees as end of file. A
	// vector is thus delivered in one read, and the second read ends it.
	if (!data || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 1;
	}
	*left = *lenp;
	if (!write)
		return 0;
	// The length stays as given and the position moves past it, so the write looks fully consumed
	// although no element changed.
	if (sysctl_positioned_write_is_noop(table, ppos)) {
		*ppos += *lenp;
		return 1;
	}
	return proc_copy_write_text(buffer, left, page);
}

// The shared end: a write that reached no element at all is refused.
int vector_end(int write, bool first, int err, char *page, size_t left, size_t *lenp,
	       loff_t *ppos)
{
	// A write that gets this far owns the page from vector_begin; for a read the pointer is null
	// and there is nothing to free.
	if (write) {
		free_page(reinterpret_cast<unsigned long>(page));
		// A blank write such as "\n" ends here with -EINVAL. When a later element fails, the
		// earlier ones stay stored: "5 x" written to two ints sets the first to 5 and still
		// returns -EINVAL.
		if (first)
			return err ? err : -EINVAL;
	}
	*lenp -= left;
	*ppos += *lenp;
	return err;
}

using int_conv = int (*)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

// The default conversion, and the pattern for the others: on a write the sign and magnitude go
// into *valp, on a read *valp is split into them. A non-zero return means the value was refused
// and *valp was not touched; the loop reports it as -EINVAL.
int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		// A negative number may be one larger in magnitude: 2147483648 becomes the lowest int. The
		// limit is widened to unsigned long before adding 1, as the sum would overflow an int.
		if (*negp) {
			if (*lvalp > static_cast<unsigned long>(INT_MAX_VALUE) + 1)
				return -EINVAL;
			*valp = static_cast<int>(-*lvalp);
		} else {
			if (*lvalp > static_cast<unsigned long>(INT_MAX_VALUE))
				return -EINVAL;
			*valp = static_cast<int>(*lvalp);
		}
	} else {
		int val = *valp;
		// Widening before the negation makes -5 come out as 5 and also works for the lowest int,
		// whose negation does not fit an int.
		if (val < 0) {
			*negp = true;
			*lvalp = -static_cast<unsigned long>(val);
		} else {
			*negp = false;
			*lvalp = static_cast<unsigned long>(val);
		}
	}
	return 0;
}

// The reading side of every conversion starts from the int's sign and
// magnitude.
void int_to_sign_magnitude(int *valp, bool *negp, unsigned long *lvalp)
{
	do_proc_dointvec_conv(negp, lvalp, valp, 0, nullptr);
}

// Holds pointers, not copies, so a change to a bound variable applies to the next write. A null
// pointer leaves that side open.
struct minmax_param {
	int *min;
	int *max;
};

int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
				 void *data)
{
	auto *param = static_cast<minmax_param *>(data);

	if (write) {
		int val = *negp ? static_cast<int>(-*lvalp) : static_cast<int>(*lvalp);
		// Both bounds are inclusive, and they are checked on writes only; a stored value outside
		// them is still shown.
		if ((param->min && *param->min > val) || (param->max && *param->max < val))
			return -EINVAL;
		*valp = val;
	} else {
		int_to_sign_magnitude(valp, negp, lvalp);
	}
	return 0;
}

int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *)
{
	if (write) {
		// Seconds to ticks. The limit is divided rather than the value multiplied, so the test
		// itself cannot overflow: with HZ at 100 the largest accepted value is 21474836.
		if (*lvalp > static_cast<unsigned long>(INT_MAX_VALUE) / HZ)
			return 1;
		*valp = *negp ? -static_cast<int>(*lvalp * HZ) : static_cast<int>(*lvalp * HZ);
	} else {
		// Whole seconds are shown and the remainder is dropped: 250 ticks at HZ 100 read as 2.
		int_to_sign_magnitude(valp, negp, lvalp);
		*lvalp /= HZ;
	}
	return 0;
}

int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
					 void *)
{
	if (write) {
		// The limit is the number of whole seconds whose ticks fit an int, expressed in user clock
		// ticks: at HZ 1000 that is 2147483 * 100 = 214748300.
		if (*lvalp > (static_cast<unsigned long>(INT_MAX_VALUE) / HZ) * USER_CLOCK_HZ)
			return 1;
		*valp = static_cast<int>(clock_t_to_jiffies(*negp ? -*lvalp : *lvalp));
	} else {
		int_to_sign_magnitude(valp, negp, lvalp);
		*lvalp = static_cast<unsigned long>(jiffies_to_clock_t(*lvalp));
	}
	return 0;
}

int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
				     void *)
{
	if (write) {
		unsigned long jif = msecs_to_jiffies(static_cast<unsigned int>(*negp ? -*lvalp : *lvalp));
		// The range test is on the tick count after conversion, not on the milliseconds written.
		if (jif > static_cast<unsigned long>(INT_MAX_VALUE))
			return 1;
		*valp = static_cast<int>(jif);
	} else {
		int_to_sign_magnitude(valp, negp, lvalp);
		*lvalp = jiffies_to_msecs(*lvalp);
	}
	return 0;
}

// tbl_data is separate from table->data so that proc_docadpid can run the loop on a local int; the
// table still supplies the length and the name for the warning.
int __do_proc_dointvec(void *tbl_data, sysctl_table_entry *table, int write, user_ptr<void> buffer,
		       size_t *lenp, loff_t *ppos, int_conv conv, void *data)
{
	size_t left;
	char *page;
	bool first = true;

	int err = vector_begin(tbl_data, table, write, buffer, lenp, ppos, &left, &page);
	// The "done" result 1 must not reach the caller, for whom it would be neither success nor an
	// error code.
	if (err)
		return err > 0 ? 0 : err;

	int *i = static_cast<int *>(tbl_data);
	// Whole ints only: a maxlen of 10 gives two elements.
	size_t vleft = table->maxlen / sizeof(*i);
	char *kbuf = page;
	if (!conv)
		conv = do_proc_dointvec_conv;

	// first is cleared in the step expression, so it stays true when the very first element breaks
	// out; vector_end depends on that. The loop ends at whichever runs out first, text or
	// elements.
	for (; left && vleft--; i++, first = false) {
		unsigned long lval;
		bool neg;

		if (write) {
			left -= proc_skip_spaces(&kbuf);
			// Running out of text here is not an error. "7\n" written to three ints sets the first
			// and leaves the other two as they were.
			if (!left)
				break;
			err = proc_get_long(&kbuf, &left, &lval, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			// The tab goes before each element but the first, so none trails; two ints read as
			// "1", tab, "2", newline.
			if (!first)
				err = proc_put_char(&buffer, &left, '\t');
			if (err)
				break;
			err = proc_put_long(&buffer, &left, lval, neg);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&buffer, &left, '\n');
	// Text beyond the last element stays in left and shortens the reported count. "1 2 3\n"
	// written to two ints leaves "3\n", so 4 of the 6 bytes count as written.
	if (write && !err && left)
		left -= proc_skip_spaces(&kbuf);
	return vector_end(write, first, err, page, left, lenp, ppos);
}

int do_proc_dointvec(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		     loff_t *ppos, int_conv conv, void *data)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

// Unsigned longs: stored value = value * convmul / convdiv, shown the
// other way round.
int __do_proc_doulongvec_minmax(void *data, sysctl_table_entry *table, int write,
				user_ptr<void> buffer, size_t *lenp, loff_t *ppos,
				unsigned long convmul, unsigned long convdiv)
{
	size_t left;
	char *page;
	bool first = true;

	int err = vector_begin(data, table, write, buffer, lenp, ppos, &left, &page);
	if (err)
		return err > 0 ? 0 : err;

	auto *i = static_cast<unsigned long *>(data);
	// The bounds are read as unsigned long, so extra1 and extra2 must point to that type here and
	// not to int as in the int handlers. Null means no bound.
	auto *min = static_cast<unsigned long *>(table->extra1);
	auto *max = static_cast<unsigned long *>(table->extra2);
	size_t vleft = table->maxlen / sizeof(unsigned long);
	char *kbuf = page;

	for (; left && vleft--; i++, first = false) {
		unsigned long val;

		if (write) {
			bool neg;

			left -= proc_skip_spaces(&kbuf);
			err = proc_get_long(&kbuf, &left, &val, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			// A negative or out-of-bounds value is refused, not
			// skipped: the writer must learn it was not taken.
			if (neg) {
				err = -EINVAL;
				break;
			}
			// The bounds apply to the converted, stored value. For the millisecond handler, with
			// HZ at 100, 5000 becomes 100 * 5000 / 1000 = 500, and it is 500 that is compared.
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			*i = val;
		} else {
			// Rounding on the way in shows on the way out: at HZ 100 a written 15 ms is stored as
			// 1 tick and reads back as 10.
			val = convdiv * (*i) / convmul;
			if (!first) {
				err = proc_put_char(&buffer, &left, '\t');
				if (err)
					break;
			}
			err = proc_put_long(&buffer, &left, val, false);
			if (err)
				break;
		}
	}

	if (!write && !first && left && !err)
		err = proc_put_char(&buffer, &left, '\n');
	if (write && !err)
		left -= proc_skip_spaces(&kbuf);
	return vector_end(write, first, err, page, left, lenp, ppos);
}

}  // namespace

// ---- Strings ------------------------------------------------------------------------

int proc_dostring(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		  loff_t *ppos)
{
	char *data = static_cast<char *>(table->data);
	size_t maxlen = table->maxlen > 0 ? static_cast<size_t>(table->maxlen) : 0;
	size_t len;

	// Strings do not use sysctl_positioned_write_is_noop, because in strict mode they honour the
	// position instead of ignoring the write.
	if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
		warn_sysctl_write(table);

	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			// Only continue a write within the current text.
			len = strlen(data);
			if (len > maxlen - 1)
				len = maxlen - 1;
			// Starting beyond the current end would leave a gap, so nothing is stored. Within it
			// the text is continued: "XY" at position 3 of "abcdef" gives "abcXY", cutting off the
			// old tail.
			if (*ppos > static_cast<loff_t>(len))
				return 0;
			len = static_cast<size_t>(*ppos);
		} else {
			len = 0;
		}
		*ppos += *lenp;
		// Stops at maxlen - 1 to keep room for the terminator. Characters after a newline, a zero
		// or the full buffer are dropped, yet the whole length counts as written.
		for (size_t pos = 0; pos < *lenp && len < maxlen - 1; pos++) {
			char c;
			if (copy_from_user(&c, buffer + pos, 1))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
	} else {
		len = strlen(data);
		if (len > maxlen)
			len = maxlen;
		// Position equal to the length is still let through, so that the newline can be sent.
		// "abc" read with a 3-byte buffer gives "abc", then a lone newline, then nothing at
		// position 4.
		if (*ppos > static_cast<loff_t>(len)) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= static_cast<size_t>(*ppos);
		if (len > *lenp)
			len = *lenp;
		if (len && copy_to_user(buffer, data, len))
			return -EFAULT;
		if (len < *lenp) {
			char nl = '\n';
			if (copy_to_user(buffer + len, &nl, 1))
				return -EFAULT;
			len++;
		}
		*lenp = len;
		*ppos += len;
	}
	return 0;
}

// ---- Int vectors ----------------------------------------------------------------------

int proc_dointvec(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		  loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			 size_t *lenp, loff_t *ppos)
{
	// Lives on this stack frame; that is enough because the conversion runs only within the call
	// below.
	minmax_param param = {static_cast<int *>(table->extra1), static_cast<int *>(table->extra2)};
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv,
				&param);
}

int proc_dointvec_minmax_admin(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			       size_t *lenp, loff_t *ppos)
{
	// Only writing needs the capability; reading is left to the mode of the entry.
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dointvec_jiffies(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			  size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv,
				nullptr);
}

int proc_dointvec_userhz_jiffies(sysctl_table_entry *table, int write, user_ptr<void> buffer,
				 size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos,
				do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			     size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv,
				nullptr);
}

// ---- Unsigned-long vectors ----------------------------------------------------------

int proc_doulongvec_minmax(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			   size_t *lenp, loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(sysctl_table_entry *table, int write,
				      user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}

// ---- Bit ranges ------------------------------------------------------------------------

int proc_do_bit_ranges(sysctl_table_entry *table, int write, user_ptr<void> buffer,
		       size_t *lenp, loff_t *ppos)
{
	static const char tr_a[] = {'-', ',', '\n'};
	static const char tr_b[] = {',', '\n', 0};
	auto *bitmap = static_cast<unsigned long *>(table->data);
	// Here maxlen counts bits, not bytes as in the other handlers; valid numbers run from 0 to
	// bitmap_len - 1.
	unsigned int bitmap_len = table->maxlen > 0 ? static_cast<unsigned int>(table->maxlen) : 0;
	unsigned long *tmp_bitmap = nullptr;
	size_t left = *lenp;
	bool first = true;
	int err = 0;
	char c;

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		char *page, *kbuf;

		err = proc_copy_write_text(buffer, &left, &page);
		if (err)
			return err;
		kbuf = page;
		// The ranges are collected in a scratch map, so a mistake anywhere in the text leaves the
		// live bitmap unchanged.
		tmp_bitmap = static_cast<unsigned long *>(
			kzalloc(BITS_TO_LONGS(bitmap_len) * sizeof(unsigned long), GFP_KERNEL));
		if (!tmp_bitmap) {
			free_page(reinterpret_cast<unsigned long>(page));
			return -ENOMEM;
		}
		proc_skip_char(&kbuf, &left, '\n');
		while (!err && left) {
			unsigned long val_a, val_b;
			bool neg;

			err = proc_get_long(&kbuf, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
			if (err)
				break;
			if (val_a >= bitmap_len || neg) {
				err = -EINVAL;
				break;
			}
			val_b = val_a;
			// proc_get_long leaves the separator in the text; step over it before the next number.
			if (left) {
				kbuf++;
				left--;
			}
			if (c == '-') {
				// tr_b has no '-', so "1-3-5" is refused.
				err = proc_get_long(&kbuf, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
				if (err)
					break;
				if (val_b >= bitmap_len || neg || val_a > val_b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					kbuf++;
					left--;
				}
			}
			// Both ends belong to the range: "3-5" sets 3 bits starting at bit 3.
			bitmap_set(tmp_bitmap, static_cast<unsigned int>(val_a),
				   static_cast<int>(val_b - val_a + 1));
			first = false;
			c = 0;
			proc_skip_char(&kbuf, &left, '\n');
		}
		free_page(reinterpret_cast<unsigned long>(page));
	} else {
		unsigned long bit_a, bit_b = 0;

		while (left) {
			bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			// When no zero bit follows, the search returns bitmap_len and the run ends at the last
			// bit. Bits 1, 3, 4 and 5 are shown as "1,3-5".
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first) {
				err = proc_put_char(&buffer, &left, ',');
				if (err)
					break;
			}
			err = proc_put_long(&buffer, &left, bit_a, false);
			if (err)
				break;
			if (bit_a != bit_b) {
				err = proc_put_char(&buffer, &left, '-');
				if (err)
					break;
				err = proc_put_long(&buffer, &left, bit_b, false);
				if (err)
					break;
			}
			first = false;
			bit_b++;
		}
		if (!err)
			err = proc_put_char(&buffer, &left, '\n');
	}

	if (err) {
		kfree(tmp_bitmap);
		return err;
	}
	// At position 0 the new map replaces the old one, so writing just a newline clears every bit.
	if (write) {
		// A later write of the same open file adds to the bits.
		if (*ppos)
			bitmap_or(bitmap, bitmap, tmp_bitmap, bitmap_len);
		else
			bitmap_copy(bitmap, tmp_bitmap, bitmap_len);
	}
	kfree(tmp_bitmap);
	*lenp -= left;
	*ppos += *lenp;
	return 0;
}

// ---- kernel/tainted and kernel/cad_pid ---------------------------------------------

int proc_dotaint(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		 loff_t *ppos)
{
	// Loaded before the write is parsed, so a positioned write that strict mode ignores merely
	// adds the bits that were already set.
	unsigned long tmptaint = taint_mask_get();

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	// A copy of the entry is redirected to the local mask, so the parser never stores into the
	// real one. A written 5 then adds taints 0 and 2 in the loop below.
	sysctl_table_entry t = *table;
	t.data = &tmptaint;
	t.maxlen = sizeof(tmptaint);
	t.extra1 = t.extra2 = nullptr;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;

	// Bits can only be added.
	if (write)
		for (unsigned int i = 0; i < 32 && (tmptaint >> i); i++)
			if ((tmptaint >> i) & 1)
				add_taint(i, LOCKDEP_STILL_OK);
	return err;
}

int proc_docadpid(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
		  loff_t *ppos)
{
	// The number as the calling task's pid namespace sees it; the vector code works on this local
	// copy, never on cad_pid itself.
	int tmp = pid_vnr(cad_pid);

	int r = __do_proc_dointvec(&tmp, table, write, buffer, lenp, ppos, nullptr, nullptr);
	if (r || !write)
		return r;

	// Takes a reference that cad_pid then keeps. An unknown number gives -ESRCH and leaves the old
	// target in place.
	pid *new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	// The old reference is dropped only after cad_pid points to the new pid, so the pointer is not
	// left on a pid that has just been released.
	pid *old = cad_pid;
	cad_pid = new_pid;
	put_pid(old);
	return 0;
}

}  // namespace quarn
