// The serving mode's log queue: its bound, its order, what a stopped or
// failing reader costs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/log.h"
#include "tests/support/alloc_fail.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds and emulators write several times slower.
constexpr auto kFlushTime = std::chrono::seconds(20);

// Every other write to the pipe of this inode fails as a full pipe's does
// when it does not block: another writer can fill the pipe between the
// queue's poll and its write.
std::atomic<ino_t> gWouldBlockInode{0};
std::atomic<unsigned> gWouldBlockWrites{0};

}  // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t size) {
    const ino_t armed = gWouldBlockInode.load();
    struct stat status {};
    if (armed != 0 && fstat(fd, &status) == 0 && status.st_ino == armed &&
        gWouldBlockWrites.fetch_add(1) % 2 == 0) {
        errno = EAGAIN;
        return -1;
    }
    return syscall(SYS_write, fd, data, size);
}

namespace {

// Lines that a stopped reader cannot take are dropped and counted, never
// waited for; what is queued is written in order, whole, with the count.
TEST(LogQueue, DropsAndCountsWhatAStoppedReaderCannotTake) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    constexpr int kLines = 1000;
    std::size_t dropped = 0;
    std::string text;
    {
        orvahost::LogQueue log(ends[1], 8 * 1024);
        close(ends[1]);  // the queue writes to a descriptor of its own
        for (int i = 0; i < kLines; ++i) {
            // Returns although nothing reads the pipe.
            log.Push("line " + std::to_string(i) + " " + std::string(40, 'x'));
        }
        dropped = log.Dropped();
        std::thread reader([&] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = read(ends[0], buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        });
        log.Close(kFlushTime);
        reader.join();
        EXPECT_EQ(log.Dropped(), dropped);
    }
    close(ends[0]);
    EXPECT_GT(dropped, 0u);
    static const std::regex kLine(R"(^line ([0-9]+) x{40}$)");
    static const std::regex kCount(
        R"(^zefhost: ([0-9]+) log lines dropped: the log was not read fast enough$)");
    int last = -1;
    std::size_t written = 0;
    std::size_t counted = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        std::smatch match;
        if (std::regex_match(line, match, kLine)) {
            EXPECT_GT(std::stoi(match.str(1)), last) << line;
            last = std::stoi(match.str(1));
            ++written;
        } else {
            ASSERT_TRUE(std::regex_match(line, match, kCount)) << line;
            counted += std::stoul(match.str(1));
        }
    }
    EXPECT_EQ(begin, text.size());  // nothing cut off
    EXPECT_EQ(counted, dropped);
    EXPECT_EQ(written + dropped, static_cast<std::size_t>(kLines));
}

// Reads what the queue writes to `ends[0]` until the queue is closed.
std::string ReadAllOfLog(orvahost::LogQueue& log, int readEnd) {
    std::string text;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(readEnd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    });
    log.Close(kFlushTime);
    reader.join();
    return text;
}

// Each thread queues its lines apart; what threads log one after another
// still comes out in that order, including the lines of a thread that has
// ended.
// What a pipe's reader gets, read all along on a thread of its own.
class PipeReader {
public:
    explicit PipeReader(int fd)
        : thread_([this, fd] {
              char buffer[4096];
              ssize_t n = 0;
              while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                  const std::lock_guard<std::mutex> lock(mutex_);
                  text_.append(buffer, static_cast<std::size_t>(n));
              }
          }) {}
    ~PipeReader() { Join(); }
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Has(const std::string& fragment) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return text_.find(fragment) != std::string::npos;
    }
    std::vector<std::string> Lines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        std::size_t begin = 0;
        for (std::size_t end; (end = text_.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            lines.push_back(text_.substr(begin, end - begin));
        }
        return lines;
    }

private:
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// A reader that keeps up gets every line, however many times the lines
// pass the queue's bound: the room a written line took is given back.
TEST(LogQueue, AReaderThatKeepsUpGetsEveryLinePastTheBound) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    constexpr std::size_t kBound = 16 * 1024;
    constexpr int kLines = 2000;  // 100 bytes each: twelve times the bound
    constexpr int kLinesPerWait = 40;
    std::size_t dropped = 0;
    {
        orvahost::LogQueue log(ends[1], kBound);
        close(ends[1]);
        PipeReader reader(ends[0]);
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "line " + std::to_string(i) + " ";
            log.Push(line + std::string(100 - line.size() - 1, 'x'));
            if (i % kLinesPerWait != kLinesPerWait - 1) {
                continue;
            }
            // Paced to the reader: a fraction of the bound at a time.
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (!reader.Has(line) && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!reader.Has(line)) {
                ADD_FAILURE() << "line " << i << " never came";
                break;
            }
        }
        log.Close(kFlushTime);
        dropped = log.Dropped();
        reader.Join();
        EXPECT_EQ(reader.Lines().size(), static_cast<std::size_t>(kLines));
    }
    close(ends[0]);
    EXPECT_EQ(dropped, 0u);
}

