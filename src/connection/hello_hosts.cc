#include "connection/hello_hosts.h"

#include <mongoc/mongoc.h>

#include <cstring>
#include <string>
#include <string_view>

// The driver's parser of "host:port", "host", "[v6]:port" and "[v6]", the
// one its server descriptions use; exported by libmongoc, declared only in
// its private headers.
extern "C" bool _mongoc_host_list_from_string_with_err(mongoc_host_list_t* link,
                                                       const char* address,
                                                       bson_error_t* error);

namespace {

Status NotAnAddress(const std::string& what, const std::string& why) {
  return Status::Failure("malformed reply: hello " + what +
                         " is not a host and port: " + why);
}

// The port the driver would read, when `address` has one: its parser takes
// the digits at the start and ignores what follows them.
bool PortIsDigits(std::string_view address) {
  size_t colon = std::string_view::npos;
  if (!address.empty() && address.front() == '[') {
    const size_t bracket = address.find(']');
    if (bracket != std::string_view::npos && bracket + 1 < address.size() &&
        address[bracket + 1] == ':') {
      colon = bracket + 1;
    }
  } else {
    colon = address.find(':');
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = address.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

Status CheckAddress(const bson_iter_t& it, const std::string& what,
                    const Scrubber& scrub) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return NotAnAddress(what, "not a string");
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  if (strlen(text) != length) {
    return NotAnAddress(what, "a zero byte inside");
  }
  mongoc_host_list_t host;
  bson_error_t error;
  if (!_mongoc_host_list_from_string_with_err(&host, text, &error)) {
    return NotAnAddress(what, scrub ? scrub(error.message) : error.message);
  }
  if (!PortIsDigits(std::string_view(text, length))) {
    return NotAnAddress(what, "the port is not a number");
  }
  return Status::Ok();
}

}  // namespace

Status CheckHelloAddresses(const bson_t& hello, const Scrubber& scrub) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &hello)) return Status::Ok();
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (strcmp(key, "me") == 0 || strcmp(key, "primary") == 0) {
      if (Status status = CheckAddress(it, key, scrub); !status.ok()) {
        return status;
      }
      continue;
    }
    if (strcmp(key, "hosts") != 0 && strcmp(key, "passives") != 0 &&
        strcmp(key, "arbiters") != 0) {
      continue;
    }
    // A list that is not an array the driver refuses itself.
    bson_iter_t entries;
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &entries)) {
      continue;
    }
    for (int index = 0; bson_iter_next(&entries); index++) {
      const std::string what =
          std::string(key) + " entry " + std::to_string(index);
      if (Status status = CheckAddress(entries, what, scrub); !status.ok()) {
        return status;
      }
    }
  }
  return Status::Ok();
}
