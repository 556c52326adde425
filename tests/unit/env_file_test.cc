#include "config/env_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace {

using namespace std::string_literals;

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<EnvEntries> want;  // std::nullopt: the file is invalid
};

const std::optional<EnvEntries> kInvalid = std::nullopt;

const ParseCase kParseCases[] = {
    // Layout of the file.
    {"EmptyFile", "", EnvEntries{}},
    {"OnlyCommentsAndBlankLines", "# one\n\n   # two\n\t\n#", EnvEntries{}},
    {"PlainEntries", "A=1\nB=two words\n",
     EnvEntries{{"A", "1"}, {"B", "two words"}}},
    {"CrLfLineEnds", "A=1\r\nB=2\r\n", EnvEntries{{"A", "1"}, {"B", "2"}}},
    {"LoneCarriageReturnEndsPlainValue", "A=1\rB=2",
     EnvEntries{{"A", "1"}, {"B", "2"}}},
    {"UnicodeWhiteSpaceBetweenEntries",
     "\xE3\x80\x80"
     "A=1\n\xE2\x80\xA8\xC2\x85\xE2\x80\x8A"
     "B=2\v\f",
     EnvEntries{{"A", "1"}, {"B", "2"}}},
    {"CommentEndsOnlyAtLineFeed", "# c\rA=1\nB=2", EnvEntries{{"B", "2"}}},
    {"LaterEntryReplacesEarlierInFirstOrder", "A=1\nB=2\nA=3",
     EnvEntries{{"A", "3"}, {"B", "2"}}},

    // Names.
    {"ExportPrefixDropped", "export A=1\nexport\t \tB=2",
     EnvEntries{{"A", "1"}, {"B", "2"}}},
    {"ExportWithoutBlankIsPartOfName", "exportA=1\nexport=2",
     EnvEntries{{"exportA", "1"}, {"export", "2"}}},
    {"ColonSeparator", "A: 1\nexport B:2", EnvEntries{{"A", "1"}, {"B", "2"}}},
    {"FirstSeparatorWins", "A:b=c\nB=c:d",
     EnvEntries{{"A", "b=c"}, {"B", "c:d"}}},
    {"BlanksAroundNameDropped", "  A \t =  1  ", EnvEntries{{"A", "1"}}},
    {"BlankInsideNameKept", "A B=1", EnvEntries{{"A B", "1"}}},
    // Names are bytes: a UTF-8 no-break space is "\xC2" (a letter) and a
    // blank, and only the blank byte is dropped.
    {"TrailingBlankBytesOfNameDropped", "A\xC2\xA0=1\nB\xA0\x85 \t=2",
     EnvEntries{{"A\xC2", "1"}, {"B", "2"}}},
    {"Utf8LetterEndingInA0ByteLosesThatByte",
     "A\xC3\xA0=1\nB\xC3\xA0"
     "C=2",
     EnvEntries{{"A\xC3", "1"},
                {"B\xC3\xA0"
                 "C",
                 "2"}}},
    {"DotsAndLatin1LettersInName",
     "a.b_C9=1\n\xB5\xAA\xBA\xC0\xD6\xD8\xF6\xF8\xFF=2",
     EnvEntries{{"a.b_C9", "1"},
                {"\xB5\xAA\xBA\xC0\xD6\xD8\xF6\xF8\xFF", "2"}}},
    {"EmptyNameIsValid", "=x\nA=1", EnvEntries{{"", "x"}, {"A", "1"}}},
    {"HyphenInNameInvalidatesFile", "A=1\nMY-VAR=2\nB=3", kInvalid},
    {"WordOnItsOwnLineInvalidatesFile", "A=1\nWORD\nB=2", kInvalid},
    {"WordAtEndOfFileIsNamelessEntry", "A=1\nWORD  ",
     EnvEntries{{"A", "1"}, {"", "WORD"}}},
    {"ExportAloneAtEndOfFileIsNamelessEntry", "A=1\nexport \t",
     EnvEntries{{"A", "1"}, {"", ""}}},
    {"Utf8ByteOrderMarkInvalidatesFile",
     "\xEF\xBB\xBF"
     "A=1",
     kInvalid},
    {"Utf16WithMarkInvalidatesFile",
     "\xFF\xFE"
     "A\0=\0"
     "1\0"s,
     kInvalid},
    {"Utf16WithoutMarkInvalidatesFile",
     "\0A\0=\0"
     "1"s,
     kInvalid},
    {"NulInNameInvalidatesFile", "A\0B=1"s, kInvalid},
    {"MultiplicationSignInNameInvalidatesFile",
     "A\xD7"
     "B=1",
     kInvalid},
    {"QuoteInNameInvalidatesFile", "A\"B=1", kInvalid},

    // Plain values.
    {"EmptyValues",
     "A=\nB=   \nC=", EnvEntries{{"A", ""}, {"B", ""}, {"C", ""}}},
    {"HashAsFirstCharacterKept", "A=#x\nB=   # y",
     EnvEntries{{"A", "#x"}, {"B", "# y"}}},
    {"HashAfterBlankStartsComment", "A=x #c\nB=x\t#c\nC=x\xC2\xA0#c",
     EnvEntries{{"A", "x"}, {"B", "x"}, {"C", "x"}}},
    {"OnlyLastBlankPrecededHashCuts", "A=x #one #two",
     EnvEntries{{"A", "x #one"}}},
    {"HashAfterNonBlankKept", "A=x#y\nB=p#ss #c",
     EnvEntries{{"A", "x#y"}, {"B", "p#ss"}}},
    {"QuotesAndBackslashesOrdinaryInPlainValue", "A=it's \"x\" \\n\\",
     EnvEntries{{"A", "it's \"x\" \\n\\"}}},
    {"BlanksAroundPlainValueDropped", "A= \t x y \xC2\x85\t",
     EnvEntries{{"A", "x y"}}},
    {"InvalidUtf8InValueKeptByteForByte", "A=\xFF\xFE\xC0 \xA0z",
     EnvEntries{{"A", "\xFF\xFE\xC0 \xA0z"}}},

    // Quoted values.
    {"QuotedValuesKeepHashAndBlanks", "A=\" x # y \"\nB=' x # y '",
     EnvEntries{{"A", " x # y "}, {"B", " x # y "}}},
    {"EmptyQuotedValues", "A=\"\"\nB=''", EnvEntries{{"A", ""}, {"B", ""}}},
    {"QuotedValueSpansLines", "A=\"one\r\ntwo\"\nB='three\nfour'",
     EnvEntries{{"A", "one\ntwo"}, {"B", "three\nfour"}}},
    {"EscapedDoubleQuotes", R"(A="say \"hi\" now")",
     EnvEntries{{"A", "say \"hi\" now"}}},
    {"EscapedQuoteJustBeforeClosingQuote", R"(A="pa\"")",
     EnvEntries{{"A", "pa\""}}},
    {"SingleQuotesLiteral", R"(A='it\'s $B \n\\ x')",
     EnvEntries{{"A", R"(it\'s $B \n\\ x)"}}},
    {"DoubleQuoteEscapes", R"(A="a\nb\rc\td\\e\q")",
     EnvEntries{{"A", "a\nb\rctd\\eq"}}},
    {"EscapedBackslashBeforeNStaysLiteral", R"(A="\\n")",
     EnvEntries{{"A", "\\n"}}},
    {"BackslashBeforeLineFeedDropped", "A=\"a\\\nb\"",
     EnvEntries{{"A", "a\nb"}}},
    {"BlanksBeforeQuoteSkipped", "A= \t\"x\"", EnvEntries{{"A", "x"}}},
    {"RestOfLineAfterQuoteIsNextEntry", "A=\"x\" B=y\nC='z' # c\nD=1",
     EnvEntries{{"A", "x"}, {"B", "y"}, {"C", "z"}, {"D", "1"}}},
    {"JunkAfterClosingQuoteInvalidatesFile", "A=\"x\"junk\nB=1", kInvalid},
    {"UnterminatedDoubleQuoteInvalidatesFile", "A=1\nB=\"abc", kInvalid},
    {"UnterminatedSingleQuoteInvalidatesFile", "A=1\nB='abc\n", kInvalid},
    {"QuoteAfterBackslashDoesNotClose", "A=\"abc\\\"", kInvalid},

    // References.
    {"ReferenceForms", "A=1\nB=$A|${A}|$(A|$(A)|$A}|${A",
     EnvEntries{{"A", "1"}, {"B", "1|1|1|1)|1|1"}}},
    {"ReferenceInDoubleQuotes", "A=1\nB=\"x$A ${A}y\"",
     EnvEntries{{"A", "1"}, {"B", "x1 1y"}}},
    {"ReferenceToLatestEarlierEntry", "A=1\nA=2\nB=$A\nA=$A$A",
     EnvEntries{{"A", "22"}, {"B", "2"}}},
    {"ReferenceToLaterOrUnknownEntryIsEmpty", "B=x${A}y$NOPE\nA=1",
     EnvEntries{{"B", "xy"}, {"A", "1"}}},
    {"ProcessEnvironmentNotConsulted", "A=$PATH$HOME", EnvEntries{{"A", ""}}},
    {"ReferenceNameIsUppercaseDigitsUnderscore", "A_1=x\nB=$A_1b$a$",
     EnvEntries{{"A_1", "x"}, {"B", "xb$a$"}}},
    {"DollarWithoutNameUnchanged", "A=$ $$ ${} $( ${x}",
     EnvEntries{{"A", "$ $$ ${} $( ${x}"}}},
    {"DollarInPasswordReplaced", "USER=u\nPASS=pa$USERs$9w0rd\nQ=x$$\n",
     EnvEntries{{"USER", "u"}, {"PASS", "pausw0rd"}, {"Q", "x$$"}}},
    {"BackslashKeepsReferenceAsWritten",
     "A=1\nB=\\$A \\${A} \\$(A) \\$\nC=\"\\$A\"",
     EnvEntries{{"A", "1"}, {"B", "$A ${A} $(A) $"}, {"C", "$A"}}},
    {"EscapedBackslashBeforeDollarInDoubleQuotes", "A=1\nB=\"\\\\$A\"",
     EnvEntries{{"A", "1"}, {"B", "$A"}}},
    {"SingleQuotedDollarUnchanged", "A=1\nB='$A ${A}'",
     EnvEntries{{"A", "1"}, {"B", "$A ${A}"}}},
};

