// Test-only drivers for the shell tests of the device-model periphery:
// a driver that holds GPIO line 20 (so that user space cannot export it),
// and the platform device "fwtest" whose files request firmware in the
// writing process:
//   request, direct, nowait   (write a name) request_firmware, _direct,
//                             _nowait (the last completes in a work item)
//   results                   one line per finished request, in order:
//                             "NAME RESULT SIZE TEXT" (TEXT: the image's
//                             first bytes), " shared" when its image is
//                             one another held request has too
//   release                   (write anything) releases every image held;
//                             a write to "results" empties it
#include "device.h"
#include "err.h"
#include "firmware.h"
#include "gpio.h"
#include "init.h"
#include "mutex.h"
#include "platform_device.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn::periphery_test {

namespace {

int hold_gpio_line() { return gpio_request_one(20, GPIOF_DIR_IN, "testdrv"); }
device_initcall(hold_gpio_line);

// ---- fwtest ----------------------------------------------------------------------------------

constexpr int HELD = 16;

DEFINE_MUTEX(fwtest_lock);
const firmware *held[HELD];
char results[2048];
size_t results_len;

void record(const char *name, int ret, const firmware *fw)
{
	mutex_lock(&fwtest_lock);
	bool shared = false;
	for (const firmware *h : held)
		shared = shared || (fw && h && h->data == fw->data);
	char text[17] = "";
	size_t n = fw ? (fw->size < 16 ? fw->size : 16) : 0;
	for (size_t i = 0; i < n; i++)
		text[i] = fw->data[i] >= 0x20 && fw->data[i] < 0x7f ? static_cast<char>(fw->data[i]) : '.';
	results_len += scnprintf(results + results_len, sizeof(results) - results_len, "%s %d %zu %s%s\n", name, ret,
				 fw ? fw->size : 0, text, shared ? " shared" : "");
	for (const firmware *&h : held) {
		if (!h) {
			h = fw;
			fw = nullptr;
			break;
		}
	}
	mutex_unlock(&fwtest_lock);
	release_firmware(fw);  // no room to hold it
}

// The name written, without its newline.
void written_name(const char *buf, size_t count, char *name, size_t size)
{
	size_t n = count < size - 1 ? count : size - 1;
	memcpy(name, buf, n);
	name[n] = 0;
	if (char *nl = strchr(name, '\n'))
		*nl = 0;
}

long request_with(int (*request)(const firmware **, const char *, device *), device *dev, const char *buf,
		  size_t count)
{
	char name[64];
	written_name(buf, count, name, sizeof(name));
	const firmware *fw = nullptr;
	int ret = request(&fw, name, dev);
	record(name, ret, ret ? nullptr : fw);
	return static_cast<long>(count);
}

long request_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return request_with(request_firmware, dev, buf, count);
}

long direct_store(device *dev, device_attr *, const char *buf, size_t count)
{
	return request_with(request_firmware_direct, dev, buf, count);
}

char async_name[64];

void nowait_done(const firmware *fw, void *) { record(async_name, fw ? 0 : -ENOENT, fw); }

long nowait_store(device *dev, device_attr *, const char *buf, size_t count)
{
	written_name(buf, count, async_name, sizeof(async_name));
	int ret = request_firmware_nowait(nullptr, true, async_name, dev, GFP_KERNEL, nullptr, nowait_done);
	return ret ? ret : static_cast<long>(count);
}

long results_show(device *, device_attr *, char *buf)
{
	mutex_lock(&fwtest_lock);
	memcpy(buf, results, results_len);
	long n = static_cast<long>(results_len);
	mutex_unlock(&fwtest_lock);
	return n;
}

long results_store(device *, device_attr *, const char *, size_t count)
{
	mutex_lock(&fwtest_lock);
	results_len = 0;
	mutex_unlock(&fwtest_lock);
	return static_cast<long>(count);
}

long release_store(device *, device_attr *, const char *, size_t count)
{
	mutex_lock(&fwtest_lock);
	for (const firmware *&h : held) {
		release_firmware(h);
		h = nullptr;
	}
	mutex_unlock(&fwtest_lock);
	return static_cast<long>(count);
}

device_attr fwtest_attrs[] = {
	{{"request", 0200}, nullptr, request_store}, {{"direct", 0200}, nullptr, direct_store},
	{{"nowait", 0200}, nullptr, nowait_store},   {{"results", 0644}, results_show, results_store},
	{{"release", 0200}, nullptr, release_store},
};

int fwtest_init()
{
	platform_device_template info = {};
	info.name = "fwtest";
	info.id = -1;
	platform_device *pdev = platform_device_register_full(&info);
	if (IS_ERR(pdev))
		return static_cast<int>(PTR_ERR(pdev));
	for (const device_attr &a : fwtest_attrs) {
		int ret = device_create_file(&pdev->dev, &a);
		if (ret)
			return ret;
	}
	return 0;
}
device_initcall(fwtest_init);

}  // namespace

}  // namespace quarn::periphery_test
