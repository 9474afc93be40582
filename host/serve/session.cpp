#include "host/serve/session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "host/reply_head.h"
#include "host/serve/serve_log.h"

namespace orvahost {
namespace serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr char kChunked[] = "chunked";
constexpr int kHttpVersion = 11;
// A complete head plus the start of what follows it; the parser takes the
// body out of the buffer as it goes, so the buffer never holds more.
constexpr std::size_t kReadBufferLimit = 2 * kHttpHeadLimit;
// After a reply that ends a connection whose request was not read to its
// end, what the client still sends is read and dropped, within these bounds:
// closing with unread data makes the kernel answer with a reset, which can
// destroy the reply before the client has read it.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::size_t kDrainChunk = 16 * 1024;
// The reply when memory ran out while a request was answered: made of
// nothing that needs memory.
constexpr char kOutOfMemoryReply[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// What the front reads of a parsed head, its `fields` fields; views into it.
void ViewHead(const HttpRequest& request, std::size_t fields, FrontRequest* view) {
    view->method = request.method_string();
    view->target = request.target();
    view->headers.clear();
    view->headers.reserve(fields);
    for (const auto& field : request) {
        view->headers.emplace_back(field.name_string(), field.value());
    }
}

// RFC 9112: the reply to a HEAD is its head alone, with the length the
// body would have had.
bool HeadOnly(const HttpRequest& request) {
    return request.method() == http::verb::head;
}

Answer TransportRefusal(http::status status, std::string problem) {
    Answer answer = Refusal(static_cast<int>(status), kErrorBadParameter, std::move(problem));
    answer.close = true;
    return answer;
}

// The reply to a request the parser could not take; all of them end the
// connection, since where the next request would start is unknown.
Answer ParseRefusal(const beast::error_code& ec, std::size_t bodyLimit) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return TransportRefusal(http::status::request_header_fields_too_large,
                                "request head over " + std::to_string(kHttpHeadLimit) + " bytes");
    }
    if (ec == http::error::body_limit) {
        return TransportRefusal(http::status::payload_too_large,
                                "body over the limit of " + std::to_string(bodyLimit) + " bytes");
    }
    return TransportRefusal(http::status::bad_request,
                            "not a request the server can read: " + ec.message());
}

beast::string_view Trimmed(beast::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// RFC 9112: chunked is the only coding the server reads, so a request
// naming any other, or a list (which would put another before it), cannot be
// framed and is not read further. Refused requests are answered and closed.
std::optional<Answer> TransferCodingRefusal(const HttpRequest& request) {
    const std::size_t fields = request.count(http::field::transfer_encoding);
    if (fields == 0 || fields > 1) {
        return std::nullopt;  // two are refused by the front as any repeat is
    }
    if (request.count(http::field::content_length) != 0 || request.version() < kHttpVersion) {
        return TransportRefusal(http::status::bad_request,
                                "Transfer-Encoding with Content-Length, or in HTTP/1.0");
    }
    if (beast::iequals(Trimmed(request[http::field::transfer_encoding]), kChunked)) {
        return std::nullopt;
    }
    return TransportRefusal(http::status::not_implemented,
                            "Transfer-Encoding other than chunked alone");
}

Answer HostFailure(const std::exception& e) {
    Answer answer = Refusal(static_cast<int>(http::status::internal_server_error), kErrorUnknown,
                            std::string("the host failed while answering: ") + e.what());
    answer.close = true;
    return answer;
}

bool IsPlainEnvelope(const Answer& answer) {
    return answer.contentType == kEnvelopeType && answer.headers.empty() && !answer.body.empty();
}

bool EndsQuietly(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kIdle:
            return "idle";
        case Phase::kReadingHead:
            return "reading a head";
        case Phase::kReadingBody:
            return "reading a body";
        case Phase::kCalling:
            return "calling";
        case Phase::kWriting:
            return "writing";
        case Phase::kClosing:
            return "closing";
    }
    return "?";
}

