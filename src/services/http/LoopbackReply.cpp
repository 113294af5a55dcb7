#include "services/http/LoopbackHttpsServer.hpp"
#include "services/http/internal/ChunkStreamAccess.hpp"

#include <algorithm>
#include <cctype>

namespace nimbra::services {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// MARK: - ChunkStream

void ChunkStream::write(std::string data) {
    std::lock_guard lock(mutex_);
    if (end_ != End::none || abandoned_ || data.empty()) return;
    buffered_ += data.size();
    pending_.push_back(std::move(data));
    if (wake_) wake_();
}

void ChunkStream::finish() {
    std::lock_guard lock(mutex_);
    if (end_ != End::none) return;
    end_ = End::finish;
    if (wake_) wake_();
}

void ChunkStream::cut() {
    std::lock_guard lock(mutex_);
    if (end_ != End::none) return;
    end_ = End::cut;
    if (wake_) wake_();
}

std::size_t ChunkStream::chunksWritten() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::size_t ChunkStream::bufferedBytes() const {
    std::lock_guard lock(mutex_);
    return buffered_;
}

bool ChunkStream::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

void ChunkStream::setReaderListener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

bool ChunkStreamAccess::attach(ChunkStream& stream, std::function<void()> wake) {
    std::lock_guard lock(stream.mutex_);
    if (stream.attached_) return false;
    stream.attached_ = true;
    stream.wake_ = std::move(wake);
    return true;
}

void ChunkStreamAccess::detach(ChunkStream& stream) {
    std::lock_guard lock(stream.mutex_);
    stream.wake_ = nullptr;
}

ChunkStreamAccess::Taken ChunkStreamAccess::take(ChunkStream& stream) {
    std::lock_guard lock(stream.mutex_);
    Taken taken;
    taken.chunks.swap(stream.pending_);
    // The chunks and the end come out together; the server writes the
    // chunks before it acts on the end, so nothing written before it is lost.
    taken.finished = stream.end_ == ChunkStream::End::finish;
    taken.cut = stream.end_ == ChunkStream::End::cut;
    return taken;
}

void ChunkStreamAccess::markWritten(ChunkStream& stream, std::size_t bytes) {
    std::function<void()> listener;
    {
        std::lock_guard lock(stream.mutex_);
        ++stream.written_;
        stream.buffered_ -= std::min(bytes, stream.buffered_);
        listener = stream.listener_;
    }
    if (listener) listener();
}

void ChunkStreamAccess::abandon(ChunkStream& stream) {
    std::function<void()> listener;
    {
        std::lock_guard lock(stream.mutex_);
        if (stream.end_ != ChunkStream::End::none || stream.abandoned_) return;
        stream.abandoned_ = true;
        stream.pending_.clear();
        stream.buffered_ = 0;
        listener = stream.listener_;
    }
    if (listener) listener();
}

// MARK: - Reply

Reply Reply::empty(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply reply = empty(status);
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    reply.body = std::move(body);
    return reply;
}

Reply Reply::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

Reply Reply::chunked(int status, std::vector<Chunk> chunks) {
    Reply reply = empty(status);
    reply.payload = Payload::chunks;
    reply.chunks = std::move(chunks);
    return reply;
}

Reply Reply::streamed(int status, std::shared_ptr<ChunkStream> stream) {
    Reply reply = chunked(status, {});
    reply.stream = std::move(stream);
    return reply;
}

Reply Reply::raw(std::string bytes) {
    Reply reply;
    reply.payload = Payload::raw;
    reply.body = std::move(bytes);
    reply.ending = Ending::close;
    return reply;
}

Reply Reply::cutMidBody(int status, std::string body, std::size_t bytesBeforeCut) {
    Reply reply = empty(status);
    reply.body = std::move(body);
    reply.cutAfter = std::min(bytesBeforeCut, reply.body.size());
    reply.ending = Ending::close;
    return reply;
}

Reply Reply::closeWithoutReply() {
    Reply reply;
    reply.payload = Payload::nothing;
    reply.ending = Ending::close;
    return reply;
}

Reply Reply::stallUntilStop() {
    Reply reply;
    reply.payload = Payload::nothing;
    reply.ending = Ending::stall;
    return reply;
}

Reply Reply::withHeader(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Reply Reply::after(std::chrono::milliseconds delayBeforeReply) && {
    delay = delayBeforeReply;
    return std::move(*this);
}

Reply Reply::then(Ending connectionEnding) && {
    ending = connectionEnding;
    return std::move(*this);
}

Reply Reply::withoutFinalChunk() && {
    finalChunk = false;
    return std::move(*this);
}

} // namespace nimbra::services
