/*
 * Splits a multipart body by moving one position from delimiter to delimiter. The boundary comes
 * from the content type; each part's header lines give its name, file name and type, and its value
 * is copied unchanged up to the next delimiter. A malformed step yields nothing at all rather than
 * the parts read so far.
 */
#include "speech_support/multipart.hpp"

#include <cctype>

namespace kelvo::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The quoted value of `key="..."` inside a Content-Disposition value.
std::optional<std::string> quoted(std::string_view header, std::string_view key) {
  const std::string needle = std::string(key) + "=\"";
  std::size_t at = 0;
  while ((at = header.find(needle, at)) != std::string_view::npos) {
    // Only a whole parameter name: "filename" must not match inside "xfilename".
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') {
      std::size_t start = at + needle.size();
      std::size_t end = header.find('"', start);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(header.substr(start, end - start));
    }
    // Skips a rejected match and searches on: looking for name, the hit inside filename="f"
    // follows an 'e' and is passed over.
    at += needle.size();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormPart>> read_multipart(std::string_view content_type, std::string_view body) {
  const std::string_view marker = "boundary=";
  std::size_t b = content_type.find(marker);
  if (b == std::string_view::npos) return std::nullopt;
  // Takes the rest of the content type, so the boundary has to be its last parameter.
  std::string boundary(content_type.substr(b + marker.size()));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  if (body.substr(0, delimiter.size()) != delimiter) return std::nullopt;
  std::size_t pos = delimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    // pos is just past a delimiter here: "--" marks the closing one, a line break opens another
    // part.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has no line break left in head, so head becomes empty and the loop
      // ends.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string key = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (key == "content-disposition") {
        auto name = quoted(value, "name");
        if (!name) return std::nullopt;
        part.name = *name;
        part.file_name = quoted(value, "filename");
      } else if (key == "content-type") {
        part.content_type = std::string(value);
      }
    }
    pos = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it stays out of the part's
    // value.
    const std::string next = "\r\n" + delimiter;
    std::size_t end = body.find(next, pos);
    if (end == std::string_view::npos) return std::nullopt;
    part.value = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + next.size();
  }
}

}  // namespace kelvo::testing
