#include "config/driver_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Timeouts {
  int32_t socket;
  int32_t connect;
  int32_t selection;
};

struct Case {
  const char* name;
  const char* uri;
  Timeouts expected;
};

const Case kCases[] = {
    {"silent string: no socket timeout, 30-second waits",
     "mongodb://h/",
     {kNoSocketTimeoutMs, 30000, 30000}},
    {"the string's socket timeout applies",
     "mongodb://h/?socketTimeoutMS=500",
     {500, 30000, 30000}},
    {"a socket timeout of 0 means none",
     "mongodb://h/?socketTimeoutMS=0",
     {kNoSocketTimeoutMs, 30000, 30000}},
    {"options after a semicolon apply",
     "mongodb://h/?serverSelectionTimeoutMS=200;connectTimeoutMS=100",
     {kNoSocketTimeoutMs, 100, 200}},
};

TEST(BuildDriverUri, SetsTheTimeLimits) {
  for (const Case& c : kCases) {
    Status status = Status::Ok();
    mongoc_uri_t* uri = BuildDriverUri(c.uri, {}, &status);
    ASSERT_NE(uri, nullptr) << c.name << ": " << status.message();
    const auto get = [&](const char* option) {
      return mongoc_uri_get_option_as_int32(uri, option, -1);
    };
    EXPECT_EQ(get(MONGOC_URI_SOCKETTIMEOUTMS), c.expected.socket) << c.name;
    EXPECT_EQ(get(MONGOC_URI_CONNECTTIMEOUTMS), c.expected.connect) << c.name;
    EXPECT_EQ(get(MONGOC_URI_SERVERSELECTIONTIMEOUTMS), c.expected.selection)
        << c.name;
    mongoc_uri_destroy(uri);
  }
}

// An option that counts milliseconds is refused when negative, by its
// documented name, before anything connects; the driver's own checks of
// the others stay as they are.
TEST(BuildDriverUri, RefusesANegativeMillisecondOption) {
  struct RangeCase {
    const char* uri;
    const char* failure;  // null: accepted
  };
  const RangeCase kRange[] = {
      {"mongodb://h/?connectTimeoutMS=-1",
       "error parsing uri: Invalid \"connectTimeoutMS\" of -1: must be at "
       "least 0"},
      {"mongodb://h/?SERVERSELECTIONTIMEOUTMS=-30000",
       "error parsing uri: Invalid \"serverSelectionTimeoutMS\" of -30000: "
       "must be at least 0"},
      {"mongodb://h/?w=1;socketTimeoutMS=-5",
       "error parsing uri: Invalid \"socketTimeoutMS\" of -5: must be at least "
       "0"},
      {"mongodb://h/?localThresholdMS=-1",
       "error parsing uri: Invalid \"localThresholdMS\" of -1: must be at "
       "least 0"},
      {"mongodb://h/?maxIdleTimeMS=-2147483648",
       "error parsing uri: Invalid \"maxIdleTimeMS\" of -2147483648: must be "
       "at least 0"},
      {"mongodb://h/?waitQueueTimeoutMS=-1",
       "error parsing uri: Invalid \"waitQueueTimeoutMS\" of -1: must be at "
       "least 0"},
      {"mongodb://h/?socketCheckIntervalMS=-1",
       "error parsing uri: Invalid \"socketCheckIntervalMS\" of -1: must be "
       "at least 0"},
      {"mongodb://h/?heartbeatFrequencyMS=-1",
       "error parsing uri: Invalid \"heartbeatfrequencyms\" of -1: must be at "
       "least 500"},
      {"mongodb://h/?wTimeoutMS=-1",
       "error parsing uri: Unsupported wtimeoutMS value [w=-1]"},
      {"mongodb://h/?connectTimeoutMS=99999999999",
       "error parsing uri: Unsupported value for \"connecttimeoutms\": "
       "\"99999999999\""},
      {"mongodb://h/?connectTimeoutMS=0&serverSelectionTimeoutMS=0", nullptr},
      {"mongodb://h/?connectTimeoutMS=-1&connectTimeoutMS=2000", nullptr},
      {"mongodb://h/?socketTimeoutMS=2147483647&localThresholdMS=15", nullptr},
  };
  for (const RangeCase& c : kRange) {
    Status status = Status::Ok();
    mongoc_uri_t* uri = BuildDriverUri(c.uri, {}, &status);
    if (c.failure == nullptr) {
      EXPECT_NE(uri, nullptr) << c.uri << ": " << status.message();
    } else {
      EXPECT_EQ(uri, nullptr) << c.uri;
      EXPECT_EQ(status.message(), c.failure) << c.uri;
    }
    if (uri != nullptr) mongoc_uri_destroy(uri);
  }
}

TEST(BuildDriverUri, ReadsASecretUpToTheSemicolon) {
  Status status = Status::Ok();
  mongoc_uri_t* uri = BuildDriverUri(
      "mongodb://h/?tlsCertificateKeyFilePassword=x;appName=y", {}, &status);
  ASSERT_NE(uri, nullptr) << status.message();
  EXPECT_STREQ(mongoc_uri_get_appname(uri), "y");
  EXPECT_STREQ(mongoc_uri_get_option_as_utf8(
                   uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr),
               "x");
  mongoc_uri_destroy(uri);
}

TEST(BuildDriverUri, RefusesX509WithoutTls) {
  struct X509Case {
    const char* uri;
    bool refused;
  };
  const X509Case kX509[] = {
      {"mongodb://h/?authMechanism=MONGODB-X509", true},
      {"mongodb://h/?authMechanism=mongodb-x509&tls=false", true},
      {"mongodb://h/?authMechanism=MONGODB-X509&tls=true", false},
      {"mongodb://h/?authMechanism=MONGODB-X509&tlsCAFile=ca.pem", false},
  };
  for (const X509Case& c : kX509) {
    Status status = Status::Ok();
    mongoc_uri_t* uri = BuildDriverUri(c.uri, {}, &status);
    EXPECT_EQ(uri == nullptr, c.refused) << c.uri;
    if (c.refused) {
      EXPECT_EQ(status.message(),
                "error validating uri: the MONGODB-X509 authentication "
                "mechanism requires TLS");
    }
    if (uri != nullptr) mongoc_uri_destroy(uri);
  }
}

}  // namespace
