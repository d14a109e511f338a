// Lines by global number, for board code and older drivers, and lines
// tied to a device's managed resources, released when its driver goes.
#include "gpiolib.h"

#include "device.h"
#include "err.h"
#include "errno.h"
#include "vsprintf.h"

namespace quarn {

// ---- By number ----------------------------------------------------------------------------------

int gpio_request(unsigned int gpio, const char *label)
{
	gpio_descriptor *desc = gpio_to_desc(gpio);
	// A valid number no chip covers yet: the chip may still come.
	if (!desc && gpio_is_valid(static_cast<int>(gpio)))
		return -EPROBE_DEFER;
	return gpiod_request(desc, label);
}

// A non-zero result leaves nothing held: the request either failed or was undone by the gpiod_put
// at the end. On 0 the caller owns the line and gives it back with gpio_free.
int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label)
{
	gpio_descriptor *desc = gpio_to_desc(gpio);
	if (!desc && gpio_is_valid(static_cast<int>(gpio)))
		return -EPROBE_DEFER;
	int err = gpiod_request(desc, label);
	if (err)
		return err;
	// These bits go in before the direction is set, so the line is first driven with its final
	// flags in place.
	if (flags & GPIOF_OPEN_DRAIN)
		set_bit(GPIOD_OPEN_DRAIN, &desc->flags);
	if (flags & GPIOF_OPEN_SOURCE)
		set_bit(GPIOD_OPEN_SOURCE, &desc->flags);
	if (flags & GPIOF_ACTIVE_LOW)
		set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
	// A line without GPIOF_DIR_IN becomes an output, at 1 with GPIOF_INIT_HIGH and at 0 without
	// it. GPIOF_INIT_HIGH together with GPIOF_DIR_IN has no effect.
	if (flags & GPIOF_DIR_IN)
		err = gpiod_direction_input(desc);
	else
		err = gpiod_direction_output_raw(desc, (flags & GPIOF_INIT_HIGH) ? 1 : 0);
	if (!err && (flags & GPIOF_EXPORT))
		err = gpiod_export(desc, flags & GPIOF_EXPORT_CHANGEABLE);
	if (err)
		gpiod_put(desc);
	return err;
}

void gpio_free(unsigned int gpio)
{
	if (gpio_descriptor *desc = gpio_to_desc(gpio))
		gpiod_put(desc);
}

int gpio_request_array(const gpio_request_entry *array, size_t num)
{
	for (size_t i = 0; i < num; i++) {
		int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
		if (err) {
			// Undoes the earlier entries, last first. With a failure at i = 2 the loop frees
			// entries 1 and 0; entry 2 is left out because gpio_request_one holds nothing when it
			// fails.
			while (i--)
				gpio_free(array[i].gpio);
			return err;
		}
	}
	return 0;
}

void gpio_free_array(const gpio_request_entry *array, size_t num)
{
	for (size_t i = 0; i < num; i++)
		gpio_free(array[i].gpio);
}

// ---- Managed ------------------------------------------------------------------------------------

namespace {

// A record holds a pointer or a number, not the object itself, so res is dereferenced once to
// reach what was stored.
void devm_gpiod_release(device *, void *res) { gpiod_put(*static_cast<gpio_descriptor **>(res)); }
void devm_gpiod_release_array(device *, void *res) { gpiod_put_array(*static_cast<gpio_descs **>(res)); }
void devm_gpio_release(device *, void *res) { gpio_free(*static_cast<unsigned int *>(res)); }

// Here data is the stored pointer itself, whereas devm_number_match gets the address of the number
// to compare.
int devm_payload_match(device *, void *res, void *data) { return *static_cast<void **>(res) == data; }
int devm_number_match(device *, void *res, void *data)
{
	return *static_cast<unsigned int *>(res) == *static_cast<unsigned int *>(data);
}

// Allocates the record, gets the payload, and adds the record only when
// that succeeded.
template <typename T>
T *devm_track(device *dev, devres_release_fn release, T *(*get)(device *, const char *, unsigned int, unsigned int),
	      const char *con_id, unsigned int idx, unsigned int flags)
{
	T **dr = static_cast<T **>(devres_alloc(release, sizeof(T *), GFP_KERNEL));
	if (!dr)
		return static_cast<T *>(ERR_PTR(-ENOMEM));
	T *got = get(dev, con_id, idx, flags);
	if (IS_ERR(got)) {
		devres_free(dr);
		return got;
	}
	*dr = got;
	devres_add(dev, dr);
	return got;
}

// Drops the index so that gpiod_get_array fits the getter signature devm_track calls.
gpio_descs *get_array(device *dev, const char *con_id, unsigned int, unsigned int flags)
{
	return gpiod_get_array(dev, con_id, flags);
}

// Takes over dr whichever way the request went: it is freed on error and handed to dev on 0.
// Callers allocate dr first and make the request in the argument list, so a failed allocation
// returns before a line is taken.
int devm_track_number(device *dev, unsigned int gpio, int err_or_zero, unsigned int *dr)
{
	if (err_or_zero) {
		devres_free(dr);
		return err_or_zero;
	}
	*dr = gpio;
	devres_add(dev, dr);
	return 0;
}

}  // namespace

