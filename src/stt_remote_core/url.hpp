#pragma once
// URL helpers shared by the remote runtimes: joining a relative reference to a base, and
// appending form-encoded query pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stt_core/stt_error.hpp"

namespace kelvo::stt_remote_core {

// `relative` resolved against the absolute `base` by the usual reference rules (a base path
// without a trailing slash loses its last segment). Fails with Internal "join URL: {}" and the
// URL parser's text.
stt_core::SttResult<std::string> join_url(std::string_view base, std::string_view relative);

// application/x-www-form-urlencoded text of one value: alphanumerics and `*-._` stay, a space
// becomes '+', every other byte is percent-encoded in upper-case hex.
std::string form_encode(std::string_view text);

// `url` with the pairs appended to its query, after any existing one, as key=value separated
// by '&', both form-encoded. A fragment stays at the end.
std::string append_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs);

// `segment` percent-encoded so that it stays one path segment: unreserved characters and the
// sub-delimiters that are safe inside a segment stay, everything else (including '/', '?', '#'
// and '%') is encoded.
std::string encode_path_segment(std::string_view segment);

// `url` with `segment` encoded by encode_path_segment and added as one more path segment after
// a '/', before any query or fragment. The text is spliced as it is and never re-resolved: the
// reference resolver decodes "%2F" while it removes dot segments, so a segment such as
// "..%2F..%2Fx" joined through it would climb out of the path.
std::string append_path_segment(std::string_view url, std::string_view segment);

}  // namespace kelvo::stt_remote_core
