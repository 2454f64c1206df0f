// A node's own copy of an automation table: the table, its property, method and event
// sets and all their items in one pool block, the pointers inside it pointing into the
// block, so a node can be freed without regard to the template or other nodes.
#pragma once

#include "platform/ks/ks_automation.h"

// Null for a null template or when the pool has nothing.
KSAUTOMATION_TABLE* CopyAutomationTable(const KSAUTOMATION_TABLE* table);
void FreeAutomationTable(KSAUTOMATION_TABLE* copy);
