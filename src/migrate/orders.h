// The order migration: every old order becomes one "Order" document with a
// single state, every distinct user one "Customer" document, and the
// undelivered claims of open orders, summed per user, "Bank" documents.
#ifndef CREDIT_MIGRATE_MIGRATE_ORDERS_H_
#define CREDIT_MIGRATE_MIGRATE_ORDERS_H_

#include <string>

#include "migrate/models.h"

// Reads OldDatabase's "orders" and writes "Order", "Customer" and "Bank" of
// NewDatabase, logging every failure. Returns true when nothing failed.
bool MigrateOrders();

// The Nitro types of the delivery entries joined by ";", none before the
// first or after the last; entries are neither escaped nor filtered.
std::string JoinNitroTypes(const OrderModelOld& order);

#endif  // CREDIT_MIGRATE_MIGRATE_ORDERS_H_
