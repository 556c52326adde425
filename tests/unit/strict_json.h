// Whether a text is JSON as RFC 8259 has it, and nothing more: UTF-8
// throughout, no NaN or Infinity, no trailing commas, one value. Checked
// without recursion, so any depth is fine. For the tests and the fuzz
// targets that check what the program writes as JSON.
#ifndef CREDIT_MIGRATE_TESTS_UNIT_STRICT_JSON_H_
#define CREDIT_MIGRATE_TESTS_UNIT_STRICT_JSON_H_

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace strict_json {

// The length of the UTF-8 sequence at text[i], 0 when it is not one.
inline size_t Utf8Width(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(text[i + k]);
  };
  const unsigned char lead = byte(0);
  size_t width = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + width > text.size()) return 0;
  for (size_t k = 1; k < width; k++) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(k) & 0x3F);
  }
  if ((width == 3 && code < 0x800) || (width == 4 && code < 0x10000) ||
      code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return width;
}

class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  bool Check() {
    std::vector<char> open;  // '{' or '['
    bool want_key = false;
    while (true) {
      Blank();
      if (want_key) {
        if (!String()) return false;
        Blank();
        if (!Take(':')) return false;
        Blank();
        want_key = false;
      }
      // A value.
      if (Take('{')) {
        Blank();
        if (!Take('}')) {
          open.push_back('{');
          want_key = true;
          continue;
        }
      } else if (Take('[')) {
        Blank();
        if (!Take(']')) {
          open.push_back('[');
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // After a value: close what it ends, or go on to the next.
      while (true) {
        Blank();
        if (open.empty()) return at_ == text_.size();
        if (Take(',')) {
          want_key = open.back() == '{';
          break;
        }
        if (!Take(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool More() const { return at_ < text_.size(); }
  char Peek() const { return text_[at_]; }
  bool Take(char c) {
    if (!More() || Peek() != c) return false;
    at_++;
    return true;
  }
  void Blank() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' ||
                      Peek() == '\r'))
      at_++;
  }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t from = at_;
    while (More() && Peek() >= '0' && Peek() <= '9') at_++;
    return at_ > from;
  }
  bool Number() {
    Take('-');
    if (Take('0')) {
      // no leading zeros
    } else if (!More() || Peek() < '1' || Peek() > '9' || !Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Take('"')) return false;
    while (More()) {
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        at_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        at_++;
        if (!More()) return false;
        const char e = Peek();
        at_++;
        if (e == 'u') {
          for (int k = 0; k < 4; k++, at_++) {
            if (!More() || !std::isxdigit(static_cast<unsigned char>(Peek())))
              return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) ==
                   std::string_view::npos) {
          return false;
        }
        continue;
      }
      const size_t width = Utf8Width(text_, at_);
      if (width == 0) return false;
      at_ += width;
    }
    return false;
  }
  bool Scalar() {
    if (!More()) return false;
    if (Peek() == '"') return String();
    if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number();
    return Word("true") || Word("false") || Word("null");
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace strict_json

inline bool IsStrictJson(std::string_view text) {
  return strict_json::Checker(text).Check();
}

#endif  // CREDIT_MIGRATE_TESTS_UNIT_STRICT_JSON_H_
