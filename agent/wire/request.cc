#include "agent/wire/request.h"

#include "platform/json/json_string.h"
#include "platform/text/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

namespace qv::agent {
namespace {

using Json = nlohmann::json;

// The request members by JSON key; kNone for every other key.
enum class Member { kNone, kType, kService, kUser, kHost, kHash, kTimestamp, kTimeout, kSign };

Member memberOf(std::string_view key) {
  if (key == "type") return Member::kType;
  if (key == "service") return Member::kService;
  if (key == "user") return Member::kUser;
  if (key == "host") return Member::kHost;
  if (key == "hash") return Member::kHash;
  if (key == "timestamp") return Member::kTimestamp;
  if (key == "timeout") return Member::kTimeout;
  if (key == "sign") return Member::kSign;
  return Member::kNone;
}

std::string_view keyOf(Member m) {
  switch (m) {
    case Member::kType:
      return "type";
    case Member::kService:
      return "service";
    case Member::kUser:
      return "user";
    case Member::kHost:
      return "host";
    case Member::kHash:
      return "hash";
    case Member::kTimestamp:
      return "timestamp";
    case Member::kTimeout:
      return "timeout";
    case Member::kSign:
      return "sign";
    case Member::kNone:
      break;
  }
  return "";
}

std::string_view wantOf(Member m) {
  switch (m) {
    case Member::kHash:
      return "array of strings";
    case Member::kTimestamp:
    case Member::kTimeout:
      return "64-bit integer";
    default:
      return "string";
  }
}

// Fills a Request from the parser's events. Depth 1 is the top-level object; the values of
// unknown members, at any depth, are skipped. A callback returning false stops the parse, with
// the reason in err_.
class RequestReader final : public nlohmann::json_sax<Json> {
 public:
  explicit RequestReader(Request& req) : req_(req) {}

  const std::optional<Error>& err() const { return err_; }

