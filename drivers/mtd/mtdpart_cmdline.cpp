// The "cmdlinepart" partition parser: partitions of MTD masters written on
// the boot command line ("mtdparts=", or the parameter
// cmdlinepart.mtdparts, which wins when both are set):
//
//   mtdparts=<mtd-id>:<size>[@<offset>][(<name>)][ro][lk][,...][;<mtd-id>:...]
//
// a size "-" taking what remains of the master. The text is parsed once, at
// the first request, and kept; each request resolves its master's
// definition against the master's size and gets a fresh copy of the list.
// A master is named by its MTD name, so the command line takes precedence
// over the driver's own table.
#include "mtd.h"

#include "cmdline.h"
#include "errno.h"
#include "init.h"
#include "moduleparam.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

#include "mtd_internal.h"

#define MODULE_PARAM_PREFIX "cmdlinepart."

namespace quarn {

namespace {

// The markers of an unresolved definition: all ones.
constexpr u64 MTDPARTS_SIZE_REST = ~0ull;
constexpr u64 MTDPARTS_OFFSET_NEXT = ~0ull;
constexpr u64 MTDPARTS_MIN_SIZE = 4096;

// One parsed definition. The node, its partition array, the names and the
// mtd-id are one allocation, made once the definition's text parsed
// without error, and never freed.
struct mtdparts_definition {
	mtdparts_definition *next;
	char *mtd_id;
	int num_parts;
	mtd_partition_spec *parts;
};

const char *mtdparts_text;
bool mtdparts_parsed;
mtdparts_definition *mtdparts_definitions;  // the last one of the text first
char *mtdparts;
module_param(mtdparts, charp, 0);

// One partition of a definition as the text gives it.
struct mtdparts_item {
	u64 size;
	u64 offset;
	u32 mask;
	const char *name;  // none: the default name
	size_t name_len;
};

int mtdparts_default_name(char *buf, size_t size, int index)
{
	return snprintf(buf, size, "Partition_%03d", index);
}

// Reads the partition at *s; *s is left after it. Returns the bytes its
// name needs, or an error.
int mtdparts_read_item(const char **s, int index, mtdparts_item *item)
{
	const char *p = *s;
	if (*p == '-') {
		item->size = MTDPARTS_SIZE_REST;
		p++;
	} else {
		char *end;
		item->size = memparse(p, &end);
		p = end;
		if (item->size < MTDPARTS_MIN_SIZE) {
			printk(KERN_ERR "mtd: partition size too small (%llx)\n",
			       static_cast<unsigned long long>(item->size));
			return -EINVAL;
		}
	}
	item->offset = MTDPARTS_OFFSET_NEXT;
	if (*p == '@') {
		char *end;
		item->offset = memparse(p + 1, &end);
		p = end;
	}
	int room;
	item->name = nullptr;
	if (*p == '(') {
		const char *close = strchr(p + 1, ')');
		if (!close) {
			printk(KERN_ERR "mtd: no closing %c found in partition name\n", ')');
			return -EINVAL;
		}
		item->name = p + 1;
		item->name_len = static_cast<size_t>(close - item->name);
		room = static_cast<int>(item->name_len) + 1;
		p = close + 1;
	} else {
		char name[32];
		room = mtdparts_default_name(name, sizeof(name), index) + 1;
	}
	item->mask = 0;
	if (!strncmp(p, "ro", 2)) {
		item->mask |= MTD_WRITABLE;
		p += 2;
	}
	if (!strncmp(p, "lk", 2)) {
		item->mask |= MTD_POWERUP_LOCKED;
		p += 2;
	}
	*s = p;
	return room;
}

// The partitions after "<mtd-id>:" up to the end of the definition; on
// success *s is left at the character after it.
int mtdparts_read_definition(const char **s, const char *mtd_id, size_t id_len)
{
	// First pass: check the text and measure what the block needs.
	const char *p = *s;
	int count = 0;
	size_t names_room = 0;
	for (;;) {
		mtdparts_item item;
		int room = mtdparts_read_item(&p, count, &item);
		if (room < 0)
			return room;
		names_room += static_cast<size_t>(room);
		count++;
		if (*p != ',')
			break;
		if (item.size == MTDPARTS_SIZE_REST) {
			printk(KERN_ERR "mtd: no partitions allowed after a fill-up partition\n");
			return -EINVAL;
		}
		p++;
	}

	size_t parts_size = sizeof(mtd_partition_spec) * static_cast<size_t>(count);
	size_t node_at = (parts_size + alignof(mtdparts_definition) - 1) & ~(alignof(mtdparts_definition) - 1);
	size_t id_at = node_at + sizeof(mtdparts_definition);
	size_t names_at = id_at + id_len + 1;
	char *block = static_cast<char *>(kzalloc(names_at + names_room, GFP_KERNEL));
	if (!block)
		return -ENOMEM;
	auto *def = reinterpret_cast<mtdparts_definition *>(block + node_at);
	def->parts = reinterpret_cast<mtd_partition_spec *>(block);
	def->num_parts = count;
	def->mtd_id = block + id_at;
	memcpy(def->mtd_id, mtd_id, id_len);

	// Second pass: fill the records and write the names.
	char *name = block + names_at;
	p = *s;
	for (int i = 0; i < count; i++) {
		mtdparts_item item;
		mtdparts_read_item(&p, i, &item);
		mtd_partition_spec *spec = &def->parts[i];
		spec->size = item.size;
		spec->offset = item.offset;
		spec->flag_mask = item.mask;
		spec->name = name;
		if (item.name) {
			memcpy(name, item.name, item.name_len);
			name += item.name_len + 1;
		} else {
			int len = mtdparts_default_name(name, 32, i);
			name += len + 1;
		}
		if (*p == ',')
			p++;
	}
	def->next = mtdparts_definitions;
	mtdparts_definitions = def;
	*s = p;
	return 0;
}

// Definitions parsed before an error stay. A ";" promises another
// definition: one that ends the text is an empty definition, without its
// mtd-id.
int mtdparts_parse_text(const char *s)
{
	if (!*s)
		return 0;
	for (;;) {
		const char *colon = strchr(s, ':');
		if (!colon) {
			printk(KERN_ERR "mtd: no mtd-id\n");
			return -EINVAL;
		}
		const char *p = colon + 1;
		int err = mtdparts_read_definition(&p, s, static_cast<size_t>(colon - s));
		if (err)
			return err;
		if (!*p)
			break;
		if (*p != ';') {
			printk(KERN_ERR "mtd: bad character after partition (%c)\n", *p);
			return -EINVAL;
		}
		s = p + 1;
	}
	return 0;
}

// Resolves the markers in place against the master's size: later requests
// for the same name see these offsets and sizes.
void mtdparts_resolve(mtdparts_definition *def, const mtd_device *master)
{
	u64 cur = 0;
	for (int i = 0; i < def->num_parts;) {
		mtd_partition_spec *spec = &def->parts[i];
		if (spec->offset == MTDPARTS_OFFSET_NEXT)
			spec->offset = cur;
		else
			cur = spec->offset;
		if (spec->size == MTDPARTS_SIZE_REST)
			spec->size = master->size - cur;
		if (cur + spec->size > master->size) {
			printk(KERN_WARNING "mtd: %s: partitioning exceeds flash size, truncating\n", def->mtd_id);
			spec->size = master->size - cur;
		}
		cur += spec->size;
		if (!spec->size) {
			printk(KERN_WARNING "mtd: %s: skipping zero sized partition\n", def->mtd_id);
			def->num_parts--;
			memmove(spec, spec + 1, sizeof(*spec) * static_cast<size_t>(def->num_parts - i));
			continue;
		}
		i++;
	}
}

}  // namespace

int cmdlinepart_parse(mtd_device *master, mtd_partition_spec **parts, void *)
{
	if (!mtdparts_parsed) {
		mtdparts_parsed = true;
		if (mtdparts_text) {
			int err = mtdparts_parse_text(mtdparts_text);
			if (err)
				return err;
		}
	}
	mtdparts_definition *def = mtdparts_definitions;
	while (def && master->name && strcmp(def->mtd_id, master->name))
		def = def->next;
	if (!def)
		return 0;
	mtdparts_resolve(def, master);
	*parts = static_cast<mtd_partition_spec *>(
		kmemdup(def->parts, sizeof(mtd_partition_spec) * static_cast<size_t>(def->num_parts), GFP_KERNEL));
	if (!*parts)
		return -ENOMEM;
	return def->num_parts;
}

int mtdparts_option(char *text)
{
	mtdparts_text = text;
	return 1;
}
boot_setup("mtdparts=", mtdparts_option);

#ifdef QUARN_HOST_TEST
void mtdparts_forget(const char *text, const char *param)
{
	mtdparts_text = text;
	mtdparts = const_cast<char *>(param);
	mtdparts_parsed = false;
	mtdparts_definitions = nullptr;
}
#endif

namespace {

mtd_parser cmdline_parser = {
	.name = "cmdlinepart",
	.parse = cmdlinepart_parse,
	.kind = MTD_PARSER_GENERAL,
};

}  // namespace

// The parameter, when set, replaces the boot option's text.
void cmdlinepart_take_parameter()
{
	if (mtdparts)
		mtdparts_text = mtdparts;
}

int cmdlinepart_init()
{
	cmdlinepart_take_parameter();
	register_mtd_parser(&cmdline_parser);
	return 0;
}
device_initcall(cmdlinepart_init);

}  // namespace quarn
