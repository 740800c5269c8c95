/*
 * Turns INI text into a map of default-section values, each with the file and line that set it,
 * and converts them on request. Parse cuts the content into lines and walks them with one index,
 * which ReadValue may move past the lines of a quoted value. Load gives Parse the text of one
 * size-capped file; LoadWithDropIns starts from Load and merges the parsed drop-ins over the
 * result. The accessors look the text up with Get, and the integer, boolean and list ones convert
 * it anew at each call.
 */
#include "platform/ini/ini.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/error/error.h"
#include "platform/file/file.h"

namespace qv::ini {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The length check keeps a lone quote from counting as both ends. A further q inside gives false,
// so "b"c" keeps its quotes.
bool SurroundedBy(std::string_view s, char q) {
  return s.size() >= 2 && s.front() == q && s.back() == q &&
         s.substr(1, s.size() - 2).find(q) == std::string_view::npos;
}

// Reads the value that starts `rest`; a backquoted or triple-quoted value may run over further
// lines, which are taken from `lines` starting at `next`.
Result<std::string> ReadValue(std::string_view rest, const std::vector<std::string_view>& lines,
                              size_t& next) {
  std::string_view v = Trim(rest);
  if (v.empty()) return std::string();
  for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("`")}) {
    if (v.substr(0, delim.size()) != delim) continue;
    std::string acc(v.substr(delim.size()));
    for (;;) {
      size_t end = acc.find(delim);
      // Text after the closing delimiter is dropped, so a comment may follow it.
      if (end != std::string::npos) return acc.substr(0, end);
      if (next >= lines.size()) return Fail(Errorf("unclosed quoted value: {}", v));
      acc += "\n";
      // Advancing the caller's index consumes the line, so Parse resumes after the value and does
      // not take continuation text for keys.
      acc += lines[next++];
    }
  }
  // The comment is cut before the quotes are examined, so plain quotes do not protect '#' or ';':
  // "b#c" becomes "b, which keeps its opening quote because the closing one is gone.
  size_t comment = v.find_first_of("#;");
  if (comment != std::string_view::npos) v = Trim(v.substr(0, comment));
  if (SurroundedBy(v, '\'') || SurroundedBy(v, '"')) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Keeps the class of the last character in `prev`: '^' at the start, '0' for a digit, '_' for an
// underscore, '!' for anything else. In "1__0" the second underscore finds '_' there and fails.
bool UnderscoresOK(std::string_view s) {
  // Underscores must each stand between two digits (a base prefix counts as a digit).
  char prev = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      // Starting as if after a digit admits an underscore straight after the prefix, as in 0x_ff.
      prev = '0';
      i = 2;
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      prev = '0';
      continue;
    }
    if (c == '_') {
      if (prev != '0') return false;
      prev = '_';
      continue;
    }
    if (prev == '_') return false;
    prev = '!';
  }
  return prev != '_';
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Keeps the sign and prefix, which UnderscoresOK needs to judge an underscore after "0x".
  std::string_view orig = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // A leading zero selects octal: "010" is 8, and "08" is refused because the digit 8 is not
      // below the base.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
      if (s.empty()) return 0;  // "0" itself
    }
  }
  if (s.empty()) return std::nullopt;
  bool underscores = false;
  // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so that n cannot wrap. With n = 922337203685477580 and digit 8,
    // the positive limit gives the quotient 922337203685477579 and refuses; the negative one gives
    // 922337203685477580 and accepts.
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  (void)prefixed;
  if (underscores && !UnderscoresOK(orig)) return std::nullopt;
  // A magnitude of 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg)
    return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t :
       {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    if (s == t) return true;
  }
  for (std::string_view f :
       {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::string buf;
  bool escape = false;
  for (char c : s) {
    if (escape) {
      escape = false;
      // The backslash was held back until this character showed whether it escapes a comma: a\,b
      // is the single item "a,b", while a\b keeps its backslash.
      if (c != ',') buf.push_back('\\');
      buf.push_back(c);
    } else if (c == '\\') {
      escape = true;
    } else if (c == ',') {
      out.emplace_back(Trim(buf));
      buf.clear();
    } else {
      buf.push_back(c);
    }
  }
  // An empty remainder adds nothing, so "a," gives one item, whereas "a,,b" has an empty one in
  // the middle.
  if (!buf.empty()) out.emplace_back(Trim(buf));
  return out;
}

// `lines` holds views into `content`, which must stay alive during the call; what the returned
// file keeps is copied into strings.
Result<IniFile> IniFile::Parse(std::string_view content, std::string_view source) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= content.size();) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(pos));
      break;
    }
    lines.push_back(content.substr(pos, nl - pos));
    pos = nl + 1;
  }
  IniFile file;
  bool in_default = true;
  std::string section;
  for (size_t i = 0; i < lines.size();) {
    // Taken before ReadValue can advance `i`, so a value that runs over several lines is recorded
    // at the line of its key.
    int lineNo = static_cast<int>(i) + 1;
    std::string_view raw = lines[i++];
    std::string_view line = raw;
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) continue;
    if (line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) return Fail(Errorf("unclosed section: {}", line));
      section = std::string(Trim(line.substr(1, close - 1)));
      in_default = section == "DEFAULT";
      continue;
    }
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return Fail(Errorf("key-value delimiter not found: {}", line));
    }
    std::string_view key = Trim(line.substr(0, delim));
    // Read in other sections too: continuation lines must be consumed there as well, and an
    // unclosed quote is an error in any section.
    Result<std::string> value = ReadValue(line.substr(delim + 1), lines, i);
    if (!value) return Fail(value.error());
    Origin origin{std::string(source), lineNo};
    if (in_default) {
      file.values_[std::string(key)] = {std::move(*value), std::move(origin)};
    } else {
      file.unread_.push_back({std::string(key), section, std::move(origin)});
    }
  }
  return file;
}

