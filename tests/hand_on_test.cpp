// The hand-on with real loops and a real call runner, and clients of its
// own whose calls wait at a gate: a call a loop's thread makes itself is
// made outside the loop's handlers, the loop goes on without it on another
// thread, only one thread at a time runs the loop's handlers, and the one
// record of the call under way names it to the stop's report (from another
// thread) and to the last words (on the calling thread), wherever the call
// is made.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "host/host.h"
#include "host/http_front.h"
#include "host/http_server.h"
#include "host/serve/call_runner.h"
#include "host/serve/context.h"
#include "host/serve/hand_on.h"
#include "host/serve/loops.h"
#include "host/serve/serve_log.h"
#include "tests/support/gate.h"

namespace {

namespace asio = boost::asio;
namespace serve = orvahost::serve;
using orvahost::Answer;
using serve::Clock;
using zeftest::Gate;

constexpr auto kTimeout = std::chrono::seconds(20);
// Handlers run on the loop while a call is held; each checks it is alone.
constexpr int kProbes = 3;

std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Counts the loop's handlers (and answers) running at once; any moment with
// two is an overlap.
class Alone {
public:
    void Enter() {
        if (inside_.fetch_add(1) != 0) {
            overlapped_ = true;
        }
    }
    void Leave() { inside_.fetch_sub(1); }
    bool Overlapped() const { return overlapped_.load(); }

private:
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
};

// What a client saw of its own call, and its answer.
struct Seen {
    bool inLoopsHandler = false;  // made from inside one of the loop's handlers
    std::string lastWords;        // this thread's call, as the last words read it
    std::string thread;           // the making thread's name
    bool answered = false;
};

class HeldClient final : public serve::CallClient {
public:
    HeldClient(std::string nameIn, asio::io_context& loop, Gate& gate, Alone& alone)
        : name(std::move(nameIn)), loop_(loop), gate_(gate), alone_(alone) {}

    std::optional<Answer> MakeCall() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            seen_.inLoopsHandler = loop_.get_executor().running_in_this_thread();
            seen_.lastWords = std::string(serve::CallRecord::OnThisThread());
            seen_.thread = ThreadName();
        }
        gate_.Pass();
        Answer answer;
        answer.target = name;
        return answer;
    }
    void Answered(Answer) override {
        alone_.Enter();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            seen_.answered = true;
        }
        answered_.notify_all();
        alone_.Leave();
    }
    void NotAnswered() override { Answered(Answer()); }
    serve::HandlerMemory& AnswerMemory() override { return memory_; }

    bool AwaitAnswer() {
        std::unique_lock<std::mutex> lock(mutex_);
        return answered_.wait_for(lock, kTimeout, [this] { return seen_.answered; });
    }
    Seen Saw() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    const std::string name;

private:
    asio::io_context& loop_;
    Gate& gate_;
    Alone& alone_;
    std::mutex mutex_;
    std::condition_variable answered_;
    Seen seen_;
    serve::HandlerMemory memory_;
};

class HandOnTest : public ::testing::Test {
protected:
    HandOnTest()
        : log_([](const std::string&) {}, 10),
          context_(settings_, log_),
          runner_(context_, 1),
          loops_(context_, 1, &serve::MakeCallLeftHere) {}

    ~HandOnTest() override {
        context_.stop.deadline = serve::Ticks(Clock::now() + std::chrono::seconds(5));
        context_.stop.stopping = true;
        loops_.Stop();
        loops_.Wait();
        runner_.Abandon();
    }

    void Start() {
        std::string error;
        ASSERT_TRUE(runner_.Start(&error)) << error;
        ASSERT_TRUE(loops_.Start(&error)) << error;
    }
    asio::io_context& Io() { return loops_.At(0).io(); }
    std::shared_ptr<HeldClient> Client(const std::string& name, Gate& gate) {
        return std::make_shared<HeldClient>(name, Io(), gate, alone_);
    }
    // A handler of the loop that gives the runner a call, as a session's
    // does.
    void Ask(const std::shared_ptr<HeldClient>& client) {
        asio::post(Io(), [this, client] {
            alone_.Enter();
            runner_.Run(client, client->name, Io());
            alone_.Leave();
        });
    }
    // Handlers that run on the loop now, alone; true once all have run
    // within the time.
    bool ProbesRun() {
        std::mutex mutex;
        std::condition_variable ran;
        int count = 0;
        for (int i = 0; i < kProbes; ++i) {
            asio::post(Io(), [&] {
                alone_.Enter();
                {
                    // Under the lock: the test's wait may end and take the
                    // condition with it as soon as the count is seen.
                    const std::lock_guard<std::mutex> lock(mutex);
                    ++count;
                    ran.notify_all();
                }
                alone_.Leave();
            });
        }
        std::unique_lock<std::mutex> lock(mutex);
        return ran.wait_for(lock, kTimeout, [&] { return count == kProbes; });
    }
    // The stop's report, as the server makes it.
    std::vector<std::string> UnderWay() {
        std::vector<std::string> names = runner_.Running();
        for (std::string& name : loops_.CallsUnderWay()) {
            names.push_back(std::move(name));
        }
        return names;
    }

