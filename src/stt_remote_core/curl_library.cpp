// libcurl, opened on its first call instead of linked: the library and its closure (HTTP/2,
// IDN, SSH, LDAP, Kerberos, RTMP with a second TLS library ...) take a few milliseconds and
// about 4 MB of resident memory to map, which every program paid at start whether or not it
// ever made a request.
//
// The functions the HTTP client calls are defined here under libcurl's own names, each
// forwarding to the one it resolved from the library, so the client is written against the
// plain libcurl API. These definitions live in a static library and the extension module
// keeps such symbols to itself, so nothing else in the process sees them.
//
// The library is opened once, by the first call from any thread (a function-local static).
// When it cannot be opened, every call fails the way libcurl reports failure: null handles,
// CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR, and a text naming the reason for curl_easy_strerror.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "core/shared_library.hpp"

namespace kelvo::stt_remote_core {
namespace {

#define KELVO_CURL_FUNCTIONS(X)                                                                                   \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)              \
  X(curl_easy_pause) X(curl_easy_strerror) X(curl_mime_init) X(curl_mime_addpart) X(curl_mime_data)                \
  X(curl_mime_filename) X(curl_mime_free) X(curl_mime_name) X(curl_mime_type) X(curl_multi_init)                   \
  X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_setopt)                  \
  X(curl_multi_socket_action) X(curl_multi_info_read) X(curl_multi_strerror) X(curl_slist_append)                 \
  X(curl_slist_free_all)

struct Curl {
#define KELVO_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  KELVO_CURL_FUNCTIONS(KELVO_CURL_MEMBER)
#undef KELVO_CURL_MEMBER
  std::string failure;  // why the library is not there; empty once loaded
};

Curl load() {
  Curl c;
  const std::string file = "libcurl.so.4";
  auto handle = shared_library::open(file);
  if (!handle) {
    c.failure = "libcurl could not be loaded: " + handle.error();
    return c;
  }
  std::string missing;
#define KELVO_CURL_RESOLVE(name) shared_library::resolve(*handle, #name, c.name, missing);
  KELVO_CURL_FUNCTIONS(KELVO_CURL_RESOLVE)
#undef KELVO_CURL_RESOLVE
  if (!missing.empty()) c.failure = "libcurl could not be loaded: " + file + " lacks " + missing;
  return c;
}

const Curl& loaded() {
  static const Curl table = load();
  return table;
}
// The loaded table, or null when the library is not there.
const Curl* curl() { return loaded().failure.empty() ? &loaded() : nullptr; }
const std::string& failure() { return loaded().failure; }

// Options of the easy and multi interfaces name the type of their one argument by their range.
template <class Handle, class Option, class Result>
Result set_option(Result (*set)(Handle*, Option, ...), Handle* h, Option option, va_list args) {
  const long kind = static_cast<long>(option) / 10000 * 10000;
  switch (kind) {
    case CURLOPTTYPE_LONG: return set(h, option, va_arg(args, long));
    case CURLOPTTYPE_FUNCTIONPOINT: return set(h, option, va_arg(args, void (*)()));
    case CURLOPTTYPE_OFF_T: return set(h, option, va_arg(args, curl_off_t));
    default: return set(h, option, va_arg(args, void*));  // objects, strings, blobs
  }
}

}  // namespace
}  // namespace kelvo::stt_remote_core

using kelvo::stt_remote_core::curl;

extern "C" {

CURLcode curl_global_init(long flags) { return curl() ? curl()->curl_global_init(flags) : CURLE_FAILED_INIT; }
CURL* curl_easy_init(void) { return curl() ? curl()->curl_easy_init() : nullptr; }
void curl_easy_cleanup(CURL* h) {
  if (curl() && h) curl()->curl_easy_cleanup(h);
}
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!curl()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode rc = kelvo::stt_remote_core::set_option(curl()->curl_easy_setopt, h, option, args);
  va_end(args);
  return rc;
}
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!curl()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every query writes through one pointer
  va_end(args);
  return curl()->curl_easy_getinfo(h, info, out);
}
CURLcode curl_easy_pause(CURL* h, int bitmask) { return curl() ? curl()->curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT; }
const char* curl_easy_strerror(CURLcode code) {
  return curl() ? curl()->curl_easy_strerror(code) : kelvo::stt_remote_core::failure().c_str();
}
curl_mime* curl_mime_init(CURL* h) { return curl() ? curl()->curl_mime_init(h) : nullptr; }
curl_mimepart* curl_mime_addpart(curl_mime* m) { return curl() ? curl()->curl_mime_addpart(m) : nullptr; }
CURLcode curl_mime_data(curl_mimepart* p, const char* data, size_t size) {
  return curl() ? curl()->curl_mime_data(p, data, size) : CURLE_FAILED_INIT;
}
CURLcode curl_mime_filename(curl_mimepart* p, const char* name) {
  return curl() ? curl()->curl_mime_filename(p, name) : CURLE_FAILED_INIT;
}
void curl_mime_free(curl_mime* m) {
  if (curl() && m) curl()->curl_mime_free(m);
}
CURLcode curl_mime_name(curl_mimepart* p, const char* name) { return curl() ? curl()->curl_mime_name(p, name) : CURLE_FAILED_INIT; }
CURLcode curl_mime_type(curl_mimepart* p, const char* type) { return curl() ? curl()->curl_mime_type(p, type) : CURLE_FAILED_INIT; }
CURLM* curl_multi_init(void) { return curl() ? curl()->curl_multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* m) { return curl() ? curl()->curl_multi_cleanup(m) : CURLM_INTERNAL_ERROR; }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return curl() ? curl()->curl_multi_add_handle(m, h) : CURLM_INTERNAL_ERROR; }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return curl() ? curl()->curl_multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  if (!curl()) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode rc = kelvo::stt_remote_core::set_option(curl()->curl_multi_setopt, m, option, args);
  va_end(args);
  return rc;
}
CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int ev_bitmask, int* running_handles) {
  return curl() ? curl()->curl_multi_socket_action(m, s, ev_bitmask, running_handles) : CURLM_INTERNAL_ERROR;
}
CURLMsg* curl_multi_info_read(CURLM* m, int* msgs_in_queue) {
  return curl() ? curl()->curl_multi_info_read(m, msgs_in_queue) : nullptr;
}
const char* curl_multi_strerror(CURLMcode code) {
  return curl() ? curl()->curl_multi_strerror(code) : kelvo::stt_remote_core::failure().c_str();
}
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl() ? curl()->curl_slist_append(list, text) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (curl() && list) curl()->curl_slist_free_all(list);
}

}  // extern "C"
