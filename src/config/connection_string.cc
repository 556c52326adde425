#include "config/connection_string.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "config/failure_quote.h"

namespace {

constexpr std::string_view kMask = "***";
constexpr size_t kNone = std::string_view::npos;

constexpr std::string_view kSecretOptionNames[] = {
    "authmechanismproperties",
    "tlscertificatekeyfilepassword",
    "sslclientcertificatekeypassword",
};

// Where what follows "mongodb://" or "mongodb+srv://" begins; kNone for
// any other scheme.
size_t SchemeEnd(std::string_view uri) {
  for (std::string_view scheme : {"mongodb://", "mongodb+srv://"}) {
    if (uri.starts_with(scheme)) return scheme.size();
  }
  return kNone;
}

// A stretch [begin, end) of the connection string. Empty stretches count:
// an empty password still shows as the mask.
struct Span {
  size_t begin;
  size_t end;
};

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding with the rules of the driver's URL parser: a path segment
// keeps "+", a query component turns it into a space.
enum class Unescaping { kPathSegment, kQueryComponent };

struct Decoded {
  std::optional<std::string> text;  // empty when an escape is broken
  size_t bad_escape = 0;            // offset of the broken escape's "%"
};

Decoded Unescape(std::string_view s, Unescaping mode) {
  Decoded result;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        result.bad_escape = i;
        return result;
      }
      out.push_back(
          static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 3;
    } else if (s[i] == '+' && mode == Unescaping::kQueryComponent) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  result.text = std::move(out);
  return result;
}

// The piece that a broken-escape reason quotes: the "%" and up to two bytes.
constexpr size_t kEscapePieceLength = 3;

bool IsSecretOptionName(std::string_view name) {
  // The driver decodes option names before it matches them, so an encoded
  // name is the same option.
  const std::string raw = Lowercase(name);
  const Decoded decoded = Unescape(name, Unescaping::kQueryComponent);
  const std::string plain = decoded.text ? Lowercase(*decoded.text) : raw;
  for (std::string_view secret : kSecretOptionNames) {
    if (raw == secret || plain == secret) return true;
  }
  return false;
}

// Where the secrets of a connection string lie. The echo reads the user
// information up to the last at sign, the driver up to the first one; both
// passwords are kept. Options are looked for under every reading of a
// malformed query: after any "?", split at "&" and ";" as the echo does and
// at "&" alone as the MongoDB C driver does. The echo masks the first
// reading; failure texts are scrubbed of both.
struct SecretLayout {
  std::vector<Span> passwords;
  std::vector<Span> option_values;
  std::vector<Span> driver_option_values;
  std::vector<Span> hidden;  // what the mask replaces: sorted, disjoint
};