    orvahost::HttpServer::Settings settings_;
    serve::ServeLog log_;
    serve::Context context_;
    Alone alone_;
    serve::CallRunner runner_;
    serve::Loops loops_;
};

// A call held on the loop's own thread (the room free) or on a handler
// thread (the room taken by another held call when it came): made outside
// the loop's handlers, named to the stop and the last words while held, and
// the loop goes on meanwhile with one thread at a time in its handlers. Once
// let go, it is answered and named no more.
TEST_F(HandOnTest, AHeldCallIsNamedAndTheLoopGoesOnAlone) {
    struct Case {
        const char* label;
        bool onHandlerThread;
        const char* thread;
    };
    const Case cases[] = {
        {"T v1 onloop", false, "loop"},
        {"T v1 onhandler", true, "call"},
    };
    Start();
    for (const Case& c : cases) {
        Gate gate;
        Gate first;
        auto held = Client(c.label, gate);
        std::shared_ptr<HeldClient> before;
        if (c.onHandlerThread) {
            // Holds the one room while `held` comes: `held` is queued, and
            // a handler thread takes it once the room is free.
            before = Client("T v1 before", first);
            Ask(before);
            ASSERT_TRUE(first.AwaitWaiting(1)) << c.label;
            Ask(held);
            ASSERT_TRUE(ProbesRun()) << c.label;
            first.Open();
            ASSERT_TRUE(before->AwaitAnswer()) << c.label;
        } else {
            Ask(held);
        }
        ASSERT_TRUE(gate.AwaitWaiting(1)) << c.label << ": the call was never made";

        EXPECT_EQ(UnderWay(), std::vector<std::string>{c.label}) << c.label;
        EXPECT_TRUE(ProbesRun()) << c.label << ": the loop waited for the held call";
        const Seen made = held->Saw();
        EXPECT_FALSE(made.inLoopsHandler) << c.label;
        EXPECT_EQ(made.lastWords, c.label);
        EXPECT_EQ(made.thread, c.thread) << c.label;

        gate.Open();
        ASSERT_TRUE(held->AwaitAnswer()) << c.label;
        EXPECT_TRUE(ProbesRun()) << c.label;
        EXPECT_TRUE(UnderWay().empty()) << c.label;
        EXPECT_FALSE(alone_.Overlapped()) << c.label << ": two threads ran the loop's handlers";
    }
}

// A thread's record names only the call it is making: none before, none
// after, and none on a thread without a record of its own.
TEST(CallRecord, NamesTheCallUnderWayOnItsThreadOnly) {
    EXPECT_TRUE(serve::CallRecord::OnThisThread().empty());
    {
        const serve::CallUnderWay unrecorded("T v1 nowhere");
        EXPECT_TRUE(serve::CallRecord::OnThisThread().empty());
    }
    serve::CallRecord record;
    const serve::ThisThreadsRecord bound(record);
    std::vector<std::string> names;
    {
        const serve::CallUnderWay mark("T v1 marked");
        EXPECT_EQ(serve::CallRecord::OnThisThread(), "T v1 marked");
        record.AddUnderWay(&names);
        EXPECT_EQ(names, std::vector<std::string>{"T v1 marked"});
    }
    EXPECT_TRUE(serve::CallRecord::OnThisThread().empty());
    names.clear();
    record.AddUnderWay(&names);
    EXPECT_TRUE(names.empty());
}

void Answers(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value("answered"));
}

// The front leaves a call's target as it is when it runs the call: the
// record names the call by that text until the call ends, so a stop's
// report taken as the call returns still reads the whole name.
TEST(CallRecord, TheFrontLeavesTheNameTheRecordReads) {
    static const APIEntry kTable[] = {{"T", 1, "answers", Answers}, {nullptr, 0, nullptr, nullptr}};
    orvahost::Registry registry;
    std::string error;
    ASSERT_TRUE(registry.Bind(kTable, "test", &error)) << error;
    const orvahost::Front front(registry, orvahost::Front::Settings());
    orvahost::Call call;
    call.api = "T";
    call.version = 1;
    call.method = "answers";
    call.target = "T v1 answers";
    serve::CallRecord record;
    const serve::ThisThreadsRecord bound(record);
    record.Begin(call.target);
    const Answer answer = front.Run(call);
    EXPECT_EQ(serve::CallRecord::OnThisThread(), "T v1 answers");
    std::vector<std::string> names;
    record.AddUnderWay(&names);
    EXPECT_EQ(names, std::vector<std::string>{"T v1 answers"});
    record.End();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.target, "T v1 answers");
}

}  // namespace