Session::Session(const SessionParts& parts, Socket socket, std::string peer,
                 std::shared_ptr<Connection> connection)
    : context_(parts.context),
      loop_(parts.loop),
      runner_(parts.runner),
      listener_(parts.listener),
      socket_(std::move(socket)),
      buffer_(kReadBufferLimit),
      peer_(std::move(peer)),
      connection_(std::move(connection)) {}

Session::~Session() {
    loop_.Remove(this);
    listener_.Closed(connection_.get());
}

void Session::Start() {
    loop_.Add(this);
    listener_.Opened(connection_);
    // A reply is first written in place; a socket that cannot take it then
    // says so instead of holding the loop.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    NextRequest();
}

// ---- deadlines, which the loop's sweep checks -------------------------------

void Session::ExpectAt(Clock::time_point at) {
    deadline_ = Ticks(at);
    loop_.RemindAt(deadline_);
}

void Session::ExpectWithin(std::chrono::milliseconds time, Clock::time_point now) {
    ExpectAt(now + time);
}

void Session::ExpectNothing() {
    deadline_ = kNoDeadline;
}

Clock::rep Session::CheckDeadline(Clock::time_point now) {
    if (Ticks(now) < deadline_) {
        return deadline_;
    }
    // The stop's grace is over: everything left is closed, without a line.
    const bool stopped = now == Clock::time_point::max();
    if (phase_ == Phase::kCalling && !stopped) {
        // Past the queue's deadline: answered 503 unless a handler thread
        // has the call already; then it is timed no more.
        const std::shared_ptr<Session> hold = shared_from_this();
        if (!runner_.Expire(this)) {
            ExpectNothing();
        }
        return deadline_;
    }
    if (!stopped) {
        LogCut();
    }
    Close();
    return kNoDeadline;
}

// A connection cut for being late says what it was doing then, but an
// idle one ends silently: a kept-alive client that has no more to ask is no
// event. A drain that runs out ends as it would have. Memory running out
// costs the line alone.
void Session::LogCut() {
    const Settings& settings = context_.settings;
    std::chrono::milliseconds limit{};
    const char* what = nullptr;
    switch (phase_) {
        case Phase::kReadingHead:
            what = "the request head did not arrive within ";
            limit = settings.headTimeout;
            break;
        case Phase::kReadingBody:
            what = "the request body did not arrive within ";
            limit = settings.bodyTimeout;
            break;
        case Phase::kWriting:
            what = "the reply was not read within ";
            limit = settings.writeTimeout;
            break;
        case Phase::kIdle:
        case Phase::kCalling:
        case Phase::kClosing:
            return;
    }
    try {
        LogEvent(std::string("closed: ") + what + std::to_string(limit.count()) + " ms while " +
                 PhaseName(phase_));
    } catch (const std::bad_alloc&) {
        context_.log.OutOfMemory("out of memory logging a connection cut for being late");
    }
}

// When the server stops: a connection that waits for a request ends now;
// one with a request under way ends once it is answered, since no reply
// then keeps a connection.
void Session::OnStop() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kReadingHead) {
        Close();
    }
}

// ---- reading a request --------------------------------------------------------

// At the connection's opening and after each reply that keeps it.
void Session::NextRequest() {
    if (context_.stop.Stopping()) {
        Close();
        return;
    }
    presentedToken_ = false;
    const Clock::time_point now = Clock::now();
    connection_->idleSince.store(Ticks(now), std::memory_order_relaxed);
    ExpectWithin(context_.settings.headTimeout, now);
    if (buffer_.size() != 0) {
        // Sent behind the previous request: its head is read from what is
        // in already.
        phase_ = Phase::kReadingHead;
        NewParser();
        DoReadHead();
        return;
    }
    phase_ = Phase::kIdle;
    LetGoOfReading();
    DoWaitForBytes();
}

// A connection waiting for its next request holds no read buffer or
// parser, only the watched socket. A read is tried only once bytes are
// there: a read tried at once would, in the usual case, find nothing and
// cost a call for it.
void Session::DoWaitForBytes() {
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
}