std::vector<Span> Merge(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// Adds the value of the option that begins at `begin` and ends at the first
// of `separators`, if it is a secret one.
void AddIfSecretOption(std::string_view uri, size_t begin,
                       std::string_view separators, std::vector<Span>* values) {
  size_t end = uri.find_first_of(separators, begin);
  if (end == kNone) end = uri.size();
  const std::string_view option = uri.substr(begin, end - begin);
  const size_t equals = option.find('=');
  if (equals != kNone && IsSecretOptionName(option.substr(0, equals))) {
    values->push_back({begin + equals + 1, end});
  }
}

SecretLayout LocateSecrets(std::string_view uri) {
  SecretLayout layout;
  size_t start = 0;
  if (const size_t separator = uri.find("://"); separator != kNone) {
    start = separator + 3;
    const size_t colon = uri.find(':', start);
    const size_t first_at = uri.find('@', start);
    const size_t last_at = uri.rfind('@');
    // The first of these holds the second whenever both exist.
    if (last_at != kNone && last_at >= start && colon < last_at) {
      layout.passwords.push_back({colon + 1, last_at});
    }
    if (first_at != kNone && colon < first_at && first_at != last_at) {
      layout.passwords.push_back({colon + 1, first_at});
    }
  }
  const size_t query = uri.find('?', start);
  for (size_t i = query; i < uri.size(); ++i) {
    if (uri[i] != '?' && uri[i] != '&' && uri[i] != ';') continue;
    AddIfSecretOption(uri, i + 1, "&;", &layout.option_values);
    AddIfSecretOption(uri, i + 1, "&", &layout.driver_option_values);
  }
  std::vector<Span> hidden = layout.option_values;
  if (!layout.passwords.empty()) hidden.push_back(layout.passwords.front());
  layout.hidden = Merge(std::move(hidden));
  return layout;
}

bool Overlaps(const Span& hidden, size_t begin, size_t end) {
  if (hidden.begin == hidden.end) {
    return hidden.begin >= begin && hidden.begin <= end;
  }
  return hidden.begin < end && hidden.end > begin;
}

// Renders pieces of the connection string for failure texts, each with its
// secret stretches replaced by the mask.
class MaskedView {
 public:
  explicit MaskedView(std::string_view uri)
      : uri_(uri), layout_(LocateSecrets(uri)) {}

  std::string Piece(size_t begin, size_t end) const {
    std::string out;
    size_t pos = begin;
    for (const Span& span : layout_.hidden) {
      if (!Overlaps(span, begin, end)) continue;
      const size_t from = std::max(span.begin, begin);
      out.append(uri_.substr(pos, from - pos));
      out.append(kMask);
      pos = std::min(span.end, end);
    }
    out.append(uri_.substr(pos, end - pos));
    return out;
  }

  std::string Whole() const { return Piece(0, uri_.size()); }

  // For texts derived from a piece (such as its decoded form), which cannot
  // be masked byte for byte: any contact with a secret hides all of it.
  std::string Derived(size_t begin, size_t end, std::string_view text) const {
    for (const Span& span : layout_.hidden) {
      if (Overlaps(span, begin, end)) return std::string(kMask);
    }
    return std::string(text);
  }

 private:
  std::string_view uri_;
  SecretLayout layout_;
};

std::string EscapeReason(const std::string& piece) {
  return "invalid URL escape " + QuoteForFailure(piece);
}

// Go's strconv.Atoi, as the driver uses it for ports and "w".
enum class NumberFault { kNone, kSyntax, kRange };

struct Number {
  NumberFault fault = NumberFault::kNone;
  int64_t value = 0;
};

Number ParseGoInt(std::string_view s) {
  Number result;
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) {
    result.fault = NumberFault::kSyntax;
    return result;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kCutoff = kMax / 10 + 1;
  uint64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      result.fault = NumberFault::kSyntax;
      return result;
    }
    // Overflow is reported as soon as it happens, before any later bad byte.
    if (n >= kCutoff) {
      result.fault = NumberFault::kRange;
      return result;
    }
    const uint64_t next = n * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next < n * 10) {
      result.fault = NumberFault::kRange;
      return result;
    }
    n = next;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative ? n > kLimit : n >= kLimit) {
    result.fault = NumberFault::kRange;
    return result;
  }
  result.value =
      negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return result;
}

Status ParseFailure(std::string reason) {
  return Status::Failure("error parsing uri: " + std::move(reason));
}

Status ValidationFailure(std::string reason) {
  return Status::Failure("error validating uri: " + std::move(reason));
}

// The options whose combinations are checked here; the driver judges each
// option on its own. The last occurrence of an option wins.
struct NotedOptions {
  // Whether the last "w" is the number 0. A flag rather than an optional
  // number: g++ 12 at -O3 warns, wrongly, that the optional may be unset.
  bool w_zero = false;
  bool journal = false;
  bool connect_direct = false;
  bool direct_connection = false;
};

void NoteOption(std::string_view key_text, std::string_view value_text,
                NotedOptions* noted) {
  const Decoded key = Unescape(key_text, Unescaping::kQueryComponent);
  const Decoded value = Unescape(value_text, Unescaping::kQueryComponent);
  if (!key.text || !value.text) return;  // the driver reports these
  const std::string name = Lowercase(*key.text);
  const std::string lowered = Lowercase(*value.text);
  if (name == "w") {
    const Number w = ParseGoInt(*value.text);
    noted->w_zero = w.fault == NumberFault::kNone && w.value == 0;
  } else if (name == "journal") {
    if (lowered == "true") noted->journal = true;
    if (lowered == "false") noted->journal = false;
  } else if (name == "connect") {
    if (lowered == "direct") noted->connect_direct = true;
    if (lowered == "automatic") noted->connect_direct = false;
  } else if (name == "directconnection") {
    if (lowered == "true") noted->direct_connection = true;
    if (lowered == "false") noted->direct_connection = false;
  }
}

// Characters that the general URL syntax allows in the user information.
bool IsUserinfoCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) !=
         kNone;
}

// ASCII characters that the general URL syntax allows in a host; bytes of
// other scripts pass.
bool IsHostCharacter(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%")
             .find(static_cast<char>(c)) != kNone;
}

