#pragma once

// Reading a module's API table: where it must end and what each record must
// hold. The loader refuses a table by these rules; zefhost --check reports
// every break of them.

#include <cstddef>
#include <string>
#include <vector>

#include "host/host.h"

namespace orvahost {

/// What walking a table found: the complete records, and a sentence for
/// each rule a record or the table broke, in table order.
struct TableReading {
    std::vector<const APIEntry*> records;  ///< the complete records, each triple once
    std::vector<std::string> problems;     ///< empty when the table keeps every rule
};

/// How many records fit from `table` to the end of the data object it lies
/// in, as the dynamic symbol table sizes that object (a module's gTable);
/// Registry::kMaxRecords when no sized object holds it (a table built at
/// run time, or one in a file without symbol sizes). `object` is set to the
/// object's name and size, for messages.
std::size_t RecordsWithinObject(const APIEntry* table, std::string* object);

/// Walks `table` up to its all-zero end record, reading at most `limit`
/// records. A record that is not the end record needs its API name, method
/// and handler; no (API, version, method) may come twice; the end record
/// must come within `limit`. `object` names where the table lies, for the
/// sentence about a missing end record.
TableReading ReadTable(const APIEntry* table, std::size_t limit, const std::string& object);

/// "API vVERSION METHOD", "(no api)" or "(no method)" for what is missing.
std::string DescribeRecord(const APIEntry& entry);

}  // namespace orvahost