// Fails the writer's allocation number n, for n from 1 to `swept`, while
// `line(n)` is queued; how many of those allocations were reached (and
// failed). Lines grow with n, so that the writer's buffers grow too.
long SweepWriterAllocations(orvahost::LogQueue& log, long swept,
                            const std::function<std::string(long)>& line) {
    const long writer = zeftest::AwaitThreadNamed("log");
    EXPECT_NE(writer, 0);
    long reached = 0;
    for (long n = 1; writer != 0 && n <= swept; ++n) {
        zeftest::ArmAllocationFailureOn(writer, n);
        log.Push(line(n));
        const auto deadline = Clock::now() + std::chrono::milliseconds(300);
        while (zeftest::AllocationsSinceArm() < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        reached += zeftest::DisarmAllocationFailure() ? 1 : 0;
    }
    return reached;
}

// Memory running out on the queue's writer thread, at any of its
// allocations, costs lines, each counted, never the process; the queue
// goes on with the lines after.
TEST(LogQueue, MemoryRunningOutInTheWriterCostsOnlyLines) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    constexpr long kSwept = 16;
    {
        orvahost::LogQueue log(ends[1]);
        close(ends[1]);
        PipeReader reader(ends[0]);
        EXPECT_GT(SweepWriterAllocations(log, kSwept,
                                         [](long n) {
                                             return "line " + std::to_string(n) + " " +
                                                    std::string(n * 1024, 'x');
                                         }),
                  3);
        log.Push("the last line");
        log.Close(kFlushTime);
        reader.Join();
        // A line of up to 16 KiB is read by hand: the regex engine recurses
        // once a character, past an emulated processor's stack.
        const auto isWritten = [](const std::string& line) {
            const std::size_t blank = line.find(' ', sizeof "line");
            return line.rfind("line ", 0) == 0 && blank != std::string::npos &&
                   blank + 1 < line.size() &&
                   line.find_first_not_of('x', blank + 1) == std::string::npos;
        };
        static const std::regex kCount(
            R"(^zefhost: ([0-9]+) log lines dropped: the log was not read fast enough$)");
        std::size_t written = 0;
        std::size_t counted = 0;
        bool last = false;
        for (const std::string& line : reader.Lines()) {
            std::smatch match;
            if (isWritten(line)) {
                ++written;
            } else if (std::regex_match(line, match, kCount)) {
                counted += std::stoul(match.str(1));
            } else {
                EXPECT_EQ(line, "the last line");
                last = true;
            }
        }
        EXPECT_TRUE(last);
        EXPECT_EQ(written + counted, static_cast<std::size_t>(kSwept));
        EXPECT_EQ(counted, log.Dropped());
    }
    close(ends[0]);
}

