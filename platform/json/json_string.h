// JSON string writing for outputs whose exact bytes matter (fixed member order, HTML-safe
// escapes). Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::json {

// Appends `s` as a JSON string: the usual escapes; "<", ">", "&", U+2028 and U+2029 as \u
// escapes, so the text is safe inside HTML and JavaScript; every byte that is not valid UTF-8
// as U+FFFD, so the document stays valid JSON.
void AppendString(std::string& out, std::string_view s);

}  // namespace qv::json
