#pragma once
#include <string>
#include <string_view>

namespace kelvo::parser {

// The body of a Markdown code fence, or the trimmed text when it is not fenced. The text is
// trimmed (Unicode White_Space); when it begins with three backticks, the opening line (with
// any language tag) is dropped, then the last line when it is, trimmed, exactly three
// backticks; the remaining lines are joined with "\n" (a "\r" before a line break is
// dropped). A fence written on one line leaves nothing.
std::string strip_code_fence(std::string_view text);

}  // namespace kelvo::parser
