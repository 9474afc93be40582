// The peer the served path is measured against: a bare hello-world server on
// the HTTP library the host used to serve with, answering the same 63-byte
// envelope at /api on every request. Prints its port, then serves until killed.

#include <cstdio>

#include <httplib.h>

int main() {
    static const char kEnvelope[] =
        R"({"success":true,"data":{"enable":false,"is_multi_client":true}})";
    httplib::Server server;
    server.set_tcp_nodelay(true);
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
