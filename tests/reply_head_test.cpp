// The envelope reply's head written as text must be the general reply
// path's, byte for byte: clients see one server, whichever path answered.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <boost/beast/http.hpp>

#include "host/reply_head.h"
#include "tests/support/alloc_fail.h"

namespace {

namespace http = boost::beast::http;

// The reply as the general path builds it, written by the HTTP library.
std::string LibraryReply(int status, bool keepAlive, const std::string& body) {
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<http::status>(status));
    response.set(http::field::content_type, orvahost::kEnvelopeType);
    response.set(http::field::cache_control, orvahost::kNoStore);
    response.body() = body;
    response.keep_alive(keepAlive);
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    return text.str();
}

TEST(EnvelopeHead, IsTheLibrarysHeadForEveryStatusAndConnection) {
    const int statuses[] = {200, 400, 401, 403, 404, 405, 413, 431, 500, 501, 503};
    const std::string bodies[] = {"{}", "{\"success\":false,\"error\":{\"code\":103}}",
                                  std::string(100000, 'x')};
    for (const int status : statuses) {
        for (const bool keepAlive : {true, false}) {
            for (const std::string& body : bodies) {
                std::string ours;
                orvahost::AppendEnvelopeHead(status, keepAlive, body.size(), &ours);
                ours += body;
                EXPECT_EQ(ours, LibraryReply(status, keepAlive, body))
                    << "status " << status << (keepAlive ? " kept alive" : " closing")
                    << ", body of " << body.size();
            }
        }
    }
}

// The longest head there is, whatever the status, connection and length,
// is built in one allocation: the room is reserved at once.
TEST(EnvelopeHead, IsBuiltInOneAllocation) {
    const int statuses[] = {200, 400, 413, 431, 500, 501, 503, 505};
    for (const int status : statuses) {
        for (const bool keepAlive : {true, false}) {
            for (const std::size_t length : {std::size_t{0}, SIZE_MAX}) {
                std::string head;
                // A second allocation would throw.
                zeftest::ArmAllocationFailure(2);
                EXPECT_NO_THROW(orvahost::AppendEnvelopeHead(status, keepAlive, length, &head))
                    << status << ", " << length;
                EXPECT_EQ(zeftest::AllocationsSinceArm(), 1) << status << ", " << length;
                EXPECT_FALSE(zeftest::DisarmAllocationFailure()) << status << ", " << length;
                EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
            }
        }
    }
}

TEST(EnvelopeHead, AppendsToWhatIsThere) {
    std::string text = "before";
    orvahost::AppendEnvelopeHead(200, true, 2, &text);
    EXPECT_EQ(text.rfind("beforeHTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

}  // namespace
