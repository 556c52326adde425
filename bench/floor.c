/* The insert floor of the benchmark: the least work any client can do to
 * write the documents that one migration writes.
 *
 * Reads a file of pre-built documents, each wrapped as {"c": collection,
 * "d": document}, into memory, then inserts every "d" into collection "c"
 * of DATABASE_NEW with mongoc_collection_insert_one, one at a time, in file
 * order. Like credit-migrate it uses a pooled client with the Stable API
 * version "1" and proves the connection with a ping first. No decoding, no
 * mapping, no reads of the old database: what is left is the driver and
 * the server.
 *
 * Given OLD_DATABASE as well, it first reads that database's "keys" and
 * "orders" whole into memory with one find each, as every migration must, so
 * that its time is the floor of the whole job rather than of its inserts.
 *
 * With --batch-size N (the bulk floor) the documents go out as ordered
 * mongoc_collection_insert_many calls instead, held per collection the way
 * credit-migrate --batch-size holds them: a collection that holds N is sent,
 * and at the end every collection's held documents, in the order of their
 * first one.
 *
 * Usage: MONGO_URL=... DATABASE_NEW=... floor [--batch-size N]
 *        DOCUMENTS.bson [OLD_DATABASE]
 */

#include <mongoc/mongoc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  size_t collection; /* index into Plan.names */
  bson_t* document;
} Insert;

typedef struct {
  Insert* items;
  size_t count;
  size_t capacity;
  char** names; /* distinct collection names, in first-seen order */
  size_t name_count;
} Plan;

static size_t intern_name(Plan* plan, const char* name) {
  for (size_t i = 0; i < plan->name_count; i++) {
    if (strcmp(plan->names[i], name) == 0) return i;
  }
  plan->names = realloc(plan->names, (plan->name_count + 1) * sizeof(char*));
  plan->names[plan->name_count] = bson_strdup(name);
  return plan->name_count++;
}

/* The old documents, copied out of the replies and kept until the end. */
typedef struct {
  bson_t** documents;
  size_t count;
  size_t capacity;
} Held;

static void held_free(Held* held) {
  for (size_t i = 0; i < held->count; i++) bson_destroy(held->documents[i]);
  free(held->documents);
}

static int read_whole(mongoc_client_t* client, const char* database,
                      const char* name, Held* held) {
  mongoc_collection_t* collection =
      mongoc_client_get_collection(client, database, name);
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(collection, &filter, NULL, NULL);
  const bson_t* document;
  while (mongoc_cursor_next(cursor, &document)) {
    if (held->count == held->capacity) {
      held->capacity = held->capacity ? held->capacity * 2 : 1024;
      held->documents =
          realloc(held->documents, held->capacity * sizeof(bson_t*));
    }
    held->documents[held->count++] = bson_copy(document);
  }
  bson_error_t error;
  int ok = 1;
  if (mongoc_cursor_error(cursor, &error)) {
    fprintf(stderr, "floor: reading %s: %s\n", name, error.message);
    ok = 0;
  }
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(collection);
  return ok;
}

static void plan_free(Plan* plan) {
  for (size_t i = 0; i < plan->count; i++)
    bson_destroy(plan->items[i].document);
  for (size_t i = 0; i < plan->name_count; i++) bson_free(plan->names[i]);
  free(plan->items);
  free(plan->names);
}

/* Loads the whole file before anything is sent, so reading it is not part of
 * the insert loop. */
static int load_plan(const char* path, Plan* plan) {
  bson_error_t error;
  bson_reader_t* reader = bson_reader_new_from_file(path, &error);
  if (reader == NULL) {
    fprintf(stderr, "floor: cannot open %s: %s\n", path, error.message);
    return 0;
  }
  const bson_t* wrapper;
  bool eof = false;
  int ok = 1;
  while ((wrapper = bson_reader_read(reader, &eof)) != NULL) {
    bson_iter_t it;
    const char* name = NULL;
    const uint8_t* data = NULL;
    uint32_t length = 0;
    if (bson_iter_init_find(&it, wrapper, "c") && BSON_ITER_HOLDS_UTF8(&it)) {
      name = bson_iter_utf8(&it, NULL);
    }
    if (bson_iter_init_find(&it, wrapper, "d") &&
        BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_document(&it, &length, &data);
    }
    if (name == NULL || data == NULL) {
      fprintf(stderr, "floor: %s: entry %zu is not {c: string, d: document}\n",
              path, plan->count);
      ok = 0;
      break;
    }
    if (plan->count == plan->capacity) {
      plan->capacity = plan->capacity ? plan->capacity * 2 : 1024;
      plan->items = realloc(plan->items, plan->capacity * sizeof(Insert));
    }
    plan->items[plan->count].collection = intern_name(plan, name);
    plan->items[plan->count].document = bson_new_from_data(data, length);
    plan->count++;
  }
  if (ok && !eof) {
    fprintf(stderr, "floor: %s: truncated or corrupt document\n", path);
    ok = 0;
  }
  bson_reader_destroy(reader);
  return ok;
}

/* Documents held for one collection by the bulk floor. */
typedef struct {
  const bson_t** documents;
  size_t count;
  size_t first; /* plan position of the first held one */
} Batch;

/* Sends one collection's held documents; returns the number that failed. */
static size_t send_batch(mongoc_collection_t* collection, Batch* batch,
                         bson_t* opts, size_t failed_before) {
  size_t failures = 0;
  bson_t reply;
  bson_error_t error;
  if (!mongoc_collection_insert_many(collection, batch->documents, batch->count,
                                     opts, &reply, &error)) {
    bson_iter_t it;
    size_t inserted = 0;
    if (bson_iter_init_find(&it, &reply, "insertedCount"))
      inserted = (size_t)bson_iter_as_int64(&it);
    if (failed_before == 0)
      fprintf(stderr, "floor: insert: %s\n", error.message);
    failures = batch->count - inserted;
  }
  bson_destroy(&reply);
  batch->count = 0;
  return failures;
}

/* Sends every collection's held documents, in the order of their first one;
 * returns the number of documents that failed. */
static size_t send_batches(mongoc_collection_t** collections, Batch* batches,
                           size_t name_count, bson_t* opts,
                           size_t failed_before) {
  size_t failures = 0;
  for (;;) {
    size_t next = name_count;
    for (size_t i = 0; i < name_count; i++) {
      if (batches[i].count > 0 &&
          (next == name_count || batches[i].first < batches[next].first))
        next = i;
    }
    if (next == name_count) return failures;
    failures += send_batch(collections[next], &batches[next], opts,
                           failed_before + failures);
  }
}

int main(int argc, char** argv) {
  const char* url = getenv("MONGO_URL");
  const char* database = getenv("DATABASE_NEW");
  long batch_size = 0;
  if (argc >= 3 && strcmp(argv[1], "--batch-size") == 0) {
    batch_size = strtol(argv[2], NULL, 10);
    argc -= 2;
    argv += 2;
  }
  if ((argc != 2 && argc != 3) || url == NULL || *url == '\0' ||
      database == NULL || *database == '\0' || batch_size < 0) {
    fprintf(stderr,
            "usage: MONGO_URL=... DATABASE_NEW=... floor [--batch-size N] "
            "DOCUMENTS.bson [OLD_DATABASE]\n");
    return 2;
  }

  Plan plan = {0};
  if (!load_plan(argv[1], &plan)) {
    plan_free(&plan);
    return 2;
  }

  mongoc_init();
  int status = 0;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(url, &error);
  if (uri == NULL) {
    fprintf(stderr, "floor: %s\n", error.message);
    plan_free(&plan);
    mongoc_cleanup();
    return 2;
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  mongoc_server_api_t* api = mongoc_server_api_new(MONGOC_SERVER_API_V1);
  if (!mongoc_client_pool_set_server_api(pool, api, &error)) {
    fprintf(stderr, "floor: %s\n", error.message);
    status = 2;
  }
  mongoc_client_t* client = mongoc_client_pool_pop(pool);

  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  if (status == 0 && !mongoc_client_command_simple(client, "admin", ping, NULL,
                                                   NULL, &error)) {
    fprintf(stderr, "floor: ping: %s\n", error.message);
    status = 2;
  }
  bson_destroy(ping);

  Held held = {0};
  if (status == 0 && argc == 3) {
    if (!read_whole(client, argv[2], "keys", &held) ||
        !read_whole(client, argv[2], "orders", &held)) {
      status = 2;
    }
  }

  mongoc_collection_t** collections =
      calloc(plan.name_count, sizeof(*collections));
  for (size_t i = 0; i < plan.name_count; i++) {
    collections[i] =
        mongoc_client_get_collection(client, database, plan.names[i]);
  }

  size_t failures = 0;
  if (status == 0 && batch_size > 0) {
    Batch* batches = calloc(plan.name_count, sizeof(*batches));
    for (size_t i = 0; i < plan.name_count; i++)
      batches[i].documents = calloc((size_t)batch_size, sizeof(bson_t*));
    bson_t* opts = BCON_NEW("ordered", BCON_BOOL(true));
    for (size_t i = 0; i < plan.count; i++) {
      Batch* batch = &batches[plan.items[i].collection];
      if (batch->count == 0) batch->first = i;
      batch->documents[batch->count++] = plan.items[i].document;
      if (batch->count == (size_t)batch_size)
        failures += send_batch(collections[plan.items[i].collection], batch,
                               opts, failures);
    }
    failures +=
        send_batches(collections, batches, plan.name_count, opts, failures);
    bson_destroy(opts);
    for (size_t i = 0; i < plan.name_count; i++) free(batches[i].documents);
    free(batches);
  }
  for (size_t i = 0; status == 0 && batch_size == 0 && i < plan.count; i++) {
    if (!mongoc_collection_insert_one(collections[plan.items[i].collection],
                                      plan.items[i].document, NULL, NULL,
                                      &error)) {
      if (failures++ < 10)
        fprintf(stderr, "floor: insert: %s\n", error.message);
    }
  }
  if (failures > 0) {
    fprintf(stderr, "floor: %zu of %zu inserts failed\n", failures, plan.count);
    status = 1;
  } else if (status == 0) {
    fprintf(stderr, "floor: inserted %zu documents\n", plan.count);
  }

  for (size_t i = 0; i < plan.name_count; i++)
    mongoc_collection_destroy(collections[i]);
  free(collections);
  mongoc_client_pool_push(pool, client);
  mongoc_client_pool_destroy(pool);
  mongoc_server_api_destroy(api);
  mongoc_uri_destroy(uri);
  held_free(&held);
  plan_free(&plan);
  mongoc_cleanup();
  return status;
}
