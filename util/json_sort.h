#pragma once

/// \file
/// Sorting and paging of JSON lists.

#include <string>
#include <vector>

#include <json/value.h>

#include "module/export.h"
#include "module/orva_api.h"

namespace ORVA_ZEF {

/// The ordering of list entries by one member. Derive and override Compare
/// for an ordering of your own; the sorter always calls it virtually.
///
/// It has no virtual destructor, by design: its binary interface is fixed,
/// and derived comparators are objects of their own that are never deleted
/// through a JsonCompare pointer. Keep a derived comparator by value or
/// delete it through its own type.
class ZEF_API JsonCompare {
public:
    /// Sorts by no member (the list keeps its order), increasing.
    JsonCompare();
    /// Destroys the comparator; not virtual (see the class).
    ~JsonCompare();

    /// The member entries are ordered by; empty: none.
    std::string GetSortBy() const;
    /// Orders entries by member `sortBy`; empty keeps the list's order.
    void SetSortBy(const std::string& sortBy);
    /// True when the order is decreasing.
    bool GetSortDecreasing() const;
    /// Decreasing (true) or increasing (false) order.
    void SetSortDecreasing(bool decreasing);

    /// True when `first` must come before `second`: CompareByKey on the
    /// sort member. Override it for an ordering of your own; it must not
    /// change the comparator.
    virtual bool Compare(const Json::Value& first, const Json::Value& second) const;
    /// True when first[name] comes before second[name]. When the first
    /// member is a string, both are compared as text ignoring ASCII case
    /// (strcasecmp); otherwise as JSON values (null before numbers before
    /// strings and so on). A missing member is null. Decreasing order
    /// reverses the result. May throw Json::LogicError when a string is
    /// compared with an array or object.
    bool CompareByKey(const Json::Value& first, const Json::Value& second,
                      const std::string& name) const;

private:
    std::string sortBy_;
    bool decreasing_;
};

/// The comparison object handed to the sort, and the page writer.
///
/// It holds a reference to its comparator, not a copy: the comparator must
/// outlive the sorter, and changes to it (sort member, direction) apply to
/// the sorter's later uses.
///
/// Page rules of FilterJson and SortAndFilterJsonByKey: `offset` is the
/// index of the page's first entry, `limit` the most entries on it (-1: to
/// the end). An offset at or past the end gives an empty page. Every page is
/// a slice of one order of the whole list, in which entries that compare
/// equal keep their list order, so pages of one list never overlap and
/// together hold every entry once.
class ZEF_API JsonSorter {
public:
    /// A sorter on `compare`, which it refers to and does not copy.
    /// Not explicit: other modules copy-initialise it (JsonSorter s = compare;).
    JsonSorter(const JsonCompare& compare);

    /// The comparator's Compare(first, second), called virtually.
    bool operator()(const Json::Value& first, const Json::Value& second) const;

    /// Writes entries [offset, offset + limit) of the list, in list order,
    /// to `out` as an array (replacing what it held).
    /// \return 0, or -1 for offset < 0 or limit < -1, with `out` untouched.
    int FilterJson(Json::Value& out, const std::vector<Json::Value>& list, int offset,
                   int limit) const;
    /// Writes the sorted page to out[key], the number of entries on the page
    /// to out["total"] and the offset to out["offset"]; other members of
    /// `out` are kept. With limit 0 it writes only out["total"], and that is
    /// the size of the whole list. Without a sort member the page is in list
    /// order.
    /// \return 0, or -1 for offset < 0 or limit < -1, with `out` untouched.
    ///         An exception from the comparison leaves `out` untouched too.
    int SortAndFilterJsonByKey(Json::Value& out, const std::string& key,
                               const std::vector<Json::Value>& list, int offset, int limit) const;

private:
    const JsonCompare& compare_;
};

/// Reserved for masking list entries; does nothing, touches none of its
/// arguments and returns 0.
ZEF_API int SortAndMaskJson(Json::Value& out, const std::string& key,
                            std::vector<Json::Value>& list, ORVA::APIRequest& request,
                            JsonCompare& compare);

}  // namespace ORVA_ZEF
