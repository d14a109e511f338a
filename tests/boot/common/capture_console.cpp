// A test-only console that keeps up to 8 KiB of what the log hands it.
// Add this file to a test kernel's SOURCES and call
// capture_console_register().
#include "capture_console.h"

#include "console.h"
#include "string.h"

namespace quarn {

namespace {

char captured[8192];
size_t captured_len;

void capture_write(console *, const char *text, unsigned int len)
{
	for (unsigned int i = 0; i < len && captured_len < sizeof(captured) - 1; i++)
		captured[captured_len++] = text[i];
	captured[captured_len] = 0;
}

int capture_match(console *, char *, int, char *) { return 0; }

console capture_console = {
	.name = "capture",
	.write = capture_write,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = capture_match,
	.flags = CON_PRINTBUFFER,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

}  // namespace

void capture_console_register() { register_console(&capture_console); }
const char *captured_text() { return captured; }
size_t captured_length() { return captured_len; }
bool captured_has(const char *text) { return strstr(captured, text) != nullptr; }
void captured_reset()
{
	captured_len = 0;
	captured[0] = '\0';
}

}  // namespace quarn
