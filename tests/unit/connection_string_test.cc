#include "config/connection_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/failure_quote.h"

namespace {

using Strings = std::vector<std::string>;

TEST(QuoteForFailure, EscapesWhatWouldGarbleTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case kCases[] = {
      {"empty text", "", R"("")"},
      {"plain ASCII stays", "mongodb://h:1", R"("mongodb://h:1")"},
      {"quote and backslash escaped", R"(say "hi" \ )", R"("say \"hi\" \\ ")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other ASCII controls as \\x", std::string("\x00\x1b\x7f", 3),
       R"("\x00\x1b\x7f")"},
      {"printable UTF-8 stays", "über 日本 😀", R"("über 日本 😀")"},
      {"unprintable BMP characters as \\u", "\u00a0\u200b\ufeff\ue000\u0085",
       R"("\u00a0\u200b\ufeff\ue000\u0085")"},
      {"unprintable astral characters as \\U", "\U0010ffff\U000e0001",
       R"("\U0010ffff\U000e0001")"},
      {"replacement character itself is printable", "\ufffd", "\"\ufffd\""},
      {"stray byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence byte by byte", "\xe2\x82", R"("\xe2\x82")"},
      {"encoded surrogate is invalid", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong form is invalid", "\xc0\xaf", R"("\xc0\xaf")"},
      {"beyond U+10FFFF is invalid", "\xf4\x90\x80\x80",
       R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(QuoteForFailure(c.text), c.quoted) << c.name;
  }
}

TEST(MaskConnectionString, HidesPasswordAndSecretOptions) {
  struct Case {
    const char* name;
    const char* uri;
    const char* masked;
  };
  const Case kCases[] = {
      {"nothing secret", "mongodb://h1:27017,h2/db?replicaSet=rs",
       "mongodb://h1:27017,h2/db?replicaSet=rs"},
      {"empty value", "", ""},
      {"not a URL at all", "localhost:27017", "localhost:27017"},
      {"user name without password", "mongodb://user@h/db",
       "mongodb://user@h/db"},
      {"percent-encoded password", "mongodb://u:p%40ss%3Aw0rd@h/",
       "mongodb://u:***@h/"},
      {"empty password still masked", "mongodb://u:@h", "mongodb://u:***@h"},
      {"password up to the last at sign", "mongodb://u:p@ss:x@h/db",
       "mongodb://u:***@h/db"},
      {"question mark inside the password", "mongodb+srv://u:p?w@c.example/",
       "mongodb+srv://u:***@c.example/"},
      {"secret options in any letter case",
       "mongodb://h/?TLSCertificateKeyFilePassword=k3y&appName=a&"
       "authmechanismproperties=AWS_SESSION_TOKEN:t0k",
       "mongodb://h/?TLSCertificateKeyFilePassword=***&appName=a&"
       "authmechanismproperties=***"},
      {"semicolon separators",
       "mongodb://h/?w=1;sslClientCertificateKeyPassword=s3&tls=true",
       "mongodb://h/?w=1;sslClientCertificateKeyPassword=***&tls=true"},
      {"semicolon ends a secret value",
       "mongodb://h/?tlsCertificateKeyFilePassword=a;b=c&w=1",
       "mongodb://h/?tlsCertificateKeyFilePassword=***;b=c&w=1"},
      {"empty secret option value",
       "mongodb://h/?tlsCertificateKeyFilePassword=",
       "mongodb://h/?tlsCertificateKeyFilePassword=***"},
      {"secret option name without value",
       "mongodb://h/?authMechanismProperties&w=1",
       "mongodb://h/?authMechanismProperties&w=1"},
      {"value keeps everything after the first equals sign",
       "mongodb://h/?tlsCertificateKeyFilePassword=a=b&w=1",
       "mongodb://h/?tlsCertificateKeyFilePassword=***&w=1"},
      {"password and option together",
       "mongodb://u:pw@h/?tlsCertificateKeyFilePassword=k",
       "mongodb://u:***@h/?tlsCertificateKeyFilePassword=***"},
      {"query of a string without scheme separator",
       "h/?tlsCertificateKeyFilePassword=k",
       "h/?tlsCertificateKeyFilePassword=***"},
      {"percent-encoded option name",
       "mongodb://h/?tlsCertificateKeyFile%50assword=k",
       "mongodb://h/?tlsCertificateKeyFile%50assword=***"},
      // An at sign inside the query ends the echo's user information there;
      // the options the driver reads are hidden all the same.
      {"at sign in the query after a secret option",
       "mongodb://u:pw@h/?tlsCertificateKeyFilePassword=k&appName=me@corp",
       "mongodb://u:***@corp"},
      {"at sign in the query before a secret option",
       "mongodb://u:pw@h/?appName=me@corp&tlsCertificateKeyFilePassword=k",
       "mongodb://u:***@corp&tlsCertificateKeyFilePassword=***"},
      {"at sign in the query without user information",
       "mongodb://h/?appName=me@corp&tlsCertificateKeyFilePassword=k",
       "mongodb://h/?appName=me@corp&tlsCertificateKeyFilePassword=***"},
      {"at sign inside a secret option value",
       "mongodb://h/?tlsCertificateKeyFilePassword=k@y&w=1",
       "mongodb://h/?tlsCertificateKeyFilePassword=***&w=1"},
      {"options after a question mark that follows the last at sign",
       "mongodb://h/?appName=a@b?authMechanismProperties=x",
       "mongodb://h/?appName=a@b?authMechanismProperties=***"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MaskConnectionString(c.uri), c.masked) << c.name;
  }
}

TEST(CheckConnectionString, AcceptsWellFormedStrings) {
  const char* const kAccepted[] = {
      "mongodb://localhost",
      "mongodb://u:p%40ss%3Aw0rd@h1:27017,h2:27018/db?replicaSet=rs&w=majority",
      "mongodb+srv://u:p@cluster0.example.net/?retryWrites=true",
      "mongodb://user@h",
      "mongodb://u:@h",
      "mongodb://[::1]:27017,[::1]",
      "mongodb://h,,/",
      "mongodb://h/?",
      "mongodb://h/?a=1&&b=2;;c=",
      "mongodb://h/?w=0&journal=false",
      "mongodb://h/?w=majority&journal=true",
      "mongodb://h/?w=0&journal=true&w=1",
      "mongodb://h/?directConnection=true",
      "mongodb://a,b/?directConnection=false",
      "mongodb://a,b/?connect=direct&connect=automatic",
      "mongodb://h/?tlsCertificateKeyFilePassword=%zz",
      "mongodb://u:p?q@h/",
      "mongodb://höst.example/",
  };
  for (const char* uri : kAccepted) {
    const Status status = CheckConnectionString(uri);
    EXPECT_TRUE(status.ok()) << uri << ": " << status.message();
  }
}

TEST(CheckConnectionString, NamesTheFault) {
  struct Case {
    const char* name;
    std::string uri;
    std::string message;
  };
  const std::string kParse = "error parsing uri: ";
  const std::string kValidate = "error validating uri: ";
  const std::string kScheme = R"(scheme must be "mongodb" or "mongodb+srv")";
  const std::string kPortSyntax = "port must be an integer: strconv.Atoi: ";
  const Case kCases[] = {
      {"empty string", "", kParse + kScheme},
      {"other scheme", "mongo://h", kParse + kScheme},
      {"scheme in capitals", "MONGODB://h", kParse + kScheme},
      {"single slash", "mongodb:/h", kParse + kScheme},
      {"slash in user name", "mongodb://a/b@h",
       kParse + "unescaped slash in username"},
      {"user name slash wins over password colon", "mongodb://a/b:c:d@h",
       kParse + "unescaped slash in username"},
      {"at sign in the query reads as user information",
       "mongodb://h/?appName=a@b", kParse + "unescaped slash in username"},
      {"broken escape in user name", "mongodb://u%zz:p@h",
       kParse + R"(invalid username: invalid URL escape "%zz")"},
      {"truncated escape in user name", "mongodb://us%4@h",
       kParse + R"(invalid username: invalid URL escape "%4")"},
      {"colon in password", "mongodb://u:p:q@h",
       kParse + "unescaped colon in password"},
      {"password colon wins over slash", "mongodb://u:p:q/r@h",
       kParse + "unescaped colon in password"},
      {"slash in password", "mongodb://u:p/q@h",
       kParse + "unescaped slash in password"},
      {"broken escape in password is masked", "mongodb://u:hunter%zz2@h",
       kParse + R"(invalid password: invalid URL escape "***")"},
      {"truncated escape in password is masked", "mongodb://u:hunter%4@h",
       kParse + R"(invalid password: invalid URL escape "***")"},
      {"lone percent in password is masked", "mongodb://u:hunter%@h",
       kParse + R"(invalid password: invalid URL escape "***")"},
      {"second at sign among the hosts", "mongodb://u:p@h@x/",
       kParse + "unescaped @ sign in user info"},
      {"query without path", "mongodb://h?w=1",
       kParse + "must have a / before the query ?"},
      {"broken escape in database", "mongodb://h/d%zz",
       kParse + R"(invalid database "d%zz": invalid URL escape "%zz")"},
      {"lone percent ending the database", "mongodb://h/db%?w=1",
       kParse + R"(invalid database "db%": invalid URL escape "%")"},
      {"database piece of the echoed password is masked",
       "mongodb://u:pass@h/d%zz@x",
       kParse + R"(invalid database "***@x": invalid URL escape "***")"},
      {"option without equals sign", "mongodb://h/?w",
       kParse + "invalid option"},
      {"option with empty name", "mongodb://h/?=1", kParse + "invalid option"},
      {"bad option after good ones", "mongodb://h/?w=1;;x",
       kParse + "invalid option"},
      {"options are checked before hosts", "mongodb://h:x/?w",
       kParse + "invalid option"},
      {"database is checked before hosts", "mongodb://h:x/d%zz",
       kParse + R"(invalid database "d%zz": invalid URL escape "%zz")"},
      {"port not a number", "mongodb://a,h:abc",
       kParse + R"(invalid host "h:abc": )" + kPortSyntax +
           R"(parsing "abc": invalid syntax)"},
      {"empty port", "mongodb://h:/",
       kParse + R"(invalid host "h:": )" + kPortSyntax +
           R"(parsing "": invalid syntax)"},
      {"port too large for a number", "mongodb://h:99999999999999999999",
       kParse + R"(invalid host "h:99999999999999999999": )" + kPortSyntax +
           R"(parsing "99999999999999999999": value out of range)"},
      {"port after a bracketed address", "mongodb://[::1]:x",
       kParse + R"(invalid host "[::1]:x": )" + kPortSyntax +
           R"(parsing "x": invalid syntax)"},
      {"plus in a host entry decodes to a space", "mongodb://h:+1",
       kParse + R"(invalid host "h:+1": )" + kPortSyntax +
           R"(parsing " 1": invalid syntax)"},
      {"port of the decoded entry, entry quoted raw", "mongodb://h%3Ax",
       kParse + R"(invalid host "h%3Ax": )" + kPortSyntax +
           R"(parsing "x": invalid syntax)"},
      {"port zero", "mongodb://h:0",
       kParse + R"(invalid host "h:0": port must be in the range [1, 65535])"},
      {"port above 65535", "mongodb://h:65536",
       kParse +
           R"(invalid host "h:65536": port must be in the range [1, 65535])"},
      {"negative port", "mongodb://h:-1",
       kParse + R"(invalid host "h:-1": port must be in the range [1, 65535])"},
      {"broken escape in host", "mongodb://h%zz:1",
       kParse + R"(invalid host "h%zz:1": invalid URL escape "%zz")"},
      {"host piece of the echoed password is masked",
       "mongodb://u:pw@h:x/?appName=a@b",
       kParse + R"(invalid host "***": )" + kPortSyntax +
           R"(parsing "***": invalid syntax)"},
      {"no host", "mongodb://", kParse + "must have at least 1 host"},
      {"only empty host entries", "mongodb://,,/db",
       kParse + "must have at least 1 host"},
      {"no host after user information", "mongodb://u:p@/db",
       kParse + "must have at least 1 host"},
      {"no host for a seed list name", "mongodb+srv://",
       kParse + "must have at least 1 host"},
      {"missing host wins over contradictions", "mongodb://,/?w=0&journal=true",
       kParse + "must have at least 1 host"},
      {"unacknowledged and journaled", "mongodb://h/?w=0&journal=true",
       kValidate + "a write concern cannot have both w=0 and j=true"},
      {"option names in any case, any order", "mongodb://h/?JOURNAL=true&W=0",
       kValidate + "a write concern cannot have both w=0 and j=true"},
      {"percent-encoded option", "mongodb://h/?w=%30&journal=true",
       kValidate + "a write concern cannot have both w=0 and j=true"},
      {"write concern wins over direct connection",
       "mongodb://a,b/?directConnection=true&w=0&journal=true",
       kValidate + "a write concern cannot have both w=0 and j=true"},
      {"direct connection to several hosts",
       "mongodb://a,b/?directConnection=true",
       kValidate + "a direct connection cannot be made if multiple hosts are "
                   "specified"},
      {"connect=direct to several hosts", "mongodb://a:1,b:2/?connect=DIRECT",
       kValidate + "a direct connection cannot be made if multiple hosts are "
                   "specified"},
      {"control character anywhere", "mongodb://h/\x01",
       R"(parse "mongodb://h/\x01": net/url: invalid control character in URL)"},
      {"control character in password, string masked", "mongodb://u:p\tq@h",
       R"(parse "mongodb://u:***@h": net/url: invalid control character in URL)"},
      {"character outside the user information alphabet",
       "mongodb://u<:secret@h",
       R"(parse "mongodb://u<:***@h": net/url: invalid userinfo)"},
      {"non-ASCII user name", "mongodb://jürgen:pw@h",
       R"(parse "mongodb://jürgen:***@h": net/url: invalid userinfo)"},
      {"space in host name", "mongodb://my host/",
       R"(parse "mongodb://my host/": invalid character " " in host name)"},
      {"brace in host name, secret option masked",
       "mongodb://h{/?tlsCertificateKeyFilePassword=s3cr3t",
       R"(parse "mongodb://h{/?tlsCertificateKeyFilePassword=***": )"
       R"(invalid character "{" in host name)"},
      {"port check wins over the URL alphabet", "mongodb://my host:x",
       kParse + R"(invalid host "my host:x": )" + kPortSyntax +
           R"(parsing "x": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    const Status status = CheckConnectionString(c.uri);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.message(), c.message) << c.name;
  }
}

TEST(DriverConnectionString, MeansWhatTheProgramReads) {
  struct Case {
    const char* name;
    const char* uri;
    const char* driver;
  };
  const Case kCases[] = {
      {"plain string unchanged", "mongodb://u:p@h:1,g:2/db?w=1&appName=a",
       "mongodb://u:p@h:1,g:2/db?w=1&appName=a"},
      {"trailing empty host", "mongodb://h:1,/", "mongodb://h:1/"},
      {"leading empty host", "mongodb://,h:1", "mongodb://h:1"},
      {"empty hosts between and around", "mongodb://u:p@,,h:1,,g:2,?w=1",
       "mongodb://u:p@h:1,g:2?w=1"},
      {"semicolons separate options",
       "mongodb://h/?serverSelectionTimeoutMS=200;connectTimeoutMS=100",
       "mongodb://h/?serverSelectionTimeoutMS=200&connectTimeoutMS=100"},
      {"a secret ends at a semicolon",
       "mongodb://h/?tlsCertificateKeyFilePassword=x;appName=y",
       "mongodb://h/?tlsCertificateKeyFilePassword=x&appName=y"},
      {"semicolons outside the query kept", "mongodb://u:p;q@h/d;b",
       "mongodb://u:p;q@h/d;b"},
      {"srv host", "mongodb+srv://,c.example.com/?appName=a;w=1",
       "mongodb+srv://c.example.com/?appName=a&w=1"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DriverConnectionString(c.uri), c.driver) << c.name;
  }
}

TEST(ConnectionStringSecrets, ListsRawAndDecodedForms) {
  struct Case {
    const char* name;
    const char* uri;
    Strings secrets;
  };
  const Case kCases[] = {
      {"no secrets", "mongodb://u@h/db?w=1", {}},
      {"empty password", "mongodb://u:@h", {}},
      {"percent-encoded password", "mongodb://u:p%40ss@h", {"p%40ss", "p@ss"}},
      {"plus in a password also read as a space",
       "mongodb://u:a+b@h",
       {"a b", "a+b"}},
      {"undecodable password only raw", "mongodb://u:p%zz@h", {"p%zz"}},
      {"password under both readings of the at signs",
       "mongodb://u:pw@x@h",
       {"pw@x", "pw"}},
      {"secret options, query decoding too",
       "mongodb://h/?authMechanismProperties=TOKEN:a%2Bb+c&"
       "TLSCERTIFICATEKEYFILEPASSWORD=k",
       {"TOKEN:a%2Bb+c", "TOKEN:a+b c", "TOKEN:a+b+c", "k"}},
      {"value up to a semicolon and up to the next ampersand",
       "mongodb://h/?tlsCertificateKeyFilePassword=a;b=c",
       {"a;b=c", "a"}},
      {"repeated value listed once",
       "mongodb://u:same@h/?tlsCertificateKeyFilePassword=same",
       {"same"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ConnectionStringSecrets(c.uri), c.secrets) << c.name;
  }
}

TEST(ScrubSecrets, LeavesNoByteOfAnySecret) {
  struct Case {
    const char* name;
    const char* text;
    Strings secrets;
    const char* scrubbed;
  };
  const Case kCases[] = {
      {"no secrets", "auth failed", {}, "auth failed"},
      {"every occurrence",
       R"(Password "hunter2" rejected; hunter2 again)",
       {"hunter2"},
       R"(Password "***" rejected; *** again)"},
      {"longer secret wins", "p@ss and p", {"p@ss", "p"}, "*** and ***"},
      {"overlapping secrets join", "xabcdefx", {"abcd", "cdef"}, "x***x"},
      {"adjacent occurrences join", "[pwpw]", {"pw"}, "[***]"},
      {"empty secret ignored", "text", {""}, "text"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ScrubSecrets(c.text, c.secrets), c.scrubbed) << c.name;
  }
}

// Builds connection strings around known secrets from pieces that stress the
// parser: escapes, separators, at signs and question marks in odd places.
class SecretStringGenerator {
 public:
  explicit SecretStringGenerator(uint32_t seed) : random_(seed) {}

  struct Sample {
    std::string uri;
    Strings secrets;  // as generated, each also percent-decoded
  };

  Sample Next() {
    Sample s;
    const auto add = [&](const std::string& piece) { s.uri += piece; };
    // Every secret holds a "Q", which no fixed failure text and no other
    // part of the string does, so finding one in a text is a leak.
    const auto add_secret = [&](std::string secret) {
      secret.insert(
          static_cast<size_t>(Number(0, static_cast<int>(secret.size()))), 1,
          'Q');
      s.uri += secret;
      s.secrets.push_back(secret);
    };
    add(Pick({"mongodb://", "mongodb+srv://", "mongo://", "MONGODB://"}));
    if (Chance(4, 5)) {
      add(Word("abcxyz019%?"));
      if (Chance(4, 5)) {
        add(":");
        // No "@": the first one ends the password for every reader.
        add_secret(Word("aBcXyZ019!$&'()+,;=%:/?#<>\t\x7f ", 1, 12) +
                   Pick({"", "%40", "%3A", "%2F", "%zz", "%4", "%"}));
      }
      add("@");
    }
    const int hosts = Number(0, 3);
    for (int i = 0; i < hosts; ++i) {
      if (i > 0) add(",");
      add(Word("abcdefgh.-", 1, 8) + Pick({"", ":27017", ":x", ":0", " "}));
    }
    if (Chance(4, 5)) add("/" + Word("dbname%", 0, 6));
    if (Chance(4, 5)) {
      add("?");
      const int options = Number(1, 4);
      for (int i = 0; i < options; ++i) {
        if (i > 0) add(Pick({"&", ";"}));
        if (Chance(1, 2)) {
          add(Pick({"tlsCertificateKeyFilePassword=",
                    "TLSCERTIFICATEKEYFILEPASSWORD=",
                    "sslClientCertificateKeyPassword=",
                    "authMechanismProperties="}));
          // The whole value is the secret, properties and all.
          add_secret(Pick({"", "AWS_SESSION_TOKEN:"}) +
                     Word("RSTUVqrstuv789%+=@?:", 2, 10));
        } else {
          add(Pick({"appName=me@corp", "w=0", "journal=true", "x", "a=b@c?d",
                    "directConnection=true"}));
        }
      }
    }
    // Decoded forms must stay hidden too, where the string decodes.
    for (size_t i = 0, n = s.secrets.size(); i < n; ++i) {
      for (bool plus_is_space : {false, true}) {
        if (auto decoded = Decode(s.secrets[i], plus_is_space)) {
          s.secrets.push_back(*decoded);
        }
      }
    }
    return s;
  }

 private:
  bool Chance(int in, int of) { return Number(1, of) <= in; }
  int Number(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  }
  std::string Pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + Number(0, static_cast<int>(choices.size()) - 1));
  }
  std::string Word(std::string_view alphabet, int min = 1, int max = 6) {
    std::string word;
    for (int n = Number(min, max); n > 0; --n) {
      word += alphabet[Number(0, static_cast<int>(alphabet.size()) - 1)];
    }
    return word;
  }
  static std::optional<std::string> Decode(const std::string& text,
                                           bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%') {
        if (i + 2 >= text.size() || !isxdigit(text[i + 1]) ||
            !isxdigit(text[i + 2])) {
          return std::nullopt;
        }
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += plus_is_space && text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  }

  std::mt19937 random_;
};

// For many generated strings: the echo, every check text, and driver-style
// texts after scrubbing never hold a secret of three bytes or more, raw or
// decoded.
TEST(SecretsProperty, NeverShownWhateverTheString) {
  SecretStringGenerator generator(20240131);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const SecretStringGenerator::Sample s = generator.Next();
    Strings secrets;
    for (const std::string& secret : s.secrets) {
      if (secret.size() >= 3) secrets.push_back(secret);
    }
    if (secrets.empty()) continue;
    ++checked;

    const Status status = CheckConnectionString(s.uri);
    const Strings listed = ConnectionStringSecrets(s.uri);
    std::string driver_text = "Password \"" + s.uri + "\" rejected:";
    for (const std::string& secret : secrets) driver_text += " " + secret;
    const std::string shown[] = {
        MaskConnectionString(s.uri),
        status.ok() ? std::string() : status.message(),
        ScrubSecrets(driver_text, listed),
    };
    for (const std::string& text : shown) {
      for (const std::string& secret : secrets) {
        ASSERT_EQ(text.find(secret), std::string::npos)
            << "secret " << QuoteForFailure(secret) << " shown in "
            << QuoteForFailure(text) << " for " << QuoteForFailure(s.uri);
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