// The general URL syntax, applied last, to the string as a whole.
Status CheckUrlAlphabet(std::string_view uri, size_t start,
                        const MaskedView& view) {
  const auto failure = [&](std::string reason) {
    return Status::Failure("parse " + QuoteForFailure(view.Whole()) + ": " +
                           std::move(reason));
  };
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) {
      return failure("net/url: invalid control character in URL");
    }
  }
  size_t authority_end = uri.find_first_of("/?", start);
  if (authority_end == kNone) authority_end = uri.size();
  const std::string_view authority = uri.substr(start, authority_end - start);
  const size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != kNone) {
    for (unsigned char c : authority.substr(0, at)) {
      if (!IsUserinfoCharacter(c)) return failure("net/url: invalid userinfo");
    }
    host = authority.substr(at + 1);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    if (!IsHostCharacter(static_cast<unsigned char>(host[i]))) {
      return failure("invalid character " + QuoteForFailure(host.substr(i, 1)) +
                     " in host name");
    }
  }
  return Status::Ok();
}

}  // namespace

std::string MaskConnectionString(std::string_view uri) {
  return MaskedView(uri).Whole();
}

Status CheckConnectionString(std::string_view uri) {
  const MaskedView view(uri);
  size_t pos = SchemeEnd(uri);
  if (pos == kNone) {
    return ParseFailure(R"(scheme must be "mongodb" or "mongodb+srv")");
  }
  const size_t start = pos;

  // User information: up to the first at sign anywhere after the scheme.
  if (const size_t at = uri.find('@', pos); at != kNone) {
    const std::string_view userinfo = uri.substr(pos, at - pos);
    const size_t colon = userinfo.find(':');
    const std::string_view username = userinfo.substr(0, colon);
    if (username.find('/') != kNone) {
      return ParseFailure("unescaped slash in username");
    }
    if (const Decoded d = Unescape(username, Unescaping::kPathSegment);
        !d.text) {
      const size_t bad = pos + d.bad_escape;
      const size_t bad_end =
          std::min(bad + kEscapePieceLength, pos + username.size());
      return ParseFailure("invalid username: " +
                          EscapeReason(view.Piece(bad, bad_end)));
    }
    if (colon != kNone) {
      const std::string_view password = userinfo.substr(colon + 1);
      if (password.find(':') != kNone) {
        return ParseFailure("unescaped colon in password");
      }
      if (password.find('/') != kNone) {
        return ParseFailure("unescaped slash in password");
      }
      if (!Unescape(password, Unescaping::kPathSegment).text) {
        return ParseFailure("invalid password: " +
                            EscapeReason(std::string(kMask)));
      }
    }
    pos = at + 1;
  }

  size_t hosts_end = uri.find_first_of("/?@", pos);
  if (hosts_end != kNone && uri[hosts_end] == '@') {
    return ParseFailure("unescaped @ sign in user info");
  }
  if (hosts_end != kNone && uri[hosts_end] == '?') {
    return ParseFailure("must have a / before the query ?");
  }
  if (hosts_end == kNone) hosts_end = uri.size();

  // Path: the database name, then the options.
  NotedOptions noted;
  if (hosts_end < uri.size()) {
    const size_t db_begin = hosts_end + 1;
    size_t db_end = uri.find('?', db_begin);
    if (db_end == kNone) db_end = uri.size();
    const Decoded db = Unescape(uri.substr(db_begin, db_end - db_begin),
                                Unescaping::kQueryComponent);
    if (!db.text) {
      const size_t bad = db_begin + db.bad_escape;
      return ParseFailure(
          "invalid database " + QuoteForFailure(view.Piece(db_begin, db_end)) +
          ": " +
          EscapeReason(
              view.Piece(bad, std::min(bad + kEscapePieceLength, db_end))));
    }
    for (size_t begin = db_end + 1; begin < uri.size();) {
      size_t end = uri.find_first_of("&;", begin);
      if (end == kNone) end = uri.size();
      const std::string_view option = uri.substr(begin, end - begin);
      begin = end + 1;
      if (option.empty()) continue;
      const size_t equals = option.find('=');
      if (equals == kNone || equals == 0) return ParseFailure("invalid option");
      NoteOption(option.substr(0, equals), option.substr(equals + 1), &noted);
    }
  }

  // Hosts: comma-separated, empty entries passed over.
  int host_count = 0;
  for (size_t begin = pos; begin <= hosts_end;) {
    size_t end = uri.find(',', begin);
    if (end == kNone || end > hosts_end) end = hosts_end;
    const size_t entry_begin = begin;
    begin = end + 1;
    if (end == entry_begin) continue;
    const auto host_failure = [&](const std::string& reason) {
      return ParseFailure("invalid host " +
                          QuoteForFailure(view.Piece(entry_begin, end)) + ": " +
                          reason);
    };
    const Decoded host = Unescape(uri.substr(entry_begin, end - entry_begin),
                                  Unescaping::kQueryComponent);
    if (!host.text) {
      const size_t bad = entry_begin + host.bad_escape;
      return host_failure(EscapeReason(
          view.Piece(bad, std::min(bad + kEscapePieceLength, end))));
    }
    const std::string& name = *host.text;
    const bool bracketed_without_port =
        name.starts_with('[') && name.ends_with(']');
    const size_t colon = name.rfind(':');
    if (!bracketed_without_port && colon != std::string::npos) {
      const std::string_view port = std::string_view(name).substr(colon + 1);
      const Number number = ParseGoInt(port);
      if (number.fault != NumberFault::kNone) {
        return host_failure(
            "port must be an integer: strconv.Atoi: parsing " +
            QuoteForFailure(view.Derived(entry_begin, end, port)) +
            (number.fault == NumberFault::kSyntax ? ": invalid syntax"
                                                  : ": value out of range"));
      }
      if (number.value < 1 || number.value > 65535) {
        return host_failure("port must be in the range [1, 65535]");
      }
    }
    ++host_count;
  }
  if (host_count == 0) return ParseFailure("must have at least 1 host");

  if (noted.w_zero && noted.journal) {
    return ValidationFailure("a write concern cannot have both w=0 and j=true");
  }
  if ((noted.connect_direct || noted.direct_connection) && host_count > 1) {
    return ValidationFailure(
        "a direct connection cannot be made if multiple hosts are specified");
  }

  return CheckUrlAlphabet(uri, start, view);
}

