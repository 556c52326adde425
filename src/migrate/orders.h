// The order migration: every old order becomes one "Order" document with a
// single state, every distinct user one "Customer" document, and the
// undelivered claims of open orders, summed per user, "Bank" documents.
#ifndef CREDIT_MIGRATE_MIGRATE_ORDERS_H_
#define CREDIT_MIGRATE_MIGRATE_ORDERS_H_

#include <string>

#include "migrate/models.h"
#include "migrate/record_writer.h"

// Reads OldDatabase's "orders" as it goes (streamed_migration.h) and hands
// "Order", "Customer" and then "Bank" records for NewDatabase to `writer`.
// Returns false when the read failed, a document could not be decoded or a bank
// sum left the 64-bit range (write failures are the writer's to count).
bool MigrateOrders(RecordWriter& writer);

// The Nitro types of the delivery entries joined by ";", none before the
// first or after the last; entries are neither escaped nor filtered.
std::string JoinNitroTypes(const OrderModelOld& order);

#endif  // CREDIT_MIGRATE_MIGRATE_ORDERS_H_
