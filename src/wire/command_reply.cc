#include "wire/command_reply.h"

#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "wire/extended_json.h"

namespace {

// "(codeName) text". Appended piece by piece: g++ 12 misreads
// `"(" + std::string` at -O3 as an overlapping copy.
std::string WithCodeName(std::string_view code_name, std::string_view text) {
  std::string joined = "(";
  joined.append(code_name).append(") ").append(text);
  return joined;
}

std::string Scrubbed(const Scrubber& scrub, std::string_view text) {
  return scrub ? scrub(text) : std::string(text);
}

std::string Utf8(const bson_iter_t& it) {
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

// The text under `key` of the document at `it`, when it is a string.
struct TextField {
  bool present = false;
  std::optional<std::string> text;  // empty when present but not a string
};

TextField FindText(const bson_t& document, const char* key) {
  TextField field;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &document, key)) return field;
  field.present = true;
  if (BSON_ITER_HOLDS_UTF8(&it)) field.text = Utf8(it);
  return field;
}

bool AsDocument(const bson_iter_t& it, bson_t* out) {
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &length, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_array(&it, &length, &data);
  } else {
    return false;
  }
  return data != nullptr && bson_init_static(out, data, length);
}

bool AsInteger(const bson_iter_t& it, int64_t* value) {
  if (BSON_ITER_HOLDS_INT32(&it)) {
    *value = bson_iter_int32(&it);
    return true;
  }
  if (BSON_ITER_HOLDS_INT64(&it)) {
    *value = bson_iter_int64(&it);
    return true;
  }
  return false;
}

constexpr const char* kNoSuchDocument =
    "a write error names no document of the insert";

// A count: a non-negative whole number, as an int32, an int64, or a double
// that holds one within the range of an int64.
bool AsCount(const bson_iter_t& it, int64_t* value) {
  if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    const double number = bson_iter_double(&it);
    // NaN fails both comparisons; 2^63 is the first double out of range.
    if (!(number >= 0 && number < 9223372036854775808.0) ||
        std::floor(number) != number) {
      return false;
    }
    *value = static_cast<int64_t>(number);
    return true;
  }
  return AsInteger(it, value) && *value >= 0;
}

Status InvalidReply(std::string_view command, std::string_view what) {
  return Status::Failure("invalid reply to " + std::string(command) + ": " +
                         std::string(what));
}

// One entry of "writeErrors": the document it names and its text.
struct WriteError {
  int64_t index = 0;
  std::string text;
};

// "errmsg", or "errmsg: {errInfo}" when the error carries details. Empty
// optional when the entry is malformed; *why says how. Whether the index
// names a document of the command is the caller's to judge.
std::optional<WriteError> ParseWriteError(const bson_iter_t& entry,
                                          const Scrubber& scrub,
                                          std::string* why) {
  bson_t error;
  if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !AsDocument(entry, &error)) {
    *why = "writeErrors is not an array of documents";
    return std::nullopt;
  }
  WriteError parsed;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &error, "index") ||
      !AsInteger(it, &parsed.index)) {
    *why = kNoSuchDocument;
    return std::nullopt;
  }
  TextField errmsg = FindText(error, "errmsg");
  if (errmsg.present && !errmsg.text) {
    *why = "the errmsg of a write error is not a string";
    return std::nullopt;
  }
  parsed.text = Scrubbed(scrub, errmsg.text.value_or(""));
  bson_t info;
  if (bson_iter_init_find(&it, &error, "errInfo") &&
      BSON_ITER_HOLDS_DOCUMENT(&it) && AsDocument(it, &info)) {
    parsed.text += ": " + Scrubbed(scrub, DetailsText(info));
  }
  return parsed;
}

// "(codeName) errmsg", or the errmsg alone.
std::optional<std::string> ParseConcernError(const bson_iter_t& entry,
                                             const Scrubber& scrub,
                                             std::string* why) {
  bson_t error;
  if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !AsDocument(entry, &error)) {
    *why = "writeConcernError is not a document";
    return std::nullopt;
  }
  TextField code_name = FindText(error, "codeName");
  TextField errmsg = FindText(error, "errmsg");
  if ((code_name.present && !code_name.text) ||
      (errmsg.present && !errmsg.text)) {
    *why = "the codeName or errmsg of writeConcernError is not a string";
    return std::nullopt;
  }
  std::string text = Scrubbed(scrub, errmsg.text.value_or(""));
  if (!code_name.text || code_name.text->empty()) return text;
  return WithCodeName(Scrubbed(scrub, *code_name.text), text);
}

