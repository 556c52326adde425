// Owners for the driver's handles, so each is destroyed exactly once on
// every path. The pool, its client and the parsed connection string are the
// exceptions: they live until the process ends.
#ifndef CREDIT_MIGRATE_CONNECTION_DRIVER_HANDLES_H_
#define CREDIT_MIGRATE_CONNECTION_DRIVER_HANDLES_H_

#include <mongoc/mongoc.h>

#include <cstddef>
#include <memory>

template <auto Destroy>
struct DriverDeleter {
  template <typename T>
  void operator()(T* handle) const {
    Destroy(handle);
  }
};

// A driver handle released with `Destroy`, e.g.
// DriverHandle<mongoc_server_api_t, mongoc_server_api_destroy>.
template <typename T, auto Destroy>
using DriverHandle = std::unique_ptr<T, DriverDeleter<Destroy>>;

using ServerApi = DriverHandle<mongoc_server_api_t, mongoc_server_api_destroy>;
using ApmCallbacks =
    DriverHandle<mongoc_apm_callbacks_t, mongoc_apm_callbacks_destroy>;
using ClientSession =
    DriverHandle<mongoc_client_session_t, mongoc_client_session_destroy>;
using DatabaseHandle = DriverHandle<mongoc_database_t, mongoc_database_destroy>;
using Cursor = DriverHandle<mongoc_cursor_t, mongoc_cursor_destroy>;
using ReadPrefs = DriverHandle<mongoc_read_prefs_t, mongoc_read_prefs_destroy>;
using ReadConcern =
    DriverHandle<mongoc_read_concern_t, mongoc_read_concern_destroy>;
using ServerDescription = DriverHandle<mongoc_server_description_t,
                                       mongoc_server_description_destroy>;

// An array of server descriptions as the driver hands them out.
class ServerDescriptions {
 public:
  ServerDescriptions(mongoc_server_description_t** descriptions, size_t count)
      : descriptions_(descriptions), count_(count) {}
  ~ServerDescriptions() {
    mongoc_server_descriptions_destroy_all(descriptions_, count_);
  }
  ServerDescriptions(const ServerDescriptions&) = delete;
  ServerDescriptions& operator=(const ServerDescriptions&) = delete;

  mongoc_server_description_t* const* begin() const { return descriptions_; }
  mongoc_server_description_t* const* end() const {
    return descriptions_ + count_;
  }

 private:
  mongoc_server_description_t** descriptions_;
  size_t count_;
};

// A stack document the driver fills as a command's reply (it initializes
// the reply on success and on failure alike), or one built in place.
class StackDocument {
 public:
  StackDocument() { bson_init(&document_); }
  ~StackDocument() { bson_destroy(&document_); }
  StackDocument(const StackDocument&) = delete;
  StackDocument& operator=(const StackDocument&) = delete;

  bson_t* get() { return &document_; }
  const bson_t* get() const { return &document_; }
  // For a driver call that initializes the reply itself.
  bson_t* Fresh() {
    bson_destroy(&document_);
    return &document_;
  }

 private:
  bson_t document_;
};

#endif  // CREDIT_MIGRATE_CONNECTION_DRIVER_HANDLES_H_
