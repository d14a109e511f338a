/*
 * printf and friends: flags "-0+ #", width and precision (also "*"), the
 * length modifiers hh h l ll z t j, and the conversions d i u x X o c s p %.
 * Output goes straight to the descriptor, through a small buffer.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Destination and running state of one formatted output call. With buf set, characters go straight
   into it; otherwise they collect in chunk, used counting those waiting, until flush writes them
   to fd. The struct lives on the caller's stack, so no output is carried from one call to the
   next. */
struct sink {
	char *buf;     /* NULL: write to fd */
	size_t size;   /* room in buf, the terminating zero included */
	size_t len;    /* characters produced so far */
	int fd;
	char chunk[128];
	size_t used;
};

static void flush(struct sink *s)
{
	/* Repeats after a short write, continuing at off. An error or a zero return ends the loop, and
	   the rest of the chunk is dropped. */
	if (!s->buf && s->used) {
		size_t off = 0;
		while (off < s->used) {
			ssize_t n = write(s->fd, s->chunk + off, s->used - off);
			if (n <= 0)
				break;
			off += (size_t)n;
		}
	}
	s->used = 0;
}

static void put(struct sink *s, char c)
{
	if (s->buf) {
		/* One place is kept for the terminator, and len grows even when nothing is stored. With
		   size 4, "hello" stores "hel" and still counts 5. Adding to len rather than subtracting
		   from size keeps a size of 0 from wrapping. */
		if (s->len + 1 < s->size)
			s->buf[s->len] = c;
	} else {
		if (s->used == sizeof(s->chunk))
			flush(s);
		s->chunk[s->used++] = c;
	}
	s->len++;
}

static void pad(struct sink *s, char c, int n)
{
	/* A zero or negative n writes nothing, so callers pass width minus length unchecked. */
	while (n-- > 0)
		put(s, c);
}

/* 64-bit division by a small base, on shifts only (no helper calls). */
static unsigned divmod(uint64_t *value, unsigned base)
{
	uint64_t q = 0, n = *value;
	uint32_t r = 0;
	for (int i = 63; i >= 0; i--) {
		r = (r << 1) | (uint32_t)((n >> i) & 1);
		/* Binary long division: r is below base before each shift, so it stays below twice the
		   base after it and one subtraction is enough. */
		if (r >= base) {
			r -= base;
			q |= (uint64_t)1 << i;
		}
	}
	*value = q;
	return r;
}

static void number(struct sink *s, uint64_t v, int negative, unsigned base, int upper,
		   int left, int zero, int plus, int space, int alt, int width, int precision)
{
	/* Digits are produced lowest first and printed backwards. The longest case, 64 bits in octal,
	   takes 22. */
	char digits[24];
	int n = 0;
	const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	/* An explicit precision of 0 prints no digits at all for the value 0. */
	if (v == 0 && precision == 0)
		n = 0;
	else
		do
			digits[n++] = set[divmod(&v, base)];
		while (v);
	char sign = negative ? '-' : plus ? '+' : space ? ' ' : 0;
	const char *prefix = "";
	if (alt && base == 16 && n)
		prefix = upper ? "0X" : "0x";
	else if (alt && base == 8 && (n == 0 || digits[n - 1] != '0'))
		prefix = "0";
	int zeros = precision > n ? precision - n : 0;
	int total = n + zeros + (sign ? 1 : 0) + (int)strlen(prefix);
	/* Zero padding becomes extra leading zeros, so it lands after the sign and prefix: "%05d" of
	   -42 has total 3, gains 2 zeros and gives "-0042". A precision or left alignment turns it
	   off. */
	if (precision < 0 && zero && !left && width > total) {
		zeros += width - total;
		total = width;
	}
	if (!left)
		pad(s, ' ', width - total);
	if (sign)
		put(s, sign);
	for (const char *p = prefix; *p; p++)
		put(s, *p);
	pad(s, '0', zeros);
	while (n)
		put(s, digits[--n]);
	if (left)
		pad(s, ' ', width - total);
}