// Whatever becomes of a line, written or dropped when memory ran out on the
// writer, its room comes back: after a sweep of failures a line as long as
// the whole queue still gets through.
TEST(LogQueue, EveryLineGivesBackItsRoom) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    constexpr std::size_t kBound = 16 * 1024;
    constexpr long kSwept = 16;
    {
        orvahost::LogQueue log(ends[1], kBound);
        close(ends[1]);
        PipeReader reader(ends[0]);
        EXPECT_GT(SweepWriterAllocations(
                      log, kSwept,
                      [](long n) { return std::string(static_cast<std::size_t>(n) * 512, 'x'); }),
                  3);
        EXPECT_GT(log.Dropped(), 0u);
        // Lines of the sweep may still be on their way: tried until the
        // queue has room for every byte of it, which it must have at last.
        const std::string whole(kBound - 1, 'w');
        bool through = false;
        for (const auto deadline = Clock::now() + std::chrono::seconds(5);
             !through && Clock::now() < deadline;) {
            const std::size_t dropped = log.Dropped();
            log.Push(whole);
            const auto wait = Clock::now() + std::chrono::seconds(2);
            while (!reader.Has(whole) && log.Dropped() == dropped && Clock::now() < wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            through = reader.Has(whole);
            if (!through) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_TRUE(through) << "the queue's room did not all come back";
        log.Close(kFlushTime);
    }
    close(ends[0]);
}

// A thread's first line, when memory is out for the thread's own part of
// the queue (or the C library's record of it), is dropped and counted; the
// thread's later lines are written.
TEST(LogQueue, AThreadsFirstLineWithoutMemoryCostsOnlyThatLine) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    constexpr long kSwept = 6;
    std::string text;
    std::size_t dropped = 0;
    {
        orvahost::LogQueue log(ends[1]);
        close(ends[1]);
        for (long n = 1; n <= kSwept; ++n) {
            std::thread([&log, n] {
                zeftest::ArmAllocationFailure(n);
                log.Push("first " + std::to_string(n));
                zeftest::DisarmAllocationFailure();
                log.Push("then " + std::to_string(n));
            }).join();
        }
        dropped = log.Dropped();
        text = ReadAllOfLog(log, ends[0]);
    }
    close(ends[0]);
    EXPECT_GT(dropped, 0u);
    std::size_t firsts = 0;
    for (long n = 1; n <= kSwept; ++n) {
        EXPECT_NE(text.find("then " + std::to_string(n) + "\n"), std::string::npos) << n;
        firsts += text.find("first " + std::to_string(n) + "\n") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(firsts + dropped, static_cast<std::size_t>(kSwept));
}

// Threads taking turns: a line logged after another comes out after it,
// over many of the writer's rounds, each of which takes the lines of some
// threads while the others go on logging. The first thread logs a run of
// lines now and then, so that a round often finds one part much fuller.
TEST(LogQueue, LinesOfManyThreadsComeOutInTheOrderLogged) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    constexpr int kThreads = 4;
    constexpr int kRun = 1000;   // the first thread's
    constexpr int kTurns = 100;  // then one line each in turn
    constexpr int kCycles = 100;
    constexpr int kLines = kCycles * (kRun + kTurns);
    const auto whose = [](int line) {
        const int inCycle = line % (kRun + kTurns);
        return inCycle < kRun ? 0 : inCycle % kThreads;
    };
    std::vector<std::string> lines;
    {
        orvahost::LogQueue log(ends[1], 16 * 1024 * 1024);
        close(ends[1]);
        PipeReader reader(ends[0]);
        std::atomic<int> turn{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int line = 0; line < kLines; ++line) {
                    if (whose(line) != t) {
                        continue;
                    }
                    while (turn.load() != line) {
                        std::this_thread::yield();
                    }
                    log.Push("line " + std::to_string(line));
                    if ((line + 1) % (kRun + kTurns) == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                    }
                    turn.store(line + 1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        log.Close(kFlushTime);
        EXPECT_EQ(log.Dropped(), 0u);
        reader.Join();
        lines = reader.Lines();
    }
    close(ends[0]);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    std::size_t outOfOrder = 0;
    for (int line = 0; line < kLines; ++line) {
        outOfOrder += lines[line] != "line " + std::to_string(line) ? 1 : 0;
    }
    EXPECT_EQ(outOfOrder, 0u) << "of " << kLines << " lines";
}

// A write that the descriptor refuses for now (it does not block) is tried
// again once the descriptor is ready; no line is lost to it.
TEST(LogQueue, AWriteRefusedForNowIsTriedAgain) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    struct stat pipeStatus {};
    ASSERT_EQ(fstat(ends[1], &pipeStatus), 0);
    constexpr int kLines = 200;
    std::size_t lines = 0;
    {
        orvahost::LogQueue log(ends[1]);
        close(ends[1]);
        PipeReader reader(ends[0]);
        gWouldBlockWrites = 0;
        gWouldBlockInode = pipeStatus.st_ino;
        for (int i = 0; i < kLines; ++i) {
            log.Push("line " + std::to_string(i));
            if (i % 50 == 49) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a few rounds
            }
        }
        log.Close(kFlushTime);
        gWouldBlockInode = 0;
        EXPECT_EQ(log.Dropped(), 0u);
        reader.Join();
        lines = reader.Lines().size();
    }
    close(ends[0]);
    EXPECT_GT(gWouldBlockWrites.load(), 1u);
    EXPECT_EQ(lines, static_cast<std::size_t>(kLines));
}

