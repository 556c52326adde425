#include "migrate/orders.h"

#include <string_view>
#include <unordered_set>

#include "migrate/refund_ledger.h"
#include "migrate/streamed_migration.h"
#include "store/database.h"

std::string JoinNitroTypes(const OrderModelOld& order) {
  std::string joined;
  bool first = true;
  for (const auto& entry : order.Filled.Info) {
    if (!first) joined.push_back(';');
    first = false;
    joined.append(entry.NitroType);
  }
  return joined;
}

bool MigrateOrders(RecordWriter& writer) {
  const Collection old_orders = OpenCollection(OldDatabase, "orders");
  const Collection new_orders = OpenCollection(NewDatabase, "Order");
  std::unordered_set<std::string> CustomersSeen;
  const Collection customers = OpenCollection(NewDatabase, "Customer");
  RefundLedger ledger;
  const Collection bank = OpenCollection(NewDatabase, "Bank");
  RunTally& tally = writer.tally();

  bool clean = MigrateAsRead<OrderModelOld>(
      old_orders, "orders", "Failed to read orders, error:", writer,
      [&](OrderModelOld old_order, std::string_view old_id) {
        const std::string& discord_id = old_order.User.DiscordID;
        // A customer comes from the first order of its ID.
        const RecordOrigin origin{old_orders.name, old_id, discord_id};

        // A customer is attempted once per ID, whatever becomes of the
        // insert.
        if (CustomersSeen.insert(discord_id).second) {
          CustomerModelNew customer;
          customer.DiscordID = discord_id;
          writer.InsertRecord(customers, std::move(customer),
                              "Failed to add customer, error:", origin);
        }

        OrderModelNewState state;
        if (old_order.Refunded.IsRefunded) {
          state = OrderModelNewState("Refunded");
        } else if (old_order.Filled.IsFilled) {
          state = OrderModelNewState("Finished");
        } else if (old_order.Removed) {
          state = OrderModelNewState("Removed");
        } else {
          // Still open: the claims not delivered come back as credits.
          int64_t credit = 0;
          int64_t delivered =
              static_cast<int64_t>(old_order.Filled.Info.size());
          if (__builtin_sub_overflow(old_order.Claims, delivered, &credit)) {
            ledger.AddOutOfRangeCredit(discord_id);
          } else {
            ledger.AddCredits(discord_id, credit);
          }
          state = OrderModelNewState("Refunded");
        }

        tally.OrderState(state).orders++;
        OrderModelNew order;
        order.DiscordID = discord_id;
        order.CreditsRedeemed = old_order.Claims;
        order.ClaimsRedeemed = old_order.Claims;
        order.ClaimsReceived = JoinNitroTypes(old_order);
        order.State = std::move(state);
        writer.InsertRecord(new_orders, std::move(order),
                            "Failed to migrate order, error:", origin);
      });

  // The bank records come after every customer and order.
  writer.CollectionDone(customers);
  writer.CollectionDone(new_orders);
  clean &= ledger.WriteBankRecords(bank, writer);
  writer.Flush();
  return clean;
}
