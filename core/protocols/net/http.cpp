// libcurl set up the same way wherever the core uses it, and the HTTP exchange the OAuth, Graph
// and unsubscribe clients share. One easy handle per exchange: nothing is kept between requests.
#include "core/protocols/net/http.h"

#include "core/base/text/unicode.h"

namespace vorel::net {

namespace {

// Lives on perform's stack for one transfer and reaches on_body through CURLOPT_WRITEDATA.
// `pieces` is never null: it points at the request's on_body, and an empty function there means no
// piece-wise delivery. A `max_bytes` of 0 means no limit.
struct Sink {
  Response* response;
  std::size_t max_bytes;
  bool keep;
  CURL* handle;
  const std::function<bool(long, std::string_view)>* pieces;
};

// Returning anything but `len` makes libcurl end the transfer with a write error, so each refusal
// sets its flag first to let the caller tell why. A piece callback takes precedence: with one set,
// neither `keep` nor `max_bytes` is looked at here.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (*sink->pieces) {
    long status = 0;
    // The status line precedes the body, so the callback can tell an error page from the content
    // it wants.
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if ((*sink->pieces)(status, std::string_view(data, len))) return len;
    sink->response->stopped = true;
    return 0;
  }
  // Claims the bytes as taken, so an unwanted body is read to its end without failing the
  // transfer.
  if (!sink->keep) return len;
  // Checked before appending, so the kept body never exceeds the limit: with a limit of 10 and 8
  // bytes held, 2 more pass, while 3 more (11) end the transfer and leave the 8.
  if (sink->max_bytes && sink->response->body.size() + len > sink->max_bytes) {
    sink->response->too_large = true;
    return 0;
  }
  sink->response->body.append(data, len);
  return len;
}

// libcurl calls this once per header line, status lines and the closing blank line included. The
// line is only lent for the call, hence the copies into the response.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* response = static_cast<Response*>(user);
  const std::string_view line(data, size * n);
  // A new status line (after a 100 Continue) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    // Followed redirects pass here too, so a Retry-After sent with a 302 is not taken for the
    // final answer's.
    response->retry_after.reset();
    response->headers.clear();
  }
  const size_t colon = line.find(':');
  // Lines such as "HTTP/1.1 200 OK" and the blank line have no colon; they are skipped but still
  // reported as taken.
  if (colon == std::string_view::npos) return size * n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = text::trim(line.substr(colon + 1));
  // Kept as raw text, since the header may hold seconds or a date. If it is repeated, the last one
  // wins here while `headers` keeps them all.
  if (text::ascii_iequals(name, "Retry-After")) response->retry_after = std::string(value);
  response->headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

// Dials only the addresses the request allows.
struct Dialler {
  const Request* request;
  Response* response;
};

// libcurl calls this after the name look-up, for each address it tries, so the check sees the
// address really dialled, on redirects as well. perform installs it only when `allow_address` is
// set, so the call never meets an empty function.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* dialler = static_cast<Dialler*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !dialler->request->allow_address(&address->addr)) {
    dialler->response->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the connection from leaking into programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl_easy_perform with a look at `stop` at least every 20 ms.
CURLcode watched(CURL* e, const std::atomic<bool>& stop, Response& response) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    // Read before any work, so a stop already set when the request begins sends nothing.
    if (stop.load()) {
      response.stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    // Zero means the transfer has ended, well or badly; the outcome is only in the message queue.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    // Returns early on socket activity. Setting `stop` does not wake it, which is why the wait is
    // kept short.
    curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  // The easy handle must leave the multi handle before that is cleaned up, and perform still reads
  // the status from it.
  curl_multi_remove_handle(multi.get(), e);
  return result;
}

}  // namespace

bool init() {
  // The static runs the global set-up once, even with several threads calling; later calls return
  // the first result.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// libcurl copies `line`, so it may be a temporary. On failure the list is left as it was and still
// owned.
bool append(Slist& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (!next) return false;
  (void)list.release();
  // From the second line on, `next` is the head the list already held; without the release, reset
  // would free the very list it takes.
  list.reset(next);
  return true;
}

// `errbuf` needs CURL_ERROR_SIZE bytes and must outlive the transfer. It is emptied so that
// failure_text can tell when libcurl wrote nothing.
void set_common(CURL* h, char* errbuf) {
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
}

void set_tls(CURL* h, const Tls& tls) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!tls.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
}

std::string failure_text(CURLcode code, const char* errbuf) {
  // libcurl's words may carry a server's (an SMTP reply, say), which reach the log and the user.
  return errbuf && *errbuf ? text::peer_words(text::trim(errbuf))
                           : std::string(curl_easy_strerror(code));
}

// An unlisted status, such as 299 or 0, gives an empty view. The views point at literals and never
// expire.
std::string_view reason_phrase(long status) {
  // The IANA registry's statuses with their registered phrases (418 keeps its well-known one).
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kReasons)
    if (code == status) return phrase;
  return {};
}

// Only a failed set-up returns a SetupFailure; a failed transfer is still a Response, with `code`
// and `error` filled in. The handle borrows pointers into `request`, which must stay unchanged
// until the call ends.
std::expected<Response, SetupFailure> perform(const Request& request) {
  init();
  Easy h(curl_easy_init());
  if (!h) return std::unexpected(SetupFailure::CannotStart);
  CURL* e = h.get();
  Slist headers;
  for (const std::string& line : request.headers)
    if (!append(headers, line.c_str())) return std::unexpected(SetupFailure::OutOfMemory);

  Response response;
  Sink sink{&response, request.max_bytes, request.keep_body, e, &request.on_body};
  char errbuf[CURL_ERROR_SIZE];
  set_common(e, errbuf);
  if (request.parsed)
    curl_easy_setopt(e, CURLOPT_CURLU, request.parsed);
  else
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  const std::string protocols = !request.protocols.empty()            ? request.protocols
                                : request.url.starts_with("https://") ? "https"
                                                                      : "http";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
    // Redirects are held to the same schemes: a request limited to "https" cannot be led to plain
    // http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
    // Without this libcurl would turn a POST into a GET on a 301, 302 or 303 and drop the body.
    curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  Dialler dialler{&request, &response};
  if (request.allow_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &dialler);
  }
  // Loopback never goes through a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_TIMEOUT, request.timeout_seconds);
  if (request.connect_timeout_seconds > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  // Gives up when the speed stays below one byte a second for this long, so a slow transfer that
  // keeps moving is left alone.
  if (request.stall_seconds > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
  }
  if (!request.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  set_tls(e, request.tls);
  if (request.accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.bearer.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, request.bearer.c_str());
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET")
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  else if (request.method != "POST" || !request.body)
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // libcurl does not copy the body; the explicit size lets it contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // Refuses a too large announced length before the body is read; on_body catches a body that
  // announces none.
  if (request.max_bytes)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &response);

  response.code = request.stop ? watched(e, *request.stop, response) : curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  // A redirect followed to a server that never answered leaves the redirect's own status behind;
  // it is no answer to the request, and told as one it reads as a refusal.
  if (response.code != CURLE_OK && request.max_redirects > 0 && response.status >= 300 &&
      response.status <= 399)
    response.status = 0;
  // on_body sets the flag itself for its own refusals, which end as a write error instead.
  if (response.code == CURLE_FILESIZE_EXCEEDED) response.too_large = true;
  if (response.code != CURLE_OK) response.error = failure_text(response.code, errbuf);
  return response;
}

}  // namespace vorel::net
