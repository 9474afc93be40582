// The peer the served path is measured against: a bare hello-world server on
// the HTTP library the host used to serve with, answering the same 63-byte
// envelope at /api on every request. Prints its port, then serves until killed.
//
// The library closes a kept-alive connection after 5 requests unless told
// otherwise, so a load test would mostly measure reconnecting; anyone serving
// a steady client raises that, as done here. Its thread pool keeps the
// library's default size: a pool thread stays with one connection while it is
// kept alive, so past that many connections some are never answered, which
// http_compare.sh detects and marks.

#include <cstddef>
#include <cstdio>

#include <httplib.h>

namespace {

constexpr std::size_t kRequestsPerConnection = 100000;

}  // namespace

int main() {
    static const char kEnvelope[] =
        R"({"success":true,"data":{"enable":false,"is_multi_client":true}})";
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.Get("/api", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kEnvelope, "application/json; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
