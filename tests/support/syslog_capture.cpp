/*
 * Replaces the C library's syslog functions in the program that links it and keeps the messages in
 * memory for tests to read. The three entry points pass their arguments to Record, which formats
 * the text and appends it under a mutex to one process-wide list; LogLines copies that list and
 * ClearLog empties it.
 */
#include "tests/support/syslog_capture.h"

#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace zeftest {

namespace {

struct Capture {
    std::mutex mutex;
    std::vector<LogLine> lines;
};

Capture& TheCapture() {
    // Allocated once and not deleted, so a message logged during static destruction still finds a
    // live list.
    static Capture* capture = new Capture;
    return *capture;
}

void Record(int priority, const char* format, va_list args) {
    char text[4096];
    // Text beyond 4095 characters is cut off here; the stored format stays whole.
    std::vsnprintf(text, sizeof(text), format, args);
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> lock(capture.mutex);
    capture.lines.push_back(LogLine{priority, format, text});
}

}  // namespace

std::vector<LogLine> LogLines() {
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> lock(capture.mutex);
    return capture.lines;
}

void ClearLog() {
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> lock(capture.mutex);
    capture.lines.clear();
}

std::string WithoutLineNumber(const std::string& text) {
    // Only the first colon counts: "a: b:12" comes back unchanged because no digit follows it.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return text;
    }
    std::size_t end = colon + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    if (end == colon + 1) {
        return text;
    }
    return text.substr(0, colon + 1) + "N" + text.substr(end);
}

}  // namespace zeftest

extern "C" {

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zeftest::Record(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zeftest::Record(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char* format, va_list args) {
    zeftest::Record(priority, format, args);
}

}  // extern "C"