TEST(ParseEnvFile, Cases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseEnvFile(c.text), c.want);
  }
}

// The line named is where the entry that cannot be read starts, whatever
// the line ends and however far a quote runs.
TEST(ParseEnvFile, NamesTheLineThatInvalidatesTheFile) {
  struct Case {
    const char* name;
    std::string text;
    size_t line;
  };
  const Case kCases[] = {
      {"FirstLine", "A B-C=1\n", 1},
      {"AfterCommentsAndBlankLines", "# one\n\n  \nA=1\nB-=2\nC=3\n", 5},
      {"CarriageReturnLineEnds", "A=1\r\nB=2\r\nC!=3\r\n", 3},
      {"UnclosedQuoteNamesItsEntry", "A=1\nB=\"two\nC=3\nD=4\n", 2},
      {"AfterAValueOverSeveralLines", "A='x\ny\nz'\nB:1\nC-D\n", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t line = 0;
    EXPECT_EQ(ParseEnvFile(c.text, &line), kInvalid);
    EXPECT_EQ(line, c.line);
  }
}

TEST(ParseEnvFile, Latin1BytesThatAreNoLettersOrDigitsInvalidateFile) {
  // Superscripts and fractions look like digits, the signs beside the
  // letters of the upper half look like letters; none is either.
  for (const char b : "\xB2\xB3\xB9\xBC\xBD\xBE\xD7\xF7\xA1\xBF\xB0"s) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(b)));
    EXPECT_EQ(ParseEnvFile("A=1\nB"s + b + "=2"), kInvalid);
  }
}

