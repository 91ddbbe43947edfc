/*
 * Builds URLs in two ways: join_url parses and resolves with Boost.URL and can fail, while the
 * append functions splice text without validating the URL. These cut the URL at its delimiters,
 * encode what the caller adds and put the tail back. Both encoders work on bytes, so a multi-byte
 * UTF-8 character becomes one escape per byte.
 */
#include "stt_remote_core/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kelvo::stt_remote_core {

stt_core::SttResult<std::string> join_url(std::string_view base, std::string_view relative) {
  auto fail = [](const boost::system::error_code& ec) { return stt_core::SttError::internal("join URL: " + ec.message()); };
  // The absolute-URI grammar needs a scheme and allows no fragment, so a base lacking the one or
  // carrying the other fails here.
  auto b = boost::urls::parse_absolute_uri(base);
  if (!b) return fail(b.error());
  auto r = boost::urls::parse_uri_reference(relative);
  if (!r) return fail(r.error());
  boost::urls::url out;
  auto ok = boost::urls::resolve(*b, *r, out);
  if (!ok) return fail(ok.error());
  return std::string(out.buffer());
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// `c` must be unsigned: a negative char would index outside kHex. Byte 0xE9 splits into 14 and 9,
// giving "%E9".
void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}
}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string append_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string_view fragment;
  // The fragment comes off first, so a '?' inside it is not taken for the start of a query.
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  if (!pairs.empty()) {
    std::size_t q = out.find('?');
    if (q == std::string::npos) {
      out.push_back('?');
    } else if (q + 1 < out.size()) {
      out.push_back('&');
    }
    bool first = true;
    for (const auto& [k, v] : pairs) {
      if (!first) out.push_back('&');
      first = false;
      out += form_encode(k);
      out.push_back('=');
      out += form_encode(v);
    }
  }
  out += fragment;
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // A segment of dots alone would be read as a dot-segment and move up the path.
  if (segment == "." || segment == "..") {
    for (unsigned char c : segment) percent(out, c);
    return out;
  }
  for (unsigned char c : segment) {
    // '%' is not kept, so already encoded input is encoded again: "%2F" becomes "%252F".
    const bool keep = is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
                      c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
                      c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string append_path_segment(std::string_view url, std::string_view segment) {
  std::size_t tail = url.find_first_of("?#");
  if (tail == std::string_view::npos) tail = url.size();
  std::string out(url.substr(0, tail));
  // With segment "a/b", both "/v1" and "/v1/" give "/v1/a%2Fb".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += encode_path_segment(segment);
  out += url.substr(tail);
  return out;
}

}  // namespace kelvo::stt_remote_core