gpio_descriptor *__devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned int flags)
{
	return devm_track(dev, devm_gpiod_release, __gpiod_get_index, con_id, idx, flags);
}

gpio_descriptor *__devm_gpiod_get(device *dev, const char *con_id, unsigned int flags)
{
	return __devm_gpiod_get_index(dev, con_id, 0, flags);
}

gpio_descriptor *__devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx,
						 unsigned int flags)
{
	gpio_descriptor *desc = __devm_gpiod_get_index(dev, con_id, idx, flags);
	// Only -ENOENT turns into nullptr. Other errors, -EPROBE_DEFER among them, still come back as
	// error pointers, so callers test IS_ERR as well as null.
	return IS_ERR(desc) && PTR_ERR(desc) == -ENOENT ? nullptr : desc;
}

gpio_descriptor *__devm_gpiod_get_optional(device *dev, const char *con_id, unsigned int flags)
{
	return __devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

gpio_descriptor *devm_get_gpiod_from_child(device *dev, const char *con_id, fwnode_handle *child)
{
	auto **dr = static_cast<gpio_descriptor **>(devres_alloc(devm_gpiod_release, sizeof(gpio_descriptor *),
								    GFP_KERNEL));
	if (!dr)
		return static_cast<gpio_descriptor *>(ERR_PTR(-ENOMEM));
	static const char *const suffixes[] = {"gpios", "gpio"};
	gpio_descriptor *desc = static_cast<gpio_descriptor *>(ERR_PTR(-ENOENT));
	// With con_id "reset" this looks up "reset-gpios", then "reset-gpio"; with no con_id, "gpios",
	// then "gpio". prop_name has room for 31 characters, and snprintf cuts longer names.
	for (const char *suffix : suffixes) {
		char prop_name[32];
		if (con_id)
			snprintf(prop_name, sizeof(prop_name), "%s-%s", con_id, suffix);
		else
			snprintf(prop_name, sizeof(prop_name), "%s", suffix);
		desc = fwnode_get_named_gpiod(child, prop_name);
		// A deferral ends the search too: trying the next suffix could replace it with another
		// error, and the caller would lose the reason to try again later.
		if (!IS_ERR(desc) || PTR_ERR(desc) == -EPROBE_DEFER)
			break;
	}
	if (IS_ERR(desc)) {
		devres_free(dr);
		return desc;
	}
	*dr = desc;
	devres_add(dev, dr);
	return desc;
}

gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, unsigned int flags)
{
	return devm_track(dev, devm_gpiod_release_array, get_array, con_id, 0, flags);
}

gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, unsigned int flags)
{
	gpio_descs *descs = devm_gpiod_get_array(dev, con_id, flags);
	return IS_ERR(descs) && PTR_ERR(descs) == -ENOENT ? nullptr : descs;
}

void devm_gpiod_put(device *dev, gpio_descriptor *desc)
{
	// devres_release finds the record by release function and pointer, then runs the release, so
	// the caller must not put desc as well.
	devres_release(dev, devm_gpiod_release, devm_payload_match, desc);
}

void devm_gpiod_put_array(device *dev, gpio_descs *descs)
{
	devres_release(dev, devm_gpiod_release_array, devm_payload_match, descs);
}

int devm_gpio_request(device *dev, unsigned int gpio, const char *label)
{
	auto *dr = static_cast<unsigned int *>(devres_alloc(devm_gpio_release, sizeof(unsigned int), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	return devm_track_number(dev, gpio, gpio_request(gpio, label), dr);
}

int devm_gpio_request_one(device *dev, unsigned int gpio, unsigned long flags, const char *label)
{
	auto *dr = static_cast<unsigned int *>(devres_alloc(devm_gpio_release, sizeof(unsigned int), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	return devm_track_number(dev, gpio, gpio_request_one(gpio, flags, label), dr);
}

void devm_gpio_free(device *dev, unsigned int gpio)
{
	devres_release(dev, devm_gpio_release, devm_number_match, &gpio);
}

}  // namespace quarn