namespace {

// The drop-in files of `dir` in name order; none when the directory does not exist.
Result<std::vector<std::string>> DropIns(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return Fail(SystemError(ec.value(), "open " + dir));
  // On an error increment(ec) makes the iterator equal to the end, so the loop stops and the check
  // after it tells a failure from a finished listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // As the shell's "*.ini": names that begin with a dot are not matched.
    if (name.size() > 4 && name.ends_with(".ini") && name[0] != '.') names.push_back(name);
  }
  if (ec) return Fail(SystemError(ec.value(), "read " + dir));
  // Directory order is unspecified, and this order decides which drop-in wins. It compares bytes,
  // not numbers: "10.ini" comes before "9.ini".
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n = dir + "/" + n;
  return names;
}

// A configuration file is a few kilobytes; one far larger is not meant to be one.
constexpr size_t kMaxFileBytes = 1 << 20;

Result<std::string> readFile(const std::string& path) {
  file::ReadOptions opts;
  opts.maxBytes = kMaxFileBytes;
  return file::ReadAll(path, opts);
}

}  // namespace

Result<IniFile> IniFile::Load(const std::string& path) {
  Result<std::string> content = readFile(path);
  if (!content) return Fail(content.error());
  return Parse(*content, path);
}

Result<IniFile> IniFile::LoadWithDropIns(const std::string& path) {
  Result<IniFile> file = Load(path);
  if (!file) return file;
  Result<std::vector<std::string>> dropIns = DropIns(path + ".d");
  if (!dropIns) return Fail(dropIns.error());
  for (const std::string& p : *dropIns) {
    // Read and parsed in separate steps instead of through Load, because only a syntax error gets
    // the path added; a read error is passed on as it is.
    Result<std::string> content = readFile(p);
    if (!content) return Fail(content.error());
    Result<IniFile> dropIn = Parse(*content, p);
    if (!dropIn) return Fail(Wrap(dropIn.error(), p));
    // Assigning replaces the text and its origin together, and an empty later value replaces an
    // earlier one too.
    for (auto& [key, value] : dropIn->values_) file->values_[key] = std::move(value);
    for (UnreadKey& u : dropIn->unread_) file->unread_.push_back(std::move(u));
  }
  return file;
}

std::optional<std::string> IniFile::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second.text;
}

std::vector<std::string> IniFile::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : values_) keys.push_back(key);
  return keys;
}

IniFile::Origin IniFile::OriginOf(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? Origin{} : it->second.origin;
}

std::string IniFile::String(std::string_view key, std::string_view def) const {
  auto v = Get(key);
  return v && !v->empty() ? *v : std::string(def);
}

// A malformed number gives `def` just as a missing key does; Get followed by ParseInt tells the
// two apart.
int64_t IniFile::Int64(std::string_view key, int64_t def) const {
  auto v = Get(key);
  if (!v) return def;
  return ParseInt(*v).value_or(def);
}

bool IniFile::Bool(std::string_view key, bool def) const {
  auto v = Get(key);
  if (!v) return def;
  return ParseBool(*v).value_or(def);
}

std::vector<std::string> IniFile::Strings(std::string_view key) const {
  auto v = Get(key);
  return v ? SplitList(*v) : std::vector<std::string>{};
}

}  // namespace qv::ini