std::vector<DocumentOutcome> AllFailed(size_t count, std::string text) {
  return std::vector<DocumentOutcome>(
      count, DocumentOutcome{InsertFate::kFailed, std::move(text)});
}

}  // namespace

bool ReplyIsOk(const bson_t& reply) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "ok")) return false;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it) == 1;
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it) == 1;
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it) == 1.0;
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it);
    default:
      return false;
  }
}

std::string CommandFailureText(const bson_t& reply, const Scrubber& scrub) {
  TextField code_name = FindText(reply, "codeName");
  TextField errmsg = FindText(reply, "errmsg");
  std::string text =
      errmsg.text ? Scrubbed(scrub, *errmsg.text) : "command failed";
  if (!code_name.text || code_name.text->empty()) return text;
  return WithCodeName(Scrubbed(scrub, *code_name.text), text);
}

Status JudgeCommandReply(const bson_t& reply, const Scrubber& scrub) {
  if (ReplyIsOk(reply)) return Status::Ok();
  return Status::Failure(CommandFailureText(reply, scrub));
}

Status ParseCursorReply(const bson_t& reply, std::string_view command,
                        CursorBatch* batch) {
  const char* batch_key = command == "getMore" ? "nextBatch" : "firstBatch";
  bson_iter_t it;
  bson_t cursor;
  if (!bson_iter_init_find(&it, &reply, "cursor") ||
      !BSON_ITER_HOLDS_DOCUMENT(&it) || !AsDocument(it, &cursor)) {
    return InvalidReply(command, "no cursor");
  }
  if (!bson_iter_init_find(&it, &cursor, "id")) {
    return InvalidReply(command, "the cursor has no id");
  }
  if (!AsInteger(it, &batch->id)) {
    return InvalidReply(command, "the cursor id is not an integer");
  }
  bson_t documents;
  if (!bson_iter_init_find(&it, &cursor, batch_key)) {
    return InvalidReply(command, std::string("the cursor has no ") + batch_key);
  }
  if (!BSON_ITER_HOLDS_ARRAY(&it) || !AsDocument(it, &documents)) {
    return InvalidReply(command, std::string(batch_key) + " is not an array");
  }
  batch->documents.clear();
  bson_iter_t element;
  if (!bson_iter_init(&element, &documents)) {
    return InvalidReply(command, std::string(batch_key) + " is not an array");
  }
  size_t position = 0;
  while (bson_iter_next(&element)) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_t check;
    if (BSON_ITER_HOLDS_DOCUMENT(&element)) {
      bson_iter_document(&element, &length, &data);
    }
    if (data == nullptr || !bson_init_static(&check, data, length)) {
      return InvalidReply(command, "element " + std::to_string(position) +
                                       " of " + batch_key +
                                       " is not a document");
    }
    batch->documents.push_back({data, length});
    position++;
  }
  return Status::Ok();
}

Status ParseCountReply(const bson_t& reply, int64_t* count) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "n")) {
    return InvalidReply("count", "no n field");
  }
  if (!BSON_ITER_HOLDS_NUMBER(&it)) {
    return InvalidReply("count", "n is not a number");
  }
  if (!AsCount(it, count)) {
    return InvalidReply("count", "n is not a count of documents");
  }
  return Status::Ok();
}

