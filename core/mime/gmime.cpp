// GMime set-up and parsing helpers.
#include "core/mime/gmime.h"

#include <mutex>

namespace vorel::mime {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string_view header_block(std::string_view raw) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) return raw;
    std::string_view line = raw.substr(pos, end - pos);
    if (line.empty() || line == "\r") return raw.substr(0, pos);
    pos = end + 1;
  }
  return raw;
}

GPtr<GMimeMessage> parse_message(std::string_view raw) {
  ensure_gmime();
  if (raw.empty()) return nullptr;
  // The memory stream copies the bytes, so the view need not outlive the message.
  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(raw.data(), static_cast<size_t>(raw.size())));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

GPtr<GMimeMessage> parse_headers(std::string_view raw) {
  std::string headers(header_block(raw));
  if (headers.empty()) return nullptr;
  headers += "\r\n";
  return parse_message(headers);
}

namespace {

// False once the walk should stop.
bool walk(GMimeObject* part, int depth, int& count,
          const std::function<bool(GMimeObject* part)>& visit) {
  if (part == nullptr || depth > kMaxDepth) return true;
  if (++count > kMaxParts) return false;
  if (!visit(part)) return false;
  if (!GMIME_IS_MULTIPART(part)) return true;
  GMimeMultipart* multipart = GMIME_MULTIPART(part);
  int children = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < children; ++i) {
    if (!walk(g_mime_multipart_get_part(multipart, i), depth + 1, count, visit)) return false;
  }
  return true;
}

}  // namespace

void walk_parts(GMimeObject* root, const std::function<bool(GMimeObject* part)>& visit) {
  int count = 0;
  walk(root, 1, count, visit);
}

std::string valid_utf8(std::string_view bytes) {
  if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
    return std::string(bytes);
  char* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::string decoded_content(GMimePart* part) {
  if (part == nullptr) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr || bytes->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace vorel::mime
