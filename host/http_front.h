#pragma once

// The serving mode's rules, apart from its transport: which requests get in
// (Host, Origin, token), where each path goes, how an /api request's fields
// become a handler's call, and what every refusal says. A request in, an
// answer out, no socket and no HTTP library, so that every rule can be
// checked in-process; the serving core's sessions (host/serve/) read,
// frame and write.
//
// A request meets the front twice, and a handler's call a third time:
//   Screen()  at the head, before the body is read: a refusal, or the page
//             and its files, answered at once; else nothing, and the body is
//             read. A head that can be read two ways (a field that must be
//             single given twice, a field folded over lines, a length that
//             is a list) is refused first, 400 with the connection closed,
//             whatever the path and whoever sent it.
//   Decide()  the whole request: an answer the host makes itself (a bad
//             field, the method list), or the Call a handler is to make.
//   Run()     the Call: the handler's answer.
// The transport asks Screen() and Decide() on the connection's event-loop
// thread. It makes Run() there too while a handler thread is idle, whose room
// the call then takes (the loop goes on on another thread if the call lasts);
// else a handler thread makes it. Nothing here keeps state between the
// calls, so any thread may make any of them. AnswerHere() runs all three on
// the calling thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/host.h"

namespace orvahost {

constexpr char kApiPath[] = "/api";
// The log's word for what a request did not name.
constexpr char kAbsentText[] = "-";

// What the front reads of a request, as the transport parsed it. The views
// must outlive the calls that read them.
struct FrontRequest {
    std::string_view method;  // as sent: "GET"
    std::string_view target;  // path and query
    // In the order received; names are compared without regard to case.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string_view body;
    // A field went on over a line of its own (obs-fold), which the
    // transport's parser would join into one: FoldsALine() of the head as
    // it was sent.
    bool foldedLine = false;
};

// Whether a request head as sent, through its blank line, continues a
// field on a line that starts with a blank (obs-fold). Another reader of
// the request may take that line for a field of its own, or for the end of
// the head.
bool FoldsALine(std::string_view head);

// What a request gets back, and what its log line says.
struct Answer {
    int status = 200;
    int code = 0;  // the envelope's error code, 0 for success
    std::string body;
    std::string contentType;
    // Beside the type and length, which the transport sets.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target = kAbsentText;  // "API vVERSION METHOD" for /api, else the path
    std::string problem;               // why the host made the reply itself
    bool close = false;                // the connection cannot carry another request
};

// A complete /api request, checked, that a handler is to answer.
struct Call {
    std::string api;
    int version = 0;
    std::string method;
    std::string target;  // "API vVERSION METHOD", for the log
    Request request;
};

// Decide()'s result: the answer, or the call for Run().
using Decision = std::variant<Answer, std::unique_ptr<Call>>;

// An error envelope with the status and the reason for the log; JSON, for
// the replies that only programs read.
Answer Refusal(int status, int code, std::string problem);

// Request text made safe for a one-line log: no control bytes, no line
// breaks, bounded length. Spaces are kept only where the text is ours.
std::string Printable(std::string_view text, bool keepSpaces);
// The same, appended to `out`: the log line is built in place.
void AppendPrintable(std::string_view text, bool keepSpaces, std::string* out);

// Compares the whole of `expected` whatever is given, so that the time
// tells nothing about how much of it matched.
bool ConstantTimeEquals(std::string_view given, const std::string& expected);

// A --allow-host value: NAME, NAME:PORT, [V6] or [V6]:PORT, the port a
// number from 1 to 65535. False with a message.
bool CheckAllowedHost(const std::string& entry, std::string* problem);

class Front {
public:
    struct Settings {
        // Empty: no token is asked for.
        std::string token;
        // NAME admits NAME with the listening port or none; NAME:PORT admits
        // exactly that, for a name and port a tunnel or proxy forwards.
        std::vector<std::string> allowedHosts;
        // The listening address as a Host header names it ("[::1]" for v6),
        // and the listening port.
        std::string listenHost;
        int port = 0;
    };

    // The registry must not change while the front lives.
    Front(const Registry& registry, Settings settings);

    std::optional<Answer> Screen(const FrontRequest& request) const;
    Decision Decide(const FrontRequest& request) const;
    // Takes the call's target into the answer.
    Answer Run(Call& call) const;

    // Whether its one bearer header holds the server's token. The header
    // is the only credential: the host sets no cookie, so nothing that a
    // browser adds on its own to a request (which another page can make it
    // send) ever counts.
    bool PresentsToken(const FrontRequest& request) const;
    // Whether a Host header's value names this server: the listening
    // address or a loopback name, with its port or none, or an allowed
    // entry. A page from elsewhere that a name was rebound for sends that
    // name, so it never reads a reply.
    bool HostAllowed(std::string_view host) const;

private:
    bool Authorized(const FrontRequest& request) const;
    Answer Page(const FrontRequest& request, std::string_view path) const;

    const Registry& registry_;
    Settings settings_;
};

// Screen, Decide and Run in turn on this thread: what the server answers.
Answer AnswerHere(const Front& front, const FrontRequest& request);

}  // namespace orvahost