std::vector<DocumentOutcome> JudgeInsertReply(const bson_t& reply, size_t count,
                                              const Scrubber& scrub) {
  if (!ReplyIsOk(reply))
    return AllFailed(count, CommandFailureText(reply, scrub));

  std::map<int64_t, std::vector<std::string>> write_errors;
  std::optional<std::string> concern_error;
  std::string why;
  // Write errors that break the ordered contract: an index outside the
  // command, or one that does not follow the one before.
  bool outside = false;
  bool out_of_order = false;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "writeErrors")) {
    bson_t errors;
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !AsDocument(it, &errors)) {
      return AllFailed(count, InvalidReply("insert",
                                           "writeErrors is not an array of "
                                           "documents")
                                  .message());
    }
    bson_iter_t entry;
    int64_t last_index = -1;
    if (bson_iter_init(&entry, &errors)) {
      while (bson_iter_next(&entry)) {
        std::optional<WriteError> error = ParseWriteError(entry, scrub, &why);
        if (!error) {
          return AllFailed(count, InvalidReply("insert", why).message());
        }
        if (error->index < 0 || static_cast<uint64_t>(error->index) >= count) {
          outside = true;
          continue;
        }
        if (error->index <= last_index) out_of_order = true;
        last_index = error->index;
        write_errors[error->index].push_back(std::move(error->text));
      }
    }
  }
  if (bson_iter_init_find(&it, &reply, "writeConcernError")) {
    concern_error = ParseConcernError(it, scrub, &why);
    if (!concern_error) {
      return AllFailed(count, InvalidReply("insert", why).message());
    }
  }

  const size_t first_failed =
      write_errors.empty() ? count
                           : static_cast<size_t>(write_errors.begin()->first);
  // An ordered insert writes exactly the documents before its first write
  // error, and "n" counts them.
  int64_t written = 0;
  const bool n_contradicts = bson_iter_init_find(&it, &reply, "n") &&
                             BSON_ITER_HOLDS_NUMBER(&it) &&
                             (!AsCount(it, &written) ||
                              static_cast<uint64_t>(written) != first_failed);
  const bool contradicted = outside || out_of_order || n_contradicts;

  auto failure_text = [&](const std::vector<std::string>* errors) {
    std::string text = "write exception: ";
    if (concern_error) text += "write concern error: " + *concern_error;
    if (errors != nullptr) {
      if (concern_error) text += ", ";
      text += "write errors: [";
      for (size_t j = 0; j < errors->size(); j++) {
        if (j > 0) text += ", ";
        text += (*errors)[j];
      }
      text += "]";
    }
    return text;
  };

  std::vector<DocumentOutcome> outcomes(count);
  if (outside) {
    outcomes =
        AllFailed(count, InvalidReply("insert", kNoSuchDocument).message());
  }
  for (size_t i = 0; i < count; i++) {
    auto listed = write_errors.find(static_cast<int64_t>(i));
    const std::vector<std::string>* errors =
        listed == write_errors.end() ? nullptr : &listed->second;
    if (contradicted) {
      outcomes[i].unsettled = DocumentOutcome::Unsettled{
          concern_error ? failure_text(nullptr) : std::string(),
          errors != nullptr ? failure_text(errors) : std::string(),
          std::string()};
    }
    if (outside) continue;
    if (errors == nullptr && i > first_failed) {
      outcomes[i].fate = InsertFate::kNotAttempted;
      continue;
    }
    if (errors == nullptr && !concern_error) continue;
    outcomes[i].fate = InsertFate::kFailed;
    outcomes[i].failure = failure_text(errors);
  }
  return outcomes;
}

std::optional<size_t> FirstDuplicateKey(const bson_t& reply, size_t count) {
  bson_iter_t it;
  if (!ReplyIsOk(reply) ||
      bson_iter_init_find(&it, &reply, "writeConcernError") ||
      !bson_iter_init_find(&it, &reply, "writeErrors")) {
    return std::nullopt;
  }
  bson_t errors;
  bson_iter_t entry;
  if (!AsDocument(it, &errors) || !bson_iter_init(&entry, &errors)) {
    return std::nullopt;
  }
  std::optional<int64_t> first;
  bool duplicate = false;
  while (bson_iter_next(&entry)) {
    bson_t error;
    bson_iter_t field;
    int64_t index = 0;
    if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !AsDocument(entry, &error) ||
        !bson_iter_init_find(&field, &error, "index") ||
        !AsInteger(field, &index) || index < 0 ||
        static_cast<uint64_t>(index) >= count) {
      continue;
    }
    if (first && index >= *first) continue;
    first = index;
    duplicate = bson_iter_init_find(&field, &error, "code") &&
                BSON_ITER_HOLDS_NUMBER(&field) &&
                bson_iter_as_int64(&field) == 11000;
  }
  if (!first || !duplicate) return std::nullopt;
  return static_cast<size_t>(*first);
}
