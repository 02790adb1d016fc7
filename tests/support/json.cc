/*
 * Parses strict, compact JSON by recursive descent and looks up object members by key. parse_json
 * starts a Reader on the text; value picks a branch from the first character, and array and object
 * call back into it for their elements. All of them advance one shared cursor, and any false
 * return abandons the whole parse. Whitespace between tokens, negative numbers and fractions are
 * rejected.
 */
#include "support/json.h"

#include <stdexcept>

#include "platform/unicode.h"

namespace kelvane::testing {

// Scans members in stored order, so with duplicate keys the first one wins. A missing key throws
// instead of yielding a default.
const JsonValue& JsonValue::operator[](std::string_view key) const {
  for (const auto& [k, value] : obj()) {
    if (k == key) return value;
  }
  throw std::out_of_range("missing key " + std::string(key));
}

bool JsonValue::has(std::string_view key) const {
  for (const auto& [k, value] : obj()) {
    if (k == key) return true;
  }
  return false;
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool value(JsonValue& out, int depth) {
    // Caps recursion so deep nesting fails cleanly instead of exhausting the stack. The outermost
    // value has depth 0, so 201 nested arrays parse and a value inside the innermost one fails.
    if (depth > 200 || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string str;
      if (!string(str)) return false;
      out.v = std::move(str);
      return true;
    }
    if (c == 't') return word("true", out, true);
    if (c == 'f') return word("false", out, false);
    if (c == 'n') {
      if (s_.substr(i_, 4) != "null") return false;
      i_ += 4;
      out.v = nullptr;
      return true;
    }
    if (c >= '0' && c <= '9') return number(out);
    return false;
  }

  bool at_end() const { return i_ == s_.size(); }

 private:
  bool word(std::string_view w, JsonValue& out, bool b) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    out.v = b;
    return true;
  }

  bool number(JsonValue& out) {
    // A leading zero is allowed only for 0 itself: "0" parses, "07" does not.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
    uint64_t n = 0;
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5
      // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
      // fails.
      if (n > (UINT64_MAX - d) / 10) return false;
      n = n * 10 + d;
      ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out.v = n;
    return i_ > start;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool string(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      // Unsigned, so that UTF-8 bytes of 0x80 and above don't compare as negative and fail the
      // control character test below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        // Validates the decoded text once, at the closing quote, covering raw bytes and expanded
        // escapes together.
        return is_valid_utf8_text(out);
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex(s_[i_ + static_cast<size_t>(k)]);
            if (h < 0) return false;
            // Builds the code point from the high digit down: 0041 goes 0, 0, 4, 65, which is "A".
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // the tool never writes surrogates
          platform::append_utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool array(JsonValue& out, int depth) {
    ++i_;
    auto arr = std::make_shared<JsonArray>();
    // The empty array is handled only here, so "[1,]" fails: after a comma, value meets the
    // bracket and rejects it.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out.v = arr;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      arr->push_back(std::move(item));
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        out.v = arr;
        return true;
      }
      return false;
    }
  }

  bool object(JsonValue& out, int depth) {
    ++i_;
    auto obj = std::make_shared<JsonObject>();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out.v = obj;
      return true;
    }
    for (;;) {
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      // Appends without looking for an earlier equal key, so duplicates are kept in input order.
      obj->emplace_back(std::move(key), std::move(item));
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        out.v = obj;
        return true;
      }
      return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool is_valid_utf8_text(std::string_view text) { return platform::is_valid_utf8(text); }

std::optional<JsonValue> parse_json(std::string_view text, std::string* error) {
  Reader reader(text);
  JsonValue value;
  // Requiring the end of input rejects trailing text, even a final newline.
  if (!reader.value(value, 0) || !reader.at_end()) {
    if (error != nullptr) *error = "invalid JSON";
    return std::nullopt;
  }
  return value;
}

}  // namespace kelvane::testing
