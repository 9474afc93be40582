#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "module/export.h"
#include "module/orva_api.h"

namespace ORVA_ZEF {

// The ordering of list entries by one member. Derive and override Compare
// for an ordering of your own; the sorter always calls it virtually.
class ZEF_API JsonCompare {
public:
    JsonCompare();
    ~JsonCompare();

    std::string GetSortBy() const;
    void SetSortBy(const std::string& sortBy);
    bool GetSortDecreasing() const;
    void SetSortDecreasing(bool decreasing);

    // True when first must come before second.
    virtual bool Compare(const Json::Value& first, const Json::Value& second) const;
    bool CompareByKey(const Json::Value& first, const Json::Value& second,
                      const std::string& name) const;

private:
    std::string sortBy_;
    bool decreasing_;
};

// The comparison object handed to the sort. It refers to its comparator,
// which must outlive it; changes to the comparator apply to later uses.
class ZEF_API JsonSorter {
public:
    // Not explicit: other modules copy-initialise it (JsonSorter s = compare;).
    JsonSorter(const JsonCompare& compare);

    bool operator()(const Json::Value& first, const Json::Value& second) const;

    // Writes entries [offset, offset + limit) of the list to out as an array.
    // limit -1 means to the end. Returns 0, or -1 for offset < 0 or
    // limit < -1 (out untouched).
    int FilterJson(Json::Value& out, const std::vector<Json::Value>& list, int offset,
                   int limit) const;
    // Writes the sorted page to out[key], its count to out["total"] and the
    // offset to out["offset"]; limit 0 writes only the list's size to "total".
    // Every page is a slice of one order of the whole list, in which entries
    // that compare equal keep their list order: pages never overlap.
    // Returns 0, or -1 for offset < 0 or limit < -1 (out untouched).
    int SortAndFilterJsonByKey(Json::Value& out, const std::string& key,
                               const std::vector<Json::Value>& list, int offset, int limit) const;

private:
    const JsonCompare& compare_;
};

// Reserved for masking list entries; does nothing and returns 0.
ZEF_API int SortAndMaskJson(Json::Value& out, const std::string& key,
                            std::vector<Json::Value>& list, ORVA::APIRequest& request,
                            JsonCompare& compare);

}  // namespace ORVA_ZEF
