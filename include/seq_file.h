// Sequence files as the code that fills them sees them. The VFS provides
// the record and the bodies.
#pragma once

namespace quarn {

struct seq_file;

int seq_printf(seq_file *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_puts(seq_file *file, const char *text);
int seq_putc(seq_file *file, char c);

}  // namespace quarn
