#pragma once

/// \file
/// Sorting and paging of JSON lists.
///
/// A page's reply counts what is on the page: its "total" is the number of
/// entries the page holds, not the size of the list. The whole count comes
/// from the same call with limit 0, which writes only "total", the size of
/// the whole list (JsonSorter::SortAndFilterJsonByKey).

#include <string>
#include <vector>

#include <json/value.h>

#include "module/export.h"
#include "module/orva_api.h"

namespace ORVA_ZEF {

/// The ordering of list entries by one member. Derive and override Compare
/// for an ordering of your own; the sorter always calls it virtually.
/// A sort reads its comparator all along: make one per call, and change it
/// only while no sort uses it.
///
/// \snippet reference_examples_test.cpp JsonCompare-settings
///
/// It has no virtual destructor, by design: its binary interface is fixed,
/// and derived comparators are objects of their own that are never deleted
/// through a JsonCompare pointer. Keep a derived comparator by value or
/// delete it through its own type.
class ZEF_API JsonCompare {
public:
    /// Sorts by no member (the list keeps its order), increasing.
    /// \snippet reference_examples_test.cpp JsonCompare-settings
    JsonCompare();
    /// Destroys the comparator; not virtual (see the class).
    ~JsonCompare();

    /// The member entries are ordered by; empty: none.
    /// \snippet reference_examples_test.cpp JsonCompare-settings
    std::string GetSortBy() const;
    /// Orders entries by member `sortBy`; empty keeps the list's order.
    /// \snippet reference_examples_test.cpp JsonCompare-settings
    void SetSortBy(const std::string& sortBy);
    /// True when the order is decreasing.
    /// \snippet reference_examples_test.cpp JsonCompare-settings
    bool GetSortDecreasing() const;
    /// Decreasing (true) or increasing (false) order.
    /// \snippet reference_examples_test.cpp JsonCompare-settings
    void SetSortDecreasing(bool decreasing);

    /// True when `first` must come before `second`: CompareByKey on the
    /// sort member. Override it for an ordering of your own; it must not
    /// change the comparator.
    ///
    /// \snippet reference_examples_test.cpp Compare-override
    ///
    /// and the sorter that uses it:
    /// \snippet reference_examples_test.cpp Compare-override-use
    virtual bool Compare(const Json::Value& first, const Json::Value& second) const;
    /// True when first[name] comes before second[name]. When the first
    /// member is a string, both are compared as text ignoring ASCII case
    /// (strcasecmp); otherwise as JSON values (null before numbers before
    /// strings and so on). A missing member is null. Decreasing order
    /// reverses the result. May throw Json::LogicError when a string is
    /// compared with an array or object.
    ///
    /// \snippet reference_examples_test.cpp CompareByKey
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
/// together hold every entry once. The reply's "total" is the page's count;
/// limit 0 gives the whole list's (a count without a page).
class ZEF_API JsonSorter {
public:
    /// A sorter on `compare`, which it refers to and does not copy.
    /// Not explicit: other modules copy-initialise it (JsonSorter s = compare;).
    /// \snippet reference_examples_test.cpp SortAndFilterJsonByKey
    JsonSorter(const JsonCompare& compare);

    /// The comparator's Compare(first, second), called virtually: the
    /// sorter is a comparison for std::sort too.
    ///
    /// \snippet reference_examples_test.cpp Compare-override-use
    bool operator()(const Json::Value& first, const Json::Value& second) const;

    /// Writes entries [offset, offset + limit) of the list, in list order,
    /// to `out` as an array (replacing what it held).
    /// \return 0, or -1 for offset < 0 or limit < -1, with `out` untouched.
    ///
    /// \snippet reference_examples_test.cpp FilterJson
    int FilterJson(Json::Value& out, const std::vector<Json::Value>& list, int offset,
                   int limit) const;
    /// Writes the sorted page to out[key], the number of entries on the page
    /// to out["total"] and the offset to out["offset"]; other members of
    /// `out` are kept. With limit 0 it writes only out["total"], and that is
    /// the size of the whole list. Without a sort member the page is in list
    /// order.
    /// \return 0, or -1 for offset < 0 or limit < -1, with `out` untouched.
    ///         An exception from the comparison leaves `out` untouched too.
    ///
    /// \snippet reference_examples_test.cpp SortAndFilterJsonByKey
    ///
    /// With limit 0, a count:
    /// \snippet reference_examples_test.cpp count-only
    int SortAndFilterJsonByKey(Json::Value& out, const std::string& key,
                               const std::vector<Json::Value>& list, int offset, int limit) const;

private:
    const JsonCompare& compare_;
};

/// Reserved for masking list entries; does nothing, touches none of its
/// arguments and returns 0.
///
/// \snippet reference_examples_test.cpp SortAndMaskJson
ZEF_API int SortAndMaskJson(Json::Value& out, const std::string& key,
                            std::vector<Json::Value>& list, ORVA::APIRequest& request,
                            JsonCompare& compare);

}  // namespace ORVA_ZEF
