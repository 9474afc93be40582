#pragma once

// A session's read buffer as the head's parser sees it. The parser joins a
// field folded over lines into one value, so the fold shows only in the
// bytes as sent: the parser takes a whole head in one step, and what it
// takes is looked at here on its way out of the buffer.

#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "host/http_front.h"

namespace orvahost {
namespace serve {

class HeadBuffer {
public:
    using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

    explicit HeadBuffer(boost::beast::flat_buffer& buffer) : buffer_(buffer) {}

    std::size_t size() const { return buffer_.size(); }
    std::size_t max_size() const { return buffer_.max_size(); }
    std::size_t capacity() const { return buffer_.capacity(); }
    const_buffers_type data() const { return buffer_.data(); }
    mutable_buffers_type prepare(std::size_t n) { return buffer_.prepare(n); }
    void commit(std::size_t n) { buffer_.commit(n); }
    // A head's parser consumes nothing until the whole head is in, then all
    // of it at once.
    void consume(std::size_t n) {
        if (n != 0) {
            const auto head = buffer_.data();
            folded_ = FoldsALine(std::string_view(static_cast<const char*>(head.data()), n));
        }
        buffer_.consume(n);
    }

    // Whether the head consumed last folded a line; asked once per head.
    bool TakeFolded() { return std::exchange(folded_, false); }

private:
    boost::beast::flat_buffer& buffer_;
    bool folded_ = false;
};

}  // namespace serve
}  // namespace orvahost