// The socket is readable: the head is read and parsed here, rather than by
// a read whose completion would wait behind another look at every socket of
// the loop. What is not the whole head in one read is left to the
// asynchronous read.
void Session::OnReadable(beast::error_code ec) {
    NewParser();
    if (ec || phase_ == Phase::kClosing) {
        OnHead(ec);
        return;
    }
    // What the asynchronous read would ask for: the buffer's room without
    // growing, at least a small head's worth.
    const std::size_t room = beast::read_size(buffer_, buffer_.max_size());
    const std::size_t got = socket_.read_some(buffer_.prepare(room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
        // Woken for nothing: still idle, and holding nothing.
        LetGoOfReading();
        DoWaitForBytes();
        return;
    }
    if (ec) {
        // Nothing of a head is in: the end of the connection ends it
        // quietly, as it would between requests.
        OnHead(ec == asio::error::eof ? beast::error_code(http::error::end_of_stream) : ec);
        return;
    }
    buffer_.commit(got);
    phase_ = Phase::kReadingHead;
    head_.consume((*parser_)->put(buffer_.data(), ec));
    if (ec == http::error::need_more) {
        DoReadHead();
        return;
    }
    OnHead(ec);
}

void Session::DoReadHead() {
    http::async_read_header(
        socket_, head_, **parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
}

// A fresh parser for the next request.
void Session::NewParser() {
    if (!parser_) {
        parser_ = std::make_unique<std::optional<RequestParser>>();
    }
    RequestParser& parser = parser_->emplace();
    parser.header_limit(static_cast<std::uint32_t>(kHttpHeadLimit));
    parser.body_limit(context_.settings.bodyLimit);
}

// Before the wait for the next request: an idle connection keeps nothing
// of the previous one.
void Session::LetGoOfReading() {
    parser_.reset();
    view_ = FrontRequest();
    if (buffer_.capacity() != 0) {
        buffer_ = beast::flat_buffer(kReadBufferLimit);
    }
}

void Session::OnHead(beast::error_code ec) {
    ExpectNothing();
    started_ = Clock::now();
    if (ec || phase_ == Phase::kClosing) {
        OnReadError(ec);
        return;
    }
    try {
        Screen();
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
}

// The head is in: the front screens it before the body is read.
void Session::Screen() {
    const HttpRequest& request = (*parser_)->get();
    // Whatever comes after the body is a trailer: read, never taken as a
    // header.
    headFields_ = static_cast<std::uint32_t>(std::distance(request.begin(), request.end()));
    ViewHead(request, headFields_, &view_);
    view_.foldedLine = head_.TakeFolded();
    presentedToken_ = context_.front->PresentsToken(view_);
    if (presentedToken_) {
        connection_->authenticated.store(true, std::memory_order_relaxed);
    }
    // A folded head is the front's 400, whatever its coding says.
    if (std::optional<Answer> refusal =
            view_.foldedLine ? std::nullopt : TransferCodingRefusal(request)) {
        Reply(std::move(*refusal));
        return;
    }
    if (std::optional<Answer> refusal = context_.front->Screen(view_)) {
        refusal->close = refusal->close || !(*parser_)->is_done();
        Reply(std::move(*refusal));
        return;
    }
    if ((*parser_)->is_done()) {
        DoCall();
        return;
    }
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        DoSendContinue();
        return;
    }
    DoReadBody();
}

// The interim reply, written and timed as a reply is; the body follows it.
void Session::DoSendContinue() {
    phase_ = Phase::kWriting;
    auto proceed =
        std::make_shared<http::response<http::empty_body>>(http::status::continue_, kHttpVersion);
    ExpectWithin(context_.settings.writeTimeout);
    http::async_write(socket_, *proceed,
                      [self = shared_from_this(), proceed](beast::error_code ec, std::size_t) {
                          self->OnContinueSent(ec);
                      });
}

void Session::OnContinueSent(beast::error_code ec) {
    if (ec || phase_ == Phase::kClosing) {
        Close();
        return;
    }
    DoReadBody();
}

void Session::DoReadBody() {
    phase_ = Phase::kReadingBody;
    ExpectWithin(context_.settings.bodyTimeout);
    // A read asks for the buffer's room: with room for the whole body, up
    // to the buffer's bound, it comes in a read or two, not 512 bytes at a
    // time.
    const std::uint64_t body = (*parser_)->content_length_remaining().value_or(kReadBufferLimit);
    buffer_.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBufferLimit, buffer_.size() + body)));
    http::async_read(
        socket_, buffer_, **parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
    ExpectNothing();
    if (ec || phase_ == Phase::kClosing) {
        OnReadError(ec);
        return;
    }
    try {
        DropTrailers();
        DoCall();
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
}

// Every read that fails ends here. A connection that ended, or was closed
// (a deadline, the stop, the cap), closes without a reply, and so does a
// body cut short; a head cut short, or anything the parser cannot take, is
// refused, and the refusal ends the connection.
void Session::OnReadError(beast::error_code ec) {
    if (phase_ == Phase::kClosing || EndsQuietly(ec) ||
        (phase_ == Phase::kReadingBody && ec == http::error::partial_message)) {
        Close();
        return;
    }
    Reply(ParseRefusal(ec, context_.settings.bodyLimit));
}

// The parser adds a chunked body's trailer fields to the headers; they come
// after the head's, and go.
void Session::DropTrailers() {
    HttpRequest& request = (*parser_)->get();
    auto field = request.begin();
    for (std::size_t i = 0; i < headFields_ && field != request.end(); ++i) {
        ++field;
    }
    while (field != request.end()) {
        field = request.erase(field);
    }
}

// ---- answering --------------------------------------------------------------

// What the host decides itself is answered at once; a handler's call goes
// to the CallRunner, whose answer comes back through Answered(). Whatever
// the host fails at while answering costs this request a 500.
void Session::DoCall() {
    Decision checked;
    try {
        view_.body = (*parser_)->get().body();
        checked = context_.front->Decide(view_);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        Reply(HostFailure(e));
        return;
    }
    if (auto* answer = std::get_if<Answer>(&checked)) {
        Reply(std::move(*answer));
        return;
    }
    // Made here, where running out of memory still has the loop to answer
    // it: the answer may have to come back through the loop's queue.
    answerMemory_ = std::make_unique<HandlerMemory>();
    call_ = std::move(std::get<std::unique_ptr<Call>>(checked));
    phase_ = Phase::kCalling;
    // Timed while it waits in the queue; the runner answers it, or it is
    // taken by a handler thread before then.
    ExpectAt(runner_.QueueDeadline());
    runner_.Run(shared_from_this(), call_->target, loop_.io());
}

// On the thread the runner chose; none when memory ran out on the way.
std::optional<Answer> Session::MakeCall() {
    try {
        return context_.front->Run(*call_);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        try {
            return HostFailure(e);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
}

// On the loop's thread, the answer back.
void Session::EndCall() {
    call_.reset();
    answerMemory_.reset();
}

// On the loop's thread.
void Session::Answered(Answer answer) {
    EndCall();
    try {
        Reply(std::move(answer));
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
}

// On the loop's thread.
void Session::NotAnswered() {
    EndCall();
    OutOfMemory();
}

void Session::Reply(Answer answer) {
    ExpectNothing();
    phase_ = Phase::kWriting;
    const HttpRequest& request = (*parser_)->get();
    const bool keepAlive =
        !answer.close && !context_.stop.Stopping() && request.keep_alive() && (*parser_)->is_done();
    LogReply(answer);
    if (IsPlainEnvelope(answer)) {
        WriteEnvelope(answer.status, answer.body, keepAlive);
        return;
    }
    DoWrite(std::move(answer), keepAlive);
}

void Session::DoWrite(Answer answer, bool keepAlive) {
    response_ = std::make_unique<http::response<http::string_body>>();
    response_->version(kHttpVersion);
    response_->result(answer.status);
    response_->set(http::field::content_type,
                   answer.contentType.empty() ? kEnvelopeType : answer.contentType);
    response_->set(http::field::cache_control, kNoStore);
    for (const auto& header : answer.headers) {
        response_->set(header.first, header.second);
    }
    response_->body() = std::move(answer.body);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    if (HeadOnly((*parser_)->get())) {
        response_->body().clear();
    }
    ExpectWithin(context_.settings.writeTimeout);
    http::async_write(socket_, *response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                          self->OnWritten(ec, keepAlive);
                      });
}

void Session::LogReply(const Answer& answer) {
    if (!context_.log.Admitted(static_cast<int>(answer.status), presentedToken_)) {
        return;
    }
    RequestLogFields fields;
    fields.peer = peer_;
    fields.method = (*parser_)->get().method_string();
    fields.target = answer.target;
    fields.status = static_cast<int>(answer.status);
    fields.code = answer.code;
    fields.micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
    fields.problem = answer.problem;
    context_.log.Request(fields);
}

// An envelope with no headers of its own, the common reply: its head is
// made as text and given to the kernel with the envelope in one gathered
// write at once. Only what the socket does not take then is copied, to wait
// for it in the session.
void Session::WriteEnvelope(int status, const std::string& envelope, bool keepAlive) {
    std::string head;
    AppendEnvelopeHead(status, keepAlive, envelope.size(), &head);
    const std::string_view body =
        HeadOnly((*parser_)->get()) ? std::string_view() : std::string_view(envelope);
    const std::array<asio::const_buffer, 2> reply{asio::buffer(head), asio::buffer(body)};
    beast::error_code ec;
    std::size_t sent = socket_.write_some(reply, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
        ec = {};
        sent = 0;
    }
    if (ec || sent == head.size() + body.size()) {
        OnWritten(ec, keepAlive);
        return;
    }
    unsent_ = std::make_unique<std::string>();
    if (sent < head.size()) {
        unsent_->append(head, sent, std::string::npos);
        *unsent_ += body;
    } else {
        *unsent_ = body.substr(sent - head.size());
    }
    DoWriteRest(keepAlive);
}

void Session::DoWriteRest(bool keepAlive) {
    ExpectWithin(context_.settings.writeTimeout);
    asio::async_write(
        socket_, asio::buffer(*unsent_),
        [self = shared_from_this(), keepAlive](beast::error_code written, std::size_t) {
            self->unsent_.reset();
            self->OnWritten(written, keepAlive);
        });
}

void Session::OnWritten(beast::error_code ec, bool keepAlive) {
    // Nothing of the reply is needed again: an idle connection holds no
    // copy of it.
    response_.reset();
    ExpectNothing();
    if (ec || phase_ == Phase::kClosing) {
        Close();
        return;
    }
    if (keepAlive) {
        NextRequest();
        return;
    }
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    if ((*parser_)->is_done()) {
        Close();
        return;
    }
    phase_ = Phase::kClosing;
    drain_ = std::make_unique<char[]>(kDrainChunk);
    drained_ = 0;
    ExpectWithin(kDrainTime);
    DoDrain();
}

void Session::DoDrain() {
    socket_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                                self->OnDrained(ec, got);
                            });
}

void Session::OnDrained(beast::error_code ec, std::size_t got) {
    drained_ += got;
    if (ec || drained_ >= kDrainLimit || !socket_.is_open()) {
        Close();
        return;
    }
    DoDrain();
}

// Memory ran out while the request was answered: a reply made of nothing
// that needs memory, unless the reply was under way already, then the
// connection ends.
void Session::OutOfMemory() {
    try {
        context_.log.Rate(Rated::kOutOfMemory, "out of memory while answering a request: 503");
    } catch (const std::bad_alloc&) {
    }
    if (phase_ != Phase::kWriting && phase_ != Phase::kClosing) {
        beast::error_code ignored;
        socket_.write_some(asio::buffer(kOutOfMemoryReply, sizeof kOutOfMemoryReply - 1), ignored);
    }
    Close();
}

void Session::Close() {
    phase_ = Phase::kClosing;
    ExpectNothing();
    beast::error_code ignored;
    socket_.close(ignored);
}

void Session::LogEvent(const std::string& what) {
    if (context_.log.Admitted(0, connection_->authenticated.load(std::memory_order_relaxed))) {
        context_.log.Line(peer_ + " " + what);
    }
}

}  // namespace serve
}  // namespace orvahost
