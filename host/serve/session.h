#pragma once

// One connection: reads a request, has the front screen it, gives its call
// to the CallRunner, writes the answer, and reads the next. From the moment
// the listener posts it a socket, the only code that touches that socket
// (the listener accepts it, reads its peer's address, sets it up and may
// close it at the cap, all on the first loop's thread, before the post).
// Every step runs on the connection's loop's thread, but for MakeCall(),
// which runs where the CallRunner puts it.
//
// A session is in one phase at a time, and each asynchronous step is a
// pair: Do...() starts it, On...() takes its completion.
//
//   idle            waiting for a request's first bytes (DoWaitForBytes,
//                   OnReadable)
//   reading a head  some of the head is in (DoReadHead, OnHead)
//   reading a body  the head was screened (DoReadBody, OnBody)
//   calling         the handler's call is out (DoCall, then Answered or
//                   NotAnswered)
//   writing         a reply is under way, or the 100 Continue before a
//                   body (DoWrite, DoWriteRest, OnWritten; DoSendContinue,
//                   OnContinueSent)
//   closing         the reply ended the connection: what the client still
//                   sends is read and dropped (DoDrain, OnDrained); also
//                   once the socket is closed
//
// A deadline that passes cuts the connection, and the log's line names the
// phase it cut.
//
// Who touches what, and when:
//
//   member           thread                  when
//   ---------------  ----------------------  ------------------------------
//   socket_          the loop's              always (the listener's before
//                                            the session is made)
//   buffer_, head_,  the loop's              always; made when a request's
//   parser_, view_                           first bytes arrive, freed while
//                                            idle; a call under way reads
//                                            none of them
//   call_            the loop's, then the    made on the loop; while the
//                    caller's; its target    call is out MakeCall() alone
//                    is read by others too   changes it (the loop's thread,
//                                            or a handler thread); freed on
//                                            the loop when the answer is
//                                            back. Its target is left as it
//                                            is until then: the calling
//                                            thread's record (hand_on.h)
//                                            names the call by it, to the
//                                            stop's report under the
//                                            record's lock, and to the
//                                            caller's own last words
//   answerMemory_    the loop's; its bytes   made when the call goes out,
//                    the caller's, then the  freed when the answer is back;
//                    loop's                  the answer is put in it to go
//                                            to the loop
//   phase_,          the loop's              set by the steps, read by the
//   deadline_                                sweep (also the loop's)
//   presentedToken_, the loop's              per request
//   started_
//   connection_      the loop's writes,      idleSince and authenticated are
//                    the listener reads      atomics the cap reads (on the
//                                            first loop's thread)
//   everything else  the loop's
//
// A session is held by the operation it waits for, or by the CallRunner
// while its call is out; its last hold always ends on its loop's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "host/http_front.h"
#include "host/serve/call_runner.h"
#include "host/serve/context.h"
#include "host/serve/head_buffer.h"
#include "host/serve/listener.h"
#include "host/serve/loops.h"

namespace orvahost {
namespace serve {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// What a session is given.
struct SessionParts {
    const Context& context;
    Loop& loop;
    CallRunner& runner;
    Listener& listener;
};

// What a connection is doing; the log names it when a deadline cuts it.
enum class Phase { kIdle, kReadingHead, kReadingBody, kCalling, kWriting, kClosing };
const char* PhaseName(Phase phase);

class Session final : public std::enable_shared_from_this<Session>,
                      public Timed,
                      public Displaceable,
                      public CallClient {
public:
    Session(const SessionParts& parts, Socket socket, std::string peer,
            std::shared_ptr<Connection> connection);
    ~Session();

    // On the loop's thread, once made.
    void Start();

    // Timed, on the loop's thread.
    Clock::rep CheckDeadline(Clock::time_point now) override;
    void OnStop() override;
    // Displaceable, on the loop's thread.
    void Displace() override { Close(); }
    // CallClient.
    std::optional<Answer> MakeCall() override;
    void Answered(Answer answer) override;
    void NotAnswered() override;
    HandlerMemory& AnswerMemory() override { return *answerMemory_; }

private:
    void ExpectAt(Clock::time_point at);
    void ExpectWithin(std::chrono::milliseconds time, Clock::time_point now = Clock::now());
    void ExpectNothing();
    void LogCut();

    void NextRequest();
    void DoWaitForBytes();
    void OnReadable(boost::system::error_code ec);
    void DoReadHead();
    void OnHead(boost::system::error_code ec);
    void NewParser();
    void LetGoOfReading();
    void Screen();
    void DoSendContinue();
    void OnContinueSent(boost::system::error_code ec);
    void DoReadBody();
    void OnBody(boost::system::error_code ec);
    void OnReadError(boost::system::error_code ec);
    void DropTrailers();
    void DoCall();
    void EndCall();
    void Reply(Answer answer);
    void DoWrite(Answer answer, bool keepAlive);
    void LogReply(const Answer& answer);
    void WriteEnvelope(int status, const std::string& envelope, bool keepAlive);
    void DoWriteRest(bool keepAlive);
    void OnWritten(boost::system::error_code ec, bool keepAlive);
    void DoDrain();
    void OnDrained(boost::system::error_code ec, std::size_t got);
    void Close();
    void LogEvent(const std::string& what);
    void OutOfMemory();

    const Context& context_;
    Loop& loop_;
    CallRunner& runner_;
    Listener& listener_;
    Socket socket_;
    boost::beast::flat_buffer buffer_;
    HeadBuffer head_{buffer_};
    std::unique_ptr<std::optional<RequestParser>> parser_;
    // The front's view of the request under way, made once at its head.
    FrontRequest view_;
    // A reply the general path writes, until it is written.
    std::unique_ptr<boost::beast::http::response<boost::beast::http::string_body>> response_;
    // What a reply's first write left, while it is written.
    std::unique_ptr<std::string> unsent_;
    std::unique_ptr<Call> call_;
    std::unique_ptr<HandlerMemory> answerMemory_;
    std::string peer_;
    std::shared_ptr<Connection> connection_;
    Clock::time_point started_;
    Clock::rep deadline_ = kNoDeadline;
    Phase phase_ = Phase::kIdle;
    bool presentedToken_ = false;
    std::uint32_t headFields_ = 0;  // a head's fields fit in its bounded size
    std::unique_ptr<char[]> drain_;
    std::size_t drained_ = 0;
};

}  // namespace serve
}  // namespace orvahost
