// The few pieces every libcurl user here needs: owners that let go of
// libcurl's handles, lists and strings, and the one-time global set-up.
// Header-only, so that only the packages that speak HTTP see libcurl.
#pragma once

#include <curl/curl.h>

#include <mutex>

namespace qvl::curlx {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// A string libcurl handed out (from curl_url_get and the like).
struct CurlString {
  char* p = nullptr;
  CurlString() = default;
  CurlString(const CurlString&) = delete;
  CurlString& operator=(const CurlString&) = delete;
  ~CurlString() { curl_free(p); }
};

// libcurl's global set-up, once per process, before the first handle.
inline void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle holding one easy handle (so that a wake-up can end a wait
// at once); both let go in the right order.
class Multi {
 public:
  Multi(CURLM* m, CURL* easy) : m_(m), easy_(easy) {
    if (m_) added_ = curl_multi_add_handle(m_, easy_) == CURLM_OK;
  }
  ~Multi() {
    if (added_) curl_multi_remove_handle(m_, easy_);
    if (m_) curl_multi_cleanup(m_);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  bool ok() const { return added_; }
  CURLM* get() const { return m_; }

 private:
  CURLM* m_;
  CURL* easy_;
  bool added_ = false;
};

}  // namespace qvl::curlx
