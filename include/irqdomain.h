// Interrupt domains: a controller's hardware interrupt numbers mapped to
// line numbers, by a linear map for small numbers and a tree above it.
#pragma once

#include "list.h"
#include "radix_tree.h"
#include "types.h"

namespace quarn {

struct irq_domain;

// What a firmware description would give: a node (none on this board)
// and the interrupt specifier cells.
struct irq_specifier {
	void *node;
	int cell_count;
	u32 cells[16];
};

struct irq_domain_operations {
	// Non-zero when the domain serves the node.
	int (*match)(irq_domain *domain, void *node);
	// 0, or an error; -1 means the line is protected: refuse silently.
	int (*map)(irq_domain *domain, unsigned int line, unsigned long hw_number);
	void (*unmap)(irq_domain *domain, unsigned int line);
	int (*xlate)(irq_domain *domain, void *node, const u32 *cells, unsigned int cell_count,
		     unsigned long *hw_number, unsigned int *type);
};

struct irq_domain {
	list_link link;
	const char *name;
	const irq_domain_operations *ops;
	void *controller_data;
	u32 flags;
	void *firmware_node;
	void *generic_chip;
	unsigned long hw_limit;
	unsigned int direct_limit;
	unsigned int linear_size;
	radix_tree_head revmap_tree;  // hardware numbers from linear_size on
	u32 linear_map[];             // line numbers; 0 = unmapped
};

extern const irq_domain_operations irq_domain_simple_ops;

irq_domain *__irq_domain_add(void *node, unsigned int size, unsigned long hw_limit,
			     unsigned int direct_limit, const irq_domain_operations *ops,
			     void *controller_data);
irq_domain *irq_domain_add_simple(void *node, unsigned int size, unsigned int first_line,
				  const irq_domain_operations *ops, void *controller_data);
irq_domain *irq_domain_add_legacy(void *node, unsigned int size, unsigned int first_line,
				  unsigned long first_hw_number, const irq_domain_operations *ops,
				  void *controller_data);
void irq_domain_remove(irq_domain *domain);
irq_domain *irq_find_host(void *node);
void irq_set_default_host(irq_domain *domain);

int irq_domain_associate(irq_domain *domain, unsigned int line, unsigned long hw_number);
void irq_domain_associate_many(irq_domain *domain, unsigned int first_line,
			       unsigned long first_hw_number, int count);
// These return the line, or 0 when nothing was (or could be) mapped.
unsigned int irq_create_mapping(irq_domain *domain, unsigned long hw_number);
int irq_create_strict_mappings(irq_domain *domain, unsigned int first_line,
			       unsigned long first_hw_number, int count);
unsigned int irq_create_direct_mapping(irq_domain *domain);
unsigned int irq_create_of_mapping(const irq_specifier *spec);
unsigned int irq_find_mapping(irq_domain *domain, unsigned long hw_number);
void irq_dispose_mapping(unsigned int line);

int irq_domain_xlate_onecell(irq_domain *domain, void *node, const u32 *cells, unsigned int cell_count,
			     unsigned long *hw_number, unsigned int *type);
int irq_domain_xlate_twocell(irq_domain *domain, void *node, const u32 *cells, unsigned int cell_count,
			     unsigned long *hw_number, unsigned int *type);
int irq_domain_xlate_onetwocell(irq_domain *domain, void *node, const u32 *cells,
				unsigned int cell_count, unsigned long *hw_number, unsigned int *type);

}  // namespace quarn