TEST(ParseEnvFile, ArbitraryBytesNeverCrash) {
  // Bytes biased towards the ones the grammar reacts to.
  static constexpr char kAlphabet[] =
      "AZ_.=:#$\\\"'{}() \t\r\n\x85\xA0\xC2\xE2\x80\xFF";
  std::mt19937 random(20240131);
  std::uniform_int_distribution<size_t> length(0, 300);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  for (int round = 0; round < 20000; ++round) {
    std::string text(length(random), '\0');
    for (char& b : text) {
      b = round % 2 ? static_cast<char>(any_byte(random))
                    : kAlphabet[pick(random)];
    }
    const auto entries = ParseEnvFile(text);
    if (!entries) continue;
    for (const auto& [name, value] : *entries) {
      ASSERT_EQ(name.find_first_of("=:\n"), std::string::npos) << name;
    }
  }
}

TEST(ParseEnvFile, LargeFilesParseInLinearTime) {
  constexpr size_t kSize = 10 << 20;
  const auto repeat = [](std::string_view unit, std::string_view head = "",
                         std::string_view tail = "") {
    std::string text(head);
    while (text.size() < kSize) text.append(unit);
    return text.append(tail);
  };
  struct Shape {
    const char* name;
    std::string text;
  };
  const Shape kShapes[] = {
      {"Comments", repeat("# a comment line\n")},
      {"WhiteSpace", repeat(" \t\n\xE3\x80\x80")},
      {"ManyEntries", repeat("NAME_1=value\n")},
      {"LongNameAtEnd", repeat("N", "", "")},
      {"HashesOnOneLine", repeat("#", "A=x")},
      {"BlankHashesOnOneLine", repeat(" #", "A=x")},
      {"EscapedQuotes", repeat("\\\"", "A=\"", "\"")},
      {"UnterminatedQuote", repeat("\\\"", "A=\"")},
      {"References", repeat("$A${A}\\$A", "A=1\nB=")},
      {"Backslashes", repeat("\\\\\\n", "A=\"", "\"")},
  };
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const auto start = std::chrono::steady_clock::now();
    (void)ParseEnvFile(shape.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(5));
  }
}

