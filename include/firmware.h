// Firmware images for drivers, by file name: read from the file system
// ("firmware_class.path", then /lib/firmware/updates/RELEASE,
// /lib/firmware/updates, /lib/firmware/RELEASE, /lib/firmware), or, when
// that fails and the request allows it, written by user space through
// /sys/class/firmware/NAME/{loading,data}. Requests for the same name
// share one image until the last is released.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

struct device;
struct module;
struct page;

struct firmware {
	size_t size;
	const u8 *data;
	page **pages;  // the pages of an image written through the fallback
	void *priv;    // the shared buffer
};

// 0 or a negative error; *fw is null after an error. Process context: a
// fallback load waits for user space (up to the class's "timeout").
int request_firmware(const firmware **fw, const char *name, device *dev);
// The file system only, and no warning when the file is not there.
int request_firmware_direct(const firmware **fw, const char *name, device *dev);
// The request runs from the system workqueue and hands its result (the
// image or null) to cont; 0 or an error of queueing it.
int request_firmware_nowait(module *owner, bool uevent, const char *name, device *dev, gfp_t gfp, void *context,
			    void (*cont)(const firmware *fw, void *context));
void release_firmware(const firmware *fw);

}  // namespace quarn