  bool null() override {
    if (depth_ == 0) return true;  // the literal null: an empty request
    if (inHash()) return typeError("null");
    return true;  // a null member keeps what the field had
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t v) override {
    if (!atKnownMember()) return scalar("number");
    if (!isInteger(member_)) return typeError("number");
    setInteger(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!atKnownMember()) return scalar("number");
    if (!isInteger(member_)) return typeError("number");
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(fmt::format("number {} out of range for \"{}\"", v, keyOf(member_)));
    }
    setInteger(static_cast<int64_t>(v));
    return true;
  }
  // A fraction, an exponent, or an integer outside the 64-bit ranges.
  bool number_float(number_float_t, const string_t& text) override {
    if (!atKnownMember()) return scalar("number");
    if (!isInteger(member_)) return typeError("number");
    return fail(fmt::format("number {} is not a 64-bit integer for \"{}\"", text, keyOf(member_)));
  }
  bool string(string_t& v) override {
    if (inHash()) {
      hash_.push_back(std::move(v));
      return true;
    }
    if (!atKnownMember()) return scalar("string");
    std::string* text = textField(member_);
    if (text == nullptr) return typeError("string");
    *text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override {
    if (depth_ > 0 && !container("object")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) member_ = memberOf(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("cannot decode array into request");
    if (atMember() && member_ == Member::kHash) {
      hash_.clear();
      collecting_ = true;
    } else if (!container("array")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (collecting_ && depth_ == 1) {
      req_.Hash = std::move(hash_);
      hash_ = {};
      collecting_ = false;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.N] " tag; the rest is the reader's text.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The reader quotes the token it stopped at; within "hash" that is a password's digest.
    if (collecting_ || member_ == Member::kHash) what = what.substr(0, what.find("; last read:"));
    return fail(std::string(what));
  }

 private:
  // At depth 1, the value of the member named by the last key.
  bool atMember() const { return depth_ == 1; }
  bool atKnownMember() const { return atMember() && member_ != Member::kNone; }
  bool inHash() const { return collecting_ && depth_ == 2; }

  // A scalar that is not null: an error as the top-level value, inside "hash" or for a known
  // member, skipped anywhere else.
  bool scalar(std::string_view kind) {
    if (depth_ == 0) return fail(fmt::format("cannot decode {} into request", kind));
    if (inHash()) return typeError(kind);
    if (atKnownMember()) return typeError(kind);
    return true;
  }
  // A nested object or array (depth > 0): the value of an unknown member is skipped.
  bool container(std::string_view kind) {
    if (inHash()) return typeError(kind);
    if (atKnownMember()) return typeError(kind);
    return true;
  }

  static bool isInteger(Member m) { return m == Member::kTimestamp || m == Member::kTimeout; }

  void setInteger(int64_t v) {
    if (member_ == Member::kTimestamp) {
      req_.Timestamp = v;
    } else {
      req_.Timeout = v;
    }
  }

  std::string* textField(Member m) {
    switch (m) {
      case Member::kType:
        return &req_.Type;
      case Member::kService:
        return &req_.Service;
      case Member::kUser:
        return &req_.User;
      case Member::kHost:
        return &req_.Host;
      case Member::kSign:
        return &req_.Sign;
      default:
        return nullptr;
    }
  }

  bool typeError(std::string_view kind) {
    return fail(fmt::format("cannot decode {} into \"{}\" (want {})", kind, keyOf(member_),
                            inHash() ? "string" : wantOf(member_)));
  }
  bool fail(std::string text) {
    err_ = Errorf("json: {}", text);
    return false;
  }

  Request& req_;
  std::optional<Error> err_;
  int depth_ = 0;
  Member member_ = Member::kNone;
  bool collecting_ = false;  // inside the array of "hash"
  std::vector<std::string> hash_;
};

void appendOptionalInt(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    fmt::format_to(std::back_inserter(out), "{}", *v);
  } else {
    out += "null";
  }
}

void appendLE64(EVP_MD_CTX* ctx, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
  EVP_DigestUpdate(ctx, b, sizeof b);
}

// Fetched once: the implicit fetch behind EVP_sha256() costs as much as hashing a request.
const EVP_MD* sha256() {
  static const EVP_MD* const kMd = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }();
  return kMd;
}

}  // namespace

Result<Request> Request::Decode(std::string_view data) {
  // The parser would skip a byte order mark; it is not part of a JSON text.
  if (data.starts_with("\xEF\xBB\xBF")) {
    return Fail(Errorf("json: invalid byte order mark before the value"));
  }
  // The parser takes a NUL byte for the end of the input; it has no place in a JSON text.
  if (data.find('\0') != std::string_view::npos) {
    return Fail(Errorf("json: invalid character NUL in input"));
  }
  Request req;
  RequestReader reader(req);
  bool ok = Json::sax_parse(data.begin(), data.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return Fail(reader.err().value_or(Errorf("json: invalid request")));
  return req;
}

std::string Request::MarshalJSON() const {
  std::string out;
  out.reserve(160 + Type.size() + Service.size() + User.size() + Host.size() + Sign.size() +
              (Hash ? Hash->size() * 68 : 0));
  out += "{\"type\":";
  json::AppendString(out, Type);
  out += ",\"service\":";
  json::AppendString(out, Service);
  out += ",\"user\":";
  json::AppendString(out, User);
  out += ",\"host\":";
  json::AppendString(out, Host);
  out += ",\"hash\":";
  if (Hash) {
    out += '[';
    for (size_t i = 0; i < Hash->size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, (*Hash)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"timestamp\":";
  appendOptionalInt(out, Timestamp);
  out += ",\"timeout\":";
  appendOptionalInt(out, Timeout);
  out += ",\"sign\":";
  json::AppendString(out, Sign);
  out += '}';
  return out;
}

std::array<uint8_t, 32> Request::calcSign(std::string_view prefix, std::string_view key) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<uint8_t, 32> digest{};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) return digest;
  auto feed = [&](std::string_view s) { EVP_DigestUpdate(ctx.get(), s.data(), s.size()); };
  feed(prefix);
  feed(Type);
  feed(Service);
  feed(User);
  feed(Host);
  if (Hash) {
    for (const std::string& h : *Hash) feed(h);
  }
  if (Timestamp) appendLE64(ctx.get(), *Timestamp);
  if (Timeout) appendLE64(ctx.get(), *Timeout);
  feed(key);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

void Request::SignWith(std::string_view prefix, std::string_view key) {
  Sign = text::Hex(calcSign(prefix, key));
}

bool Request::CheckSign(std::string_view prefix, std::string_view key) const {
  std::array<uint8_t, 32> given{};
  if (!text::DecodeHex(Sign, given)) return false;
  std::array<uint8_t, 32> want = calcSign(prefix, key);
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

std::chrono::nanoseconds Request::GetOverdueBy(std::chrono::system_clock::time_point now) const {
  if (!Timestamp || !Timeout) return std::chrono::nanoseconds::zero();
  // 128-bit arithmetic: both values may be anywhere in the 64-bit range of milliseconds.
  using Wide = __int128;
  constexpr Wide kNsPerMs = 1'000'000;
  Wide deadline = (static_cast<Wide>(*Timestamp) + *Timeout) * kNsPerMs;
  Wide current =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Wide over = current - deadline;
  if (over <= 0) return std::chrono::nanoseconds::zero();
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  return std::chrono::nanoseconds(over > kMax ? kMax : static_cast<int64_t>(over));
}

std::string Request::Text() const {
  auto opt = [](const std::optional<int64_t>& v) {
    return v ? fmt::format("{}", *v) : std::string("<nil>");
  };
  std::string hash = "<nil>";
  if (Hash) hash = Hash->empty() ? "[]" : fmt::format("[{} digests]", Hash->size());
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", Type, Service, User, Host, hash, opt(Timestamp),
                     opt(Timeout), Sign);
}

namespace {

// A lexer over raw request bytes for RedactedRequestText; it never fails, whatever the input.
class Redactor {
 public:
  explicit Redactor(std::string_view data) : d_(data) {}

  std::string Run() {
    out_.reserve(d_.size());
    while (i_ < d_.size()) {
      // The bytes up to the next string stand as they are.
      const size_t quote = d_.find('"', i_);
      out_.append(d_.substr(i_, quote - i_));
      if (quote == std::string_view::npos) break;
      i_ = quote;
      const bool hash = skipString();
      out_.append(d_.substr(quote, i_ - quote));
      if (hash) redactValue();
    }
    return std::move(out_);
  }

 private:
  // Moves past the string at i_ (an opening quote), to its closing quote or the end of the
  // data; true when its text is "hash".
  bool skipString() {
    const size_t begin = ++i_;
    const size_t stop = d_.find_first_of("\\\"", begin);
    if (stop == std::string_view::npos || d_[stop] == '"') {
      i_ = stop == std::string_view::npos ? d_.size() : stop + 1;
      return d_.substr(begin, stop - begin) == "hash";
    }
    return decodeString() == "hash";
  }

  // Reads the rest of a string with escapes (i_ inside it) up to its closing quote or the end
  // of the data, and gives its decoded text (only what a member name can need: simple and \u
  // escapes).
  std::string decodeString() {
    std::string text;
    for (; i_ < d_.size(); ++i_) {
      char c = d_[i_];
      if (c == '"') {
        ++i_;
        return text;
      }
      if (c != '\\' || i_ + 1 >= d_.size()) {
        text.push_back(c);
        continue;
      }
      char e = d_[++i_];
      if (e == 'u' && i_ + 4 < d_.size()) {
        unsigned v = 0;
        bool ok = true;
        for (size_t k = 1; k <= 4 && ok; ++k) {
          char h = d_[i_ + k];
          int n = text::HexValue(h);
          ok = n >= 0;
          v = v * 16 + static_cast<unsigned>(n);
        }
        if (ok) {
          // A member name of interest is ASCII; anything else only has to differ from it.
          text.push_back(v < 0x80 ? static_cast<char>(v) : '\x7f');
          i_ += 4;
          continue;
        }
      }
      text.push_back(e);
    }
    return text;
  }

  void skipSpace() {
    while (i_ < d_.size() && (d_[i_] == ' ' || d_[i_] == '\t' || d_[i_] == '\n' || d_[i_] == '\r'))
      ++i_;
  }

  // After the name "hash": when a colon and an array or a string follow, their content leaves
  // the output and only its count stays.
  void redactValue() {
    size_t at = i_;
    skipSpace();
    if (i_ >= d_.size() || d_[i_] != ':') {
      i_ = at;
      return;
    }
    ++i_;
    skipSpace();
    out_.append(d_.substr(at, i_ - at));
    if (i_ >= d_.size()) return;
    if (d_[i_] == '"') {
      skipString();
      out_ += "\"<1 digest>\"";
      return;
    }
    if (d_[i_] != '[') return;
    ++i_;
    size_t count = 0;
    int depth = 1;
    while (i_ < d_.size() && depth > 0) {
      char c = d_[i_];
      if (c == '"') {
        skipString();
        if (depth == 1) ++count;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      ++i_;
    }
    out_ += fmt::format("[{} digest{}{}", count, count == 1 ? "" : "s", depth > 0 ? ", cut" : "]");
  }

  const std::string_view d_;
  size_t i_ = 0;
  std::string out_;
};

}  // namespace

std::string RedactedRequestText(std::string_view data) { return Redactor(data).Run(); }

std::string Response::MarshalJSON() const {
  std::string out;
  out.reserve(24 + Action.size() + Message.size());
  out += "{\"action\":";
  json::AppendString(out, Action);
  out += ",\"message\":";
  json::AppendString(out, Message);
  out += '}';
  return out;
}

const std::string& ResponseOK() {
  static const std::string kEncoded = Response{std::string(kActionOK), ""}.MarshalJSON();
  return kEncoded;
}

const std::string& ResponseFailure() {
  static const std::string kEncoded =
      Response{std::string(kActionFailure), std::string(kMessageInternalError)}.MarshalJSON();
  return kEncoded;
}

}  // namespace qv::agent