// Runs LoadEnvFile against a temporary file and the variables it touches,
// restoring their absence afterwards.
using Fate = EnvFileOutcome::Fate;

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // std::nullopt: no file at all
  std::map<std::string, std::string> before;
  std::map<std::string, std::optional<std::string>> after;
  Fate fate = Fate::kRead;
  size_t line = 0;  // the line that invalidates the file
};

const LoadCase kLoadCases[] = {
    {"SetsVariablesOfValidFile",
     "CM_ENV_A=1\nexport CM_ENV_B='two words'\nCM_ENV_C=$CM_ENV_A$CM_ENV_X",
     {{"CM_ENV_X", "from process"}},
     {{"CM_ENV_A", "1"}, {"CM_ENV_B", "two words"}, {"CM_ENV_C", "1"}}},
    {"ProcessEnvironmentWinsEvenWhenEmpty",
     "CM_ENV_A=file\nCM_ENV_B=file\nCM_ENV_C=file",
     {{"CM_ENV_A", ""}, {"CM_ENV_B", "process"}},
     {{"CM_ENV_A", ""}, {"CM_ENV_B", "process"}, {"CM_ENV_C", "file"}}},
    {"InvalidFileSetsNothing",
     "CM_ENV_A=1\nCM-ENV-B=2\n",
     {},
     {{"CM_ENV_A", std::nullopt}},
     Fate::kInvalid,
     2},
    {"MissingFileDoesNothing",
     std::nullopt,
     {{"CM_ENV_B", "process"}},
     {{"CM_ENV_A", std::nullopt}, {"CM_ENV_B", "process"}},
     Fate::kNotFound},
    {"UnsettableEntriesPassedOver",
     "=x\nCM_ENV_A=a\0b\nCM_ENV_B=2"s,
     {},
     {{"CM_ENV_A", std::nullopt}, {"CM_ENV_B", "2"}}},
};

TEST(LoadEnvFile, Cases) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        testing::TempDir() + "env_file_test_" + std::to_string(getpid());
    std::remove(path.c_str());
    if (c.file) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(c.file->data(), 1, c.file->size(), f);
      std::fclose(f);
    }
    for (const auto& [name, value] : c.before)
      setenv(name.c_str(), value.c_str(), 1);

    const EnvFileOutcome outcome = LoadEnvFile(path);
    EXPECT_EQ(outcome.fate, c.fate);
    EXPECT_EQ(outcome.line, c.line);

    for (const auto& [name, want] : c.after) {
      const char* got = getenv(name.c_str());
      EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt, want)
          << name;
    }
    for (const auto& [name, value] : c.after) unsetenv(name.c_str());
    for (const auto& [name, value] : c.before) unsetenv(name.c_str());
    std::remove(path.c_str());
  }
}

// Paths that are no regular file of a sane size are passed over like a
// missing file, and none of them is waited on or read without end.
TEST(LoadEnvFile, OnlyRegularFilesOfBoundedSizeAreRead) {
  const std::string dir =
      testing::TempDir() + "env_file_special_" + std::to_string(getpid()) + "/";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string entry = "CM_ENV_A=1\n";
  const auto padded = [&](size_t size) {
    std::string text = entry;
    text.append(size - text.size() - 1, '#').push_back('\n');
    return text;
  };
  const auto write_file = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };

  // A FIFO nobody writes to: opening it for reading would block for ever.
  ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
  // A listening socket, which open() cannot even open.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir + "sock";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  ASSERT_EQ(mkdir((dir + "directory").c_str(), 0700), 0);
  write_file(dir + "largest", padded(kMaxEnvFileBytes));
  write_file(dir + "too_large", padded(kMaxEnvFileBytes + 1));
  ASSERT_EQ(symlink((dir + "largest").c_str(), (dir + "link").c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    bool applied;
    Fate fate;
  };
  const Case kCases[] = {
      {"FifoWithoutWriter", dir + "fifo", false, Fate::kNotRegularFile},
      {"EndlessDevice", "/dev/zero", false, Fate::kNotRegularFile},
      {"Socket", sock_path, false, Fate::kUnreadable},
      {"Directory", dir + "directory", false, Fate::kNotRegularFile},
      {"OneByteOverTheLimit", dir + "too_large", false, Fate::kTooLarge},
      {"ExactlyAtTheLimit", dir + "largest", true, Fate::kRead},
      {"LinkToARegularFile", dir + "link", true, Fate::kRead},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unsetenv("CM_ENV_A");
    EXPECT_EQ(LoadEnvFile(c.path).fate, c.fate);
    const char* got = getenv("CM_ENV_A");
    EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt,
              c.applied ? std::optional<std::string>("1") : std::nullopt);
  }
  unsetenv("CM_ENV_A");
  close(sock);
  for (const char* name :
       {"fifo", "sock", "directory", "largest", "too_large", "link"}) {
    std::remove((dir + name).c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace
