/*
 * Performs one HTTP exchange per call on a fresh libcurl handle, so concurrent calls share only
 * the client's read-only options. Do builds the header list, sets the handle's options, runs the
 * transfer while callbacks collect the body and poll the abort flag, and turns libcurl's result
 * code into a Response or an Error. The handle and the header list are freed by their owners on
 * each return path.
 */
#include "platform/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <strings.h>
#include <memory>

namespace qv::http {
namespace {

// curl_global_init is not safe to race with other libcurl use; run it once before the first
// handle is made.
void GlobalInit() {
  // A static local is initialised once even when several threads construct clients together.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl calls this often while a transfer runs and about once a second while it waits.
int CheckAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Do maps
  // to "aborted".
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  // Reporting fewer bytes than were delivered would make libcurl fail the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

Result<Response> Client::Do(std::string_view method, const std::string& url, const Headers& headers,
                            std::string_view body) const {
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Fail(Error(fmt::format("{} \"{}\": cannot create a handle", method, url)));
  CURL* c = h.get();

  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw, line.c_str())) raw = next;
  };
  // "Name;" is libcurl's form for a header with an empty value.
  for (const auto& [k, v] : headers) add(v.empty() ? k + ";" : k + ": " + v);
  // libcurl would otherwise hold larger bodies back for a "100 Continue" that plain servers
  // never send.
  if (!HasHeader(headers, "Expect")) add("Expect:");
  // libcurl keeps only a pointer to the list, so it must stay alive until the transfer has ended.
  std::unique_ptr<curl_slist, ListDeleter> list(raw);

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.maxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.unixSocket.empty()) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, options_.unixSocket.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  if (options_.abort != nullptr) {
    // libcurl leaves the progress callback off by default; without this line the abort flag would
    // not be polled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CheckAbort);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options_.abort));
  }

  // A GET with a body takes the other branch: it is sent as POST fields under the method name GET.
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl copies string options, so the temporary may go.
    if (method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
    if (method == "POST" || !body.empty()) {
      // The body is a view that need not end in a null byte, so its length must be given; libcurl
      // does not copy it. An empty body is passed as "" since a null pointer would make libcurl
      // ask a read callback for data.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
  }

  // A flag that is already set fails the call before anything is sent.
  CURLcode rc = options_.abort != nullptr && options_.abort->load() ? CURLE_ABORTED_BY_CALLBACK
                                                                    : curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Fail(Error(fmt::format("{} \"{}\": aborted", method, url), kTransportKind));
  }
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    std::string msg = fmt::format("{} \"{}\": {}", method, url, reason);
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error(std::move(msg), kTimeoutKind, 0, true));
    return Fail(Error(std::move(msg), kTransportKind));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace qv::http
