// The front end's value encoding: big-endian numbers, i32-counted strings and byte runs, and
// UTF-8 that is repaired rather than refused, since text from the core is shown, not trusted.
#include "bridge-client/codec.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace vorel::client {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string_view description(BridgeInternalError::Kind kind) {
  using Kind = BridgeInternalError::Kind;
  switch (kind) {
    case Kind::readPastEnd:
      return "Reading the requested value would read past the end of the buffer";
    case Kind::bytesLeftOver:
      return "The buffer still has data after lifting its containing value";
    case Kind::badOptionalFlag:
      return "Unexpected optional tag; should be 0 or 1";
    case Kind::badEnumTag:
      return "Raw enum value doesn't match any cases";
    case Kind::badStatusCode:
      return "Unexpected call status code";
    case Kind::undeclaredError:
      return "The call reported an error, but the method has no error type";
    case Kind::staleHandle:
      return "The object in the handle map has been dropped already";
    case Kind::coreFailure:
      return "The core stopped unexpectedly";
  }
  return "Unknown bridge fault";
}

// The length of a well-formed sequence starting at bytes[0], or 0 with `bad` set to how many
// bytes form the ill-formed maximal subpart that one U+FFFD replaces.
size_t sequenceLength(std::span<const uint8_t> bytes, size_t& bad) {
  const uint8_t lead = bytes[0];
  bad = 1;
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return 0;
    const uint8_t b = bytes[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    bad = i + 1;
  }
  return need + 1;
}

// Where the first ill-formed sequence at or after `from` starts (bytes.size() for none), with
// `bad` set to how many bytes of it one U+FFFD replaces.
size_t firstIllFormed(std::span<const uint8_t> bytes, size_t from, size_t& bad) {
  size_t i = from;
  while (i < bytes.size()) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    uint64_t word;
    if (bytes.size() - i >= sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequenceLength(bytes.subspan(i), bad);
    if (n == 0) return i;
    i += n;
  }
  return bytes.size();
}

bool wellFormedUtf8(std::span<const uint8_t> bytes) {
  // ASCII first, a word at a time with no branch per word: ids, colours and most titles are.
  const size_t n = bytes.size();
  uint64_t high = 0;
  if (n >= sizeof high) {
    uint64_t word;
    for (size_t i = 0; i + sizeof word <= n; i += sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      high |= word;
    }
    std::memcpy(&word, bytes.data() + n - sizeof word, sizeof word);
    high |= word;
  } else {
    for (const uint8_t b : bytes) high |= b;
  }
  if ((high & 0x8080808080808080ULL) == 0) return true;
  size_t bad = 0;
  return firstIllFormed(bytes, 0, bad) == n;
}

}  // namespace

BridgeInternalError::BridgeInternalError(Kind kind)
    : kind_(kind), text_(std::string(description(kind))) {}

BridgeInternalError BridgeInternalError::coreFailure(std::string message) {
  return BridgeInternalError(Kind::coreFailure, std::move(message));
}

std::string_view kindName(BridgeInternalError::Kind kind) {
  using Kind = BridgeInternalError::Kind;
  switch (kind) {
    case Kind::readPastEnd:
      return "readPastEnd";
    case Kind::bytesLeftOver:
      return "bytesLeftOver";
    case Kind::badOptionalFlag:
      return "badOptionalFlag";
    case Kind::badEnumTag:
      return "badEnumTag";
    case Kind::badStatusCode:
      return "badStatusCode";
    case Kind::undeclaredError:
      return "undeclaredError";
    case Kind::staleHandle:
      return "staleHandle";
    case Kind::coreFailure:
      return "coreFailure";
  }
  return "unknown";
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "Vorel bridge: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void fatal(std::string_view context, std::string_view message) {
  fatal(std::string(context) + ": " + std::string(message));
}

std::string repairUtf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed runs are copied whole; only an ill-formed sequence breaks one.
  size_t run = 0;
  size_t bad = 0;
  for (size_t i = firstIllFormed(bytes, 0, bad); i < bytes.size();
       i = firstIllFormed(bytes, run, bad)) {
    out.append(reinterpret_cast<const char*>(bytes.data() + run), i - run);
    out += kReplacement;
    run = i + bad;
  }
  out.append(reinterpret_cast<const char*>(bytes.data() + run), bytes.size() - run);
  return out;
}

void BufferWriter::be(uint64_t v, int width) {
  uint8_t out[8];
  for (int k = 0; k < width; ++k) out[k] = static_cast<uint8_t>(v >> ((width - 1 - k) * 8));
  bytes_.insert(bytes_.end(), out, out + width);
}

void BufferWriter::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

