// The record types of both schemas, each described field by field with its
// document key. Old-schema records are only read, new-schema records only
// written. Members hold nothing beyond their stored values, since the whole
// old collection is kept in memory at once.
#ifndef CREDIT_MIGRATE_MIGRATE_MODELS_H_
#define CREDIT_MIGRATE_MIGRATE_MODELS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/instant.h"
#include "store/record.h"

// A key of the old "keys" collection, worth a number of claims.
struct KeyModelOld {
  std::string Key;
  int64_t Claims = 0;
  bool Bought = false;

  static constexpr std::string_view kName = "KeyModelOld";
  static constexpr auto kFields = std::make_tuple(
      Field("key", &KeyModelOld::Key), Field("claims", &KeyModelOld::Claims),
      Field("bought", &KeyModelOld::Bought));
};

// A key of the new "Keys" collection, worth a number of credits.
struct KeyModelNew {
  std::string Key;
  int64_t CreditsAmount = 0;
  Instant CreatedAt;
  Instant UpdatedAt;

  static constexpr std::string_view kName = "KeyModelNew";
  static constexpr auto kFields =
      std::make_tuple(Field("key", &KeyModelNew::Key),
                      Field("creditsAmount", &KeyModelNew::CreditsAmount),
                      Field("createdAt", &KeyModelNew::CreatedAt, kOmitEmpty),
                      Field("updatedAt", &KeyModelNew::UpdatedAt, kOmitEmpty));
};

// An order of the old "orders" collection: a user's request for a number of
// claims, with three flags and one delivery entry per delivered claim.
struct OrderModelOld {
  struct RefundedRecord {
    bool IsRefunded = false;

    static constexpr std::string_view kName = "OrderModelOld::RefundedRecord";
    static constexpr auto kFields = std::make_tuple(
        Field("isRefunded", &RefundedRecord::IsRefunded, kOmitEmpty));
  };

  struct UserRecord {
    std::string DiscordID;

    static constexpr std::string_view kName = "OrderModelOld::UserRecord";
    static constexpr auto kFields =
        std::make_tuple(Field("discordId", &UserRecord::DiscordID));
  };

  // One delivered claim.
  struct DeliveryEntry {
    std::string NitroType;

    static constexpr std::string_view kName = "OrderModelOld::DeliveryEntry";
    static constexpr auto kFields =
        std::make_tuple(Field("nitroType", &DeliveryEntry::NitroType));
  };

  struct FilledRecord {
    bool IsFilled = false;
    std::vector<DeliveryEntry> Info;

    static constexpr std::string_view kName = "OrderModelOld::FilledRecord";
    static constexpr auto kFields =
        std::make_tuple(Field("isFilled", &FilledRecord::IsFilled, kOmitEmpty),
                        Field("info", &FilledRecord::Info, kOmitEmpty));
  };

  std::string Key;
  Instant Date;
  RefundedRecord Refunded;
  UserRecord User;
  int64_t Claims = 0;
  bool Bought = false;
  bool Removed = false;
  FilledRecord Filled;

  static constexpr std::string_view kName = "OrderModelOld";
  static constexpr auto kFields = std::make_tuple(
      Field("key", &OrderModelOld::Key), Field("date", &OrderModelOld::Date),
      Field("refunded", &OrderModelOld::Refunded, kOmitEmpty),
      Field("user", &OrderModelOld::User),
      Field("claims", &OrderModelOld::Claims),
      Field("bought", &OrderModelOld::Bought),
      Field("removed", &OrderModelOld::Removed),
      Field("filled", &OrderModelOld::Filled, kOmitEmpty));
};

// The single state of a new order ("Refunded", "Finished" or "Removed"): a
// text with a type of its own.
struct OrderModelNewState : std::string {
  using std::string::string;
};

// An order of the new "Order" collection.
struct OrderModelNew {
  std::string DiscordID;
  int64_t CreditsRedeemed = 0;
  int64_t ClaimsRedeemed = 0;
  std::string ClaimsReceived;
  OrderModelNewState State;
  bool GuaranteeBoost = false;
  Instant CreatedAt;
  Instant UpdatedAt;

  static constexpr std::string_view kName = "OrderModelNew";
  static constexpr auto kFields = std::make_tuple(
      Field("discordId", &OrderModelNew::DiscordID),
      Field("creditsRedeemed", &OrderModelNew::CreditsRedeemed),
      Field("claimsRedeemed", &OrderModelNew::ClaimsRedeemed),
      Field("claimsReceived", &OrderModelNew::ClaimsReceived),
      Field("state", &OrderModelNew::State),
      Field("guaranteeBoost", &OrderModelNew::GuaranteeBoost),
      Field("createdAt", &OrderModelNew::CreatedAt, kOmitEmpty),
      Field("updatedAt", &OrderModelNew::UpdatedAt, kOmitEmpty));
};

// A user of the new "Customer" collection.
struct CustomerModelNew {
  std::string DiscordID;
  Instant CreatedAt;
  Instant UpdatedAt;

  static constexpr std::string_view kName = "CustomerModelNew";
  static constexpr auto kFields = std::make_tuple(
      Field("discordId", &CustomerModelNew::DiscordID),
      Field("createdAt", &CustomerModelNew::CreatedAt, kOmitEmpty),
      Field("updatedAt", &CustomerModelNew::UpdatedAt, kOmitEmpty));
};

// A credit balance of the new "Bank" collection.
struct BankModelNew {
  std::string DiscordID;
  int64_t Credits = 0;
  Instant CreatedAt;
  Instant UpdatedAt;

  static constexpr std::string_view kName = "BankModelNew";
  static constexpr auto kFields =
      std::make_tuple(Field("discordId", &BankModelNew::DiscordID),
                      Field("credits", &BankModelNew::Credits),
                      Field("createdAt", &BankModelNew::CreatedAt, kOmitEmpty),
                      Field("updatedAt", &BankModelNew::UpdatedAt, kOmitEmpty));
};

#endif  // CREDIT_MIGRATE_MIGRATE_MODELS_H_
