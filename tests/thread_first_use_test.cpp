// What the host keeps for each thread of its own (the field rule's reader,
// the writer of a reply's JSON) is made at the thread's first use. When
// memory is out then, the use throws as any allocation does, for its caller
// to answer, and never ends the process; the thread's next use works.

#include <functional>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/host.h"
#include "host/params.h"
#include "tests/support/alloc_fail.h"

namespace {

TEST(ThreadsFirstUse, WithoutMemoryThrowsAndTheNextUseWorks) {
    struct Case {
        const char* label;
        std::function<std::string()> use;
        std::string expected;
    };
    const Case kCases[] = {
        {"the field rule's reader",
         [] { return orvahost::ToLine(orvahost::FieldValue(R"([1,{"a":"b"}])")); },
         R"([1,{"a":"b"}])"},
        {"the writer of a reply's JSON", [] { return orvahost::ToLine(Json::Value(1.5)); }, "1.5"},
    };
    constexpr long kSwept = 12;
    for (const Case& c : kCases) {
        long threw = 0;
        for (long n = 1; n <= kSwept; ++n) {
            std::string got;
            std::thread([&] {
                zeftest::ArmAllocationFailure(n);
                try {
                    got = c.use();
                } catch (const std::bad_alloc&) {
                    ++threw;
                } catch (const Json::RuntimeError&) {
                    ++threw;  // the library's word for memory it could not get
                }
                zeftest::DisarmAllocationFailure();
                if (got.empty()) {
                    got = c.use();
                }
            }).join();
            EXPECT_EQ(got, c.expected) << c.label << ", allocation " << n;
        }
        EXPECT_GT(threw, 0) << c.label;
    }
}

}  // namespace
