// Device-managed interrupt requests: the line and cookie of each request
// are a resource of the device, and the request is freed when the
// device's resources are released (failed probe, unbinding, release).
#include "device.h"
#include "errno.h"
#include "irq.h"

namespace quarn {

namespace {

struct devm_irq_record {
	unsigned int line;
	void *cookie;
};

void devm_irq_release_record(device *, void *res)
{
	auto *rec = static_cast<devm_irq_record *>(res);
	free_irq(rec->line, rec->cookie);
}

int devm_irq_match_record(device *, void *res, void *data)
{
	auto *rec = static_cast<devm_irq_record *>(res), *match = static_cast<devm_irq_record *>(data);
	return rec->line == match->line && rec->cookie == match->cookie;
}

devm_irq_record *devm_irq_new_record(unsigned int line, void *cookie)
{
	auto *rec = static_cast<devm_irq_record *>(
		devres_alloc(devm_irq_release_record, sizeof(devm_irq_record), GFP_KERNEL));
	if (rec) {
		rec->line = line;
		rec->cookie = cookie;
	}
	return rec;
}

}  // namespace

int devm_request_threaded_irq(device *dev, unsigned int line, irq_handler_t handler, irq_handler_t thread_fn,
			      u32 flags, const char *name, void *cookie)
{
	devm_irq_record *rec = devm_irq_new_record(line, cookie);
	if (!rec)
		return -ENOMEM;
	int ret = request_threaded_irq(line, handler, thread_fn, flags, name, cookie);
	if (ret) {
		devres_free(rec);
		return ret;
	}
	devres_add(dev, rec);
	return 0;
}

int devm_request_any_context_irq(device *dev, unsigned int line, irq_handler_t handler, u32 flags,
				 const char *name, void *cookie)
{
	devm_irq_record *rec = devm_irq_new_record(line, cookie);
	if (!rec)
		return -ENOMEM;
	int ret = request_any_context_irq(line, handler, flags, name, cookie);
	if (ret < 0) {
		devres_free(rec);
		return ret;
	}
	devres_add(dev, rec);
	return ret;
}

void devm_free_irq(device *dev, unsigned int line, void *cookie)
{
	// Only a request of this device is freed: a line and cookie it never
	// requested through here may belong to someone else's plain request.
	devm_irq_record match = {line, cookie};
	if (devres_destroy(dev, devm_irq_release_record, devm_irq_match_record, &match) == 0)
		free_irq(line, cookie);
}

}  // namespace quarn
