/*
 * Measures how far an API table may be read, then walks it and sorts what it finds into usable
 * records and sentences about broken rules. The count and object text from RecordsWithinObject fit
 * ReadTable's limit and object parameters, so the walk can stop at the end of the table's own
 * symbol. A broken record does not stop the walk; only the end record or the limit does.
 */
#include "host/table.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <map>
#include <tuple>

namespace orvahost {

namespace {

// All four fields must be empty: a record with only its version set is not the end, and is
// reported as lacking the other three.
bool IsEndRecord(const APIEntry& entry) {
    return entry.api == nullptr && entry.version == 0 && entry.method == nullptr &&
           entry.handler == nullptr;
}

// "its API name", "its API name and its handler", ...: the fields a record
// that is not the end record lacks.
std::string MissingFields(const APIEntry& entry) {
    std::vector<std::string> missing;
    if (entry.api == nullptr) {
        missing.emplace_back("its API name");
    }
    if (entry.method == nullptr) {
        missing.emplace_back("its method name");
    }
    if (entry.handler == nullptr) {
        missing.emplace_back("its handler");
    }
    std::string text;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // Two entries join as "A and B", three as "A, B and C"; testing i == 0 first keeps a lone
        // entry free of any joiner.
        text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    return text;
}

// Records are named as a developer counts them in the table's source: the
// first one is record 1.
std::string RecordAt(std::size_t index) {
    return "record " + std::to_string(index + 1);
}

std::string Records(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " record" : " records");
}

}  // namespace

std::string DescribeRecord(const APIEntry& entry) {
    return std::string(entry.api != nullptr ? entry.api : "(no api)") + " v" +
           std::to_string(entry.version) + " " +
           (entry.method != nullptr ? entry.method : "(no method)");
}

std::size_t RecordsWithinObject(const APIEntry* table, std::string* object) {
    Dl_info info{};
    ElfW(Sym)* symbol = nullptr;
    if (dladdr1(table, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 ||
        symbol == nullptr || info.dli_saddr == nullptr || symbol->st_size == 0) {
        *object = "";
        return Registry::kMaxRecords;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    const auto end = begin + symbol->st_size;
    const auto at = reinterpret_cast<std::uintptr_t>(table);
    // Past this check end - at cannot wrap around.
    if (at < begin || at >= end) {
        *object = "";
        return Registry::kMaxRecords;
    }
    *object = std::string(info.dli_sname != nullptr ? info.dli_sname : "the table") + " (" +
              std::to_string(symbol->st_size) + " bytes)";
    // The division drops a partial record at the end: with 32-byte records, 96 bytes left give 3
    // and 90 give 2.
    return (end - at) / sizeof(APIEntry);
}

TableReading ReadTable(const APIEntry* table, std::size_t limit, const std::string& object) {
    TableReading reading;
    std::map<std::tuple<std::string, int, std::string>, std::size_t> seen;
    for (std::size_t i = 0;; ++i) {
        // Tested before table[i] is touched, so a limit of 3 reads indexes 0 to 2 and the end
        // record must be among them.
        if (i == limit) {
            reading.problems.push_back(
                "the API table has no end record: " +
                (object.empty() ? "none comes within " + Records(limit)
                                : object + " ends after " + Records(limit) + " without one") +
                "; end the table with the all-zero record {nullptr, 0, nullptr, nullptr}");
            return reading;
        }
        const APIEntry& entry = table[i];
        if (IsEndRecord(entry)) {
            return reading;
        }
        const std::string missing = MissingFields(entry);
        if (!missing.empty()) {
            reading.problems.push_back(RecordAt(i) + " of the table, counting from 1, (" +
                                       DescribeRecord(entry) + ") lacks " + missing);
            // Skipping here keeps null names out of the std::string key below.
            continue;
        }
        // The key compares names by text, not by pointer. A failed emplace keeps the first index,
        // so a third copy is also reported against the first.
        const auto placed =
            seen.emplace(std::make_tuple(entry.api, entry.version, entry.method), i);
        if (!placed.second) {
            reading.problems.push_back(
                RecordAt(i) + " of the table, counting from 1, (" + DescribeRecord(entry) +
                ") is already bound by " + RecordAt(placed.first->second) +
                "; the host refuses the second binding, so " + RecordAt(i) + "'s handler for " +
                DescribeRecord(entry) + " is never called");
            continue;
        }
        // Points into the caller's table, which must outlive the reading.
        reading.records.push_back(&entry);
    }
}

}  // namespace orvahost
