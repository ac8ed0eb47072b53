/*
 * Does one blocking GET per call on a curl handle of its own and reports a failed transfer in the
 * response's error text. httpGet sets the limits and performs the transfer; meanwhile curl passes
 * each piece of the body to onBody, which writes through Sink into the response that httpGet
 * returns. Calls share only the one-time start of the library.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vorel::platform {
namespace {

struct Sink {
  HttpResponse* response;
  std::size_t maxBytes;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * count;
  // Checked before appending, so the body never grows past the bound: with 1000 allowed, exactly
  // 1000 bytes pass and one more stops the transfer.
  if (sink->response->body.size() + len > sink->maxBytes) {
    sink->response->tooLarge = true;
    return 0;  // stops the transfer
  }
  sink->response->body.append(data, len);
  return len;
}

}  // namespace

HttpResponse httpGet(const HttpRequest& request) {
  static std::once_flag once;
  static bool started = false;
  // Threads may call at the same time, so one of them starts curl and the others wait; a failed
  // start is remembered and not tried again.
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  HttpResponse response;
  if (!started) {
    response.error = "The network library could not start.";
    return response;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    response.error = "The network library could not start.";
    return response;
  }
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink{&response, request.maxBytes};
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // The first append replaces the null head, so the list gets its owner only after the loop. It
  // must outlive the transfer, as curl does not copy it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.maxRedirects);
  // Keeps curl from using signals for its timeouts, which would not do in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Connecting gets at most 10 s of the whole time: a timeout of 20000 gives 10000, one of 300
  // stays 300.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<int64_t>(request.timeout.count(), 10'000)));
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Refuses by the length the server states, before the body is read; onBody catches answers that
  // state none.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(e);
  // Read even after a failure, so a status of 200 can stand beside an error.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  char* type = nullptr;
  // The text belongs to the handle and goes with it, hence the copy into the response.
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    response.contentType = type;
  if (code == CURLE_FILESIZE_EXCEEDED) response.tooLarge = true;
  // Comes before the general failure, because a stop by onBody reaches here as a mere write error.
  if (response.tooLarge) {
    response.body.clear();
    response.error = "The answer is larger than " + std::to_string(request.maxBytes) + " bytes.";
  } else if (code != CURLE_OK) {
    response.body.clear();
    // curl may leave the buffer empty, and then the code's general text is used.
    response.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
  }
  return response;
}

}  // namespace vorel::platform