// A reader that never reads holds up no close for longer than its time:
// what cannot be written by then is counted.
TEST(LogQueue, AReaderThatNeverReadsHoldsTheCloseOnlyForItsTime) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);  // a descriptor that blocks
    constexpr int kLines = 2000;           // 200 KiB: more than a pipe holds
    std::string text;
    std::size_t dropped = 0;
    {
        orvahost::LogQueue log(ends[1]);
        close(ends[1]);
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "line " + std::to_string(i) + " ";
            log.Push(line + std::string(100 - line.size() - 1, 'x'));
        }
        // The writer is stuck on the full pipe before the close comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::future<void> closing =
            std::async(std::launch::async, [&log] { log.Close(std::chrono::milliseconds(100)); });
        const bool closed = closing.wait_for(kFlushTime) == std::future_status::ready;
        EXPECT_TRUE(closed) << "the close waited for the reader";
        if (!closed) {
            signal(SIGPIPE, SIG_IGN);
            close(ends[0]);  // lets the writer's wait end, to end the test
            closing.wait();
            return;
        }
        dropped = log.Dropped();
        const int flags = fcntl(ends[0], F_GETFL);
        fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(ends[0]);
    EXPECT_GT(dropped, 0u);
    const auto written = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(written + dropped, static_cast<std::size_t>(kLines));
}

// What the process writes to stderr while it is captured becomes lines of
// the log, each cut at the longest a line may be wherever the writes and
// reads happened to end; a write never waits for the log, and stderr is
// given back at the close.
TEST(LogQueue, TakesWhatTheProcessWritesToStderrAsLines) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    struct stat before {};
    ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
    const std::string longest(orvahost::kLogLineMax, 'b');
    const std::string pieces[] = {
        "one line\n",
        std::string(orvahost::kLogLineMax + 100, 'a') + "\n",
        "two\nlines\n",
        longest + "\n",
        std::string(2 * orvahost::kLogLineMax, 'c'),
        "\nno break at the end",
    };
    int flags = 0;
    std::vector<std::string> lines;
    {
        orvahost::LogQueue log(ends[1]);
        close(ends[1]);
        PipeReader reader(ends[0]);
        std::string error;
        ASSERT_TRUE(log.CaptureStderr(&error)) << error;
        flags = fcntl(STDERR_FILENO, F_GETFL);
        for (const std::string& piece : pieces) {
            ASSERT_EQ(write(STDERR_FILENO, piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
        }
        log.Close(kFlushTime);
        reader.Join();
        lines = reader.Lines();
    }
    close(ends[0]);
    struct stat after {};
    ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "stderr was not given back";
    EXPECT_NE(flags & O_NONBLOCK, 0) << "a write to stderr would wait for the log";
    const std::vector<std::string> expected = {
        "one line",
        std::string(orvahost::kLogLineMax, 'a'),
        std::string(100, 'a'),
        "two",
        "lines",
        longest,
        std::string(orvahost::kLogLineMax, 'c'),
        std::string(orvahost::kLogLineMax, 'c'),
        "no break at the end",
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i] == expected[i])
            << "line " << i << ": " << lines[i].size() << " bytes, not " << expected[i].size();
    }
}

// The bound holds for all threads together, not for each, and for every
// line not yet written, however long the writer holds it: with nobody
// reading, what gets through is at most the queue and what the pipe takes,
// and every other line is counted.
TEST(LogQueue, ThreadsShareOneBound) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int pipeBytes = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipeBytes, 0);
    constexpr std::size_t kQueueBytes = 8 * 1024;
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    const std::string line(49, 'x');
    std::size_t dropped = 0;
    std::string text;
    {
        orvahost::LogQueue log(ends[1], kQueueBytes);
        close(ends[1]);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kLines; ++i) {
                    log.Push(line);
                    // Spread over several of the writer's rounds, so that
                    // lines come while it holds some it cannot write.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        dropped = log.Dropped();
        text = ReadAllOfLog(log, ends[0]);
    }
    close(ends[0]);
    const std::size_t written =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x')) / line.size();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written + dropped, static_cast<std::size_t>(kThreads * kLines));
    EXPECT_LE(written * (line.size() + 1), kQueueBytes + static_cast<std::size_t>(pipeBytes));
}

}  // namespace