std::string DriverConnectionString(std::string_view uri) {
  size_t pos = SchemeEnd(uri);
  if (pos == kNone) return std::string(uri);
  if (const size_t at = uri.find('@', pos); at != kNone) pos = at + 1;
  size_t hosts_end = uri.find_first_of("/?", pos);
  if (hosts_end == kNone) hosts_end = uri.size();

  std::string out(uri.substr(0, pos));
  bool first = true;
  for (size_t begin = pos; begin <= hosts_end;) {
    size_t end = uri.find(',', begin);
    if (end == kNone || end > hosts_end) end = hosts_end;
    if (end > begin) {
      if (!first) out.push_back(',');
      out.append(uri.substr(begin, end - begin));
      first = false;
    }
    begin = end + 1;
  }
  std::string rest(uri.substr(hosts_end));
  if (const size_t query = rest.find('?'); query != std::string::npos) {
    std::replace(rest.begin() + static_cast<std::ptrdiff_t>(query), rest.end(),
                 ';', '&');
  }
  return out + rest;
}

std::vector<std::string> ConnectionStringSecrets(std::string_view uri) {
  const SecretLayout layout = LocateSecrets(uri);
  std::vector<std::string> secrets;
  // Drivers decode a password as a path segment and option values as query
  // components; both forms of each are listed, whatever it is.
  const auto add = [&](const Span& span) {
    const std::string_view raw = uri.substr(span.begin, span.end - span.begin);
    secrets.emplace_back(raw);
    for (Unescaping mode :
         {Unescaping::kPathSegment, Unescaping::kQueryComponent}) {
      if (Decoded d = Unescape(raw, mode); d.text) {
        secrets.push_back(std::move(*d.text));
      }
    }
  };
  for (const Span& span : layout.passwords) add(span);
  for (const Span& span : layout.option_values) add(span);
  for (const Span& span : layout.driver_option_values) add(span);
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() != b.size() ? a.size() > b.size() : a < b;
            });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

std::string ScrubSecrets(std::string_view text,
                         const std::vector<std::string>& secrets) {
  std::vector<Span> found;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != kNone;
         at = text.find(secret, at + 1)) {
      found.push_back({at, at + secret.size()});
    }
  }
  if (found.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (const Span& span : Merge(std::move(found))) {
    out.append(text.substr(pos, span.begin - pos));
    out.append(kMask);
    pos = span.end;
  }
  out.append(text.substr(pos));
  return out;
}