static int format(struct sink *s, const char *fmt, va_list ap)
{
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			put(s, *fmt);
			continue;
		}
		int left = 0, zero = 0, plus = 0, space = 0, alt = 0;
		/* Looks one character ahead, so fmt rests on the last character consumed until the
		   increment after the loop. */
		for (;; fmt++) {
			char c = fmt[1];
			if (c == '-') left = 1;
			else if (c == '0') zero = 1;
			else if (c == '+') plus = 1;
			else if (c == ' ') space = 1;
			else if (c == '#') alt = 1;
			else break;
		}
		fmt++;
		/* A negative precision means none was given; a negative one taken from "*" therefore
		   counts as absent too. */
		int width = 0, precision = -1;
		if (*fmt == '*') {
			width = va_arg(ap, int);
			if (width < 0) {
				left = 1;
				width = -width;
			}
			fmt++;
		} else {
			while (*fmt >= '0' && *fmt <= '9')
				width = width * 10 + (*fmt++ - '0');
		}
		if (*fmt == '.') {
			fmt++;
			precision = 0;
			if (*fmt == '*') {
				precision = va_arg(ap, int);
				fmt++;
			} else {
				while (*fmt >= '0' && *fmt <= '9')
					precision = precision * 10 + (*fmt++ - '0');
			}
		}
		int size = 0; /* -2 hh, -1 h, 0 int, 1 long, 2 long long */
		for (;; fmt++) {
			if (*fmt == 'h') size--;
			else if (*fmt == 'l') size++;
			else if (*fmt == 'z' || *fmt == 't' || *fmt == 'j') size = *fmt == 'j' ? 2 : 1;
			else break;
		}
		char conv = *fmt;
		/* The format ended inside a conversion. Leaving here keeps the outer loop's increment from
		   stepping past the terminator. */
		if (!conv)
			break;
		uint64_t u;
		int64_t v;
		switch (conv) {
		case 'd':
		case 'i':
			/* Types narrower than int are promoted when passed, so they are fetched as int and cut
			   down afterwards: "%hhd" of 300 prints 44. */
			v = size >= 2 ? va_arg(ap, long long) : size == 1 ? va_arg(ap, long) : va_arg(ap, int);
			if (size == -1) v = (short)v;
			if (size <= -2) v = (signed char)v;
			/* Negating in unsigned arithmetic also gives the right magnitude for the most negative
			   value. */
			u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
			number(s, u, v < 0, 10, 0, left, zero, plus, space, 0, width, precision);
			break;
		case 'u':
		case 'x':
		case 'X':
		case 'o':
			u = size >= 2 ? va_arg(ap, unsigned long long)
				      : size == 1 ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
			if (size == -1) u = (unsigned short)u;
			if (size <= -2) u = (unsigned char)u;
			number(s, u, 0, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X', left, zero,
			       0, 0, alt, width, precision);
			break;
		case 'p':
			u = (uintptr_t)va_arg(ap, void *);
			number(s, u, 0, 16, 0, left, 0, 0, 0, 1, width, precision);
			break;
		case 'c':
			if (!left) pad(s, ' ', width - 1);
			put(s, (char)va_arg(ap, int));
			if (left) pad(s, ' ', width - 1);
			break;
		case 's': {
			const char *str = va_arg(ap, const char *);
			if (!str)
				str = "(null)";
			/* With a precision, at most that many bytes are examined, so the string needs no
			   terminator within them. */
			int n = (int)(precision >= 0 ? strnlen(str, (size_t)precision) : strlen(str));
			if (!left) pad(s, ' ', width - n);
			for (int i = 0; i < n; i++)
				put(s, str[i]);
			if (left) pad(s, ' ', width - n);
			break;
		}
		case '%':
			put(s, '%');
			break;
		default:
			/* An unknown conversion is echoed and takes no argument. */
			put(s, '%');
			put(s, conv);
			break;
		}
	}
	return (int)s->len;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	struct sink s = {.buf = buf, .size = size};
	int n = format(&s, fmt, ap);
	/* Terminates after the last stored character, or in the final byte when the text was cut. The
	   result remains the full length, so a value of size or more tells the caller about
	   truncation. */
	if (size)
		buf[s.len < size ? s.len : size - 1] = 0;
	return n;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
	struct sink s = {.fd = fd};
	int n = format(&s, fmt, ap);
	/* put flushes only when the chunk is full, so the tail has to be written here. */
	flush(&s);
	return n;
}

int vprintf(const char *fmt, va_list ap) { return vdprintf(STDOUT_FILENO, fmt, ap); }

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, (size_t)-1 / 2, fmt, ap);
	va_end(ap);
	return n;
}

int printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintf(fmt, ap);
	va_end(ap);
	return n;
}

int dprintf(int fd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf(fd, fmt, ap);
	va_end(ap);
	return n;
}

int puts(const char *str)
{
	size_t n = strlen(str);
	if (write(STDOUT_FILENO, str, n) < 0 || write(STDOUT_FILENO, "\n", 1) < 0)
		return EOF;
	return (int)n + 1;
}

int putchar(int c)
{
	char ch = (char)c;
	/* Returned as unsigned char so that byte 0xff is not mistaken for EOF. */
	return write(STDOUT_FILENO, &ch, 1) == 1 ? (unsigned char)c : EOF;
}