void BufferWriter::count(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    fatal("a value is too long to cross the bridge (more than 2147483647 items or bytes)");
  }
  i32(static_cast<int32_t>(n));
}

void BufferWriter::string(std::string_view text) {
  count(text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void BufferWriter::bytes(std::span<const uint8_t> data) {
  count(data.size());
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

double BufferReader::f64() { return std::bit_cast<double>(u64()); }

int32_t BufferReader::count() {
  const int32_t n = i32();
  // A negative count can only mean the buffer is broken; it is read as running off the end.
  if (n < 0 || static_cast<uint64_t>(n) > remaining()) {
    throw BridgeInternalError(BridgeInternalError::Kind::readPastEnd);
  }
  return n;
}

std::string BufferReader::string() {
  std::string out;
  string(out);
  return out;
}

void BufferReader::string(std::string& out) {
  const std::span<const uint8_t> bytes = sized();
  // Nearly all text is well-formed: copied as it is, and repaired only when it is not.
  if (wellFormedUtf8(bytes)) {
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    out = repairUtf8(bytes);
  }
}

// Until the reader ends, the buffer counts this many holds more than its holders have, so that
// the holds handed out need no count of their own while the value is read, and a holder let go
// early (a repaired or replaced field) cannot free the buffer under the reader.
constexpr std::size_t kReaderHolds = std::size_t{1} << 62;

BufferReader::~BufferReader() {
  if (shared_ != nullptr) shared_->release(kReaderHolds - held_);
}

TextBytes* BufferReader::hold() {
  if (guard_ == nullptr) return nullptr;
  if (shared_ == nullptr) shared_ = guard_->share(kReaderHolds);
  ++held_;
  return shared_;
}

std::optional<std::string_view> BufferReader::wellFormedText(Text& out) {
  const std::span<const uint8_t> bytes = sized();
  if (!wellFormedUtf8(bytes)) {
    out = Text(repairUtf8(bytes));
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void BufferReader::text(Text& out) {
  const auto view = wellFormedText(out);
  if (!view) return;
  if (view->size() <= Text::kSmall) {
    out = Text(std::string(*view));
  } else if (TextBytes* bytes = hold()) {
    out = Text::adopt(bytes, *view);
  } else {
    out = Text(std::string(*view));
  }
}

void BufferReader::recordText(Text& out, TextBlock& block) {
  const auto view = wellFormedText(out);
  if (!view) return;
  if (view->size() <= Text::kSmall) {
    out.borrow(nullptr, *view);
    return;
  }
  if (block.get() == nullptr || block.get() != shared_) {
    TextBytes* bytes = hold();
    if (bytes == nullptr) {
      out = Text(std::string(*view));
      return;
    }
    block = TextBlock(bytes);
  }
  out.borrow(shared_, *view);
}

std::vector<uint8_t> BufferReader::bytes() {
  const std::span<const uint8_t> bytes = sized();
  return {bytes.begin(), bytes.end()};
}

void BufferReader::finish() const {
  if (offset_ != len_) throw BridgeInternalError(BridgeInternalError::Kind::bytesLeftOver);
}

ByteBuffer bufferFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    fatal("a value is too long to cross the bridge (more than 2147483647 bytes)");
  }
  static constexpr uint8_t kEmpty = 0;
  CallStatus status{};
  const ByteSpan span{static_cast<int32_t>(bytes.size()), bytes.empty() ? &kEmpty : bytes.data()};
  ByteBuffer buffer = bridge_buffer_from_bytes(span, &status);
  if (status.code != BRIDGE_STATUS_OK) fatal("the core could not make a buffer");
  return buffer;
}

void freeBuffer(ByteBuffer buffer) {
  // A buffer without data is the all-zero one a status starts with: nothing was allocated.
  if (buffer.data == nullptr) return;
  CallStatus status{};
  bridge_buffer_free(buffer, &status);
  if (status.code != BRIDGE_STATUS_OK) fatal("the core could not free a buffer");
}

namespace {

// A received buffer, freed through the core when its last holder lets go.
struct ReceivedBytes final : TextBytes {
  ReceivedBytes(ByteBuffer b, std::size_t holders) : TextBytes(holders), buffer(b) {}
  ~ReceivedBytes() override { freeBuffer(buffer); }
  ByteBuffer buffer;
};

}  // namespace

TextBytes* BufferGuard::share(std::size_t holders) {
  return new ReceivedBytes(std::exchange(buffer_, ByteBuffer{}), holders);
}

ByteBuffer lowerString(std::string_view text) {
  return bufferFromBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

std::string liftString(ByteBuffer buffer) {
  BufferGuard guard(buffer);
  if (buffer.data == nullptr) return {};
  return repairUtf8({buffer.data, static_cast<size_t>(buffer.len)});
}

}  // namespace vorel::client
