#!/usr/bin/python3
"""The key and order migration as an operator would write it with pymongo.

A benchmark peer of credit-migrate: same reads (one find of each old
collection, held in memory), same single-document inserts in the same order,
same documents. Configured by MONGO_URL, DATABASE_OLD and DATABASE_NEW.
"""

import datetime
import os
import sys

import bson
import pymongo

INT64_MIN = -(2**63)


def wrap64(value):
    """Two's-complement int64 arithmetic, as the stored integers have."""
    return (value - INT64_MIN) % 2**64 + INT64_MIN


def as_text(value):
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, bson.ObjectId):
        return str(value)
    raise TypeError(f"cannot use {type(value).__name__} as text")


def as_int(value):
    if value is None:
        return 0
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return int(value)  # drops Int64, so pymongo picks int32 when it fits
    if isinstance(value, float) and value.is_integer() and INT64_MIN <= value < 2.0**63:
        return int(value)
    raise TypeError(f"cannot use {value!r} as an integer")


def as_bool(value):
    if value is None:
        return False
    if isinstance(value, (bool, int, float)):
        return bool(value)
    raise TypeError(f"cannot use {value!r} as a boolean")


def as_date(value):
    if value is None or isinstance(value, datetime.datetime):
        return value
    if isinstance(value, str):
        return datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    raise TypeError(f"cannot use {type(value).__name__} as a date")


def as_doc(value):
    if value is None:
        return {}
    if isinstance(value, dict):
        return value
    raise TypeError(f"cannot use {type(value).__name__} as a document")


def read_key(doc):
    as_bool(doc.get("bought"))
    return as_text(doc.get("key")), as_int(doc.get("claims"))


def read_order(doc):
    as_text(doc.get("key"))
    as_date(doc.get("date"))
    as_bool(doc.get("bought"))
    filled = as_doc(doc.get("filled"))
    info = filled.get("info") or []
    if not isinstance(info, list):
        raise TypeError("filled.info is not a list")
    return {
        "refunded": as_bool(as_doc(doc.get("refunded")).get("isRefunded")),
        "discord_id": as_text(as_doc(doc.get("user")).get("discordId")),
        "claims": as_int(doc.get("claims")),
        "removed": as_bool(doc.get("removed")),
        "filled": as_bool(filled.get("isFilled")),
        "nitro_types": [as_text(as_doc(entry).get("nitroType")) for entry in info],
    }


def read_all(collection, convert):
    records = []
    for doc in list(collection.find({})):
        try:
            records.append(convert(doc))
        except (TypeError, ValueError) as error:
            print(f"skipping {collection.name} document {doc.get('_id')}: {error}", file=sys.stderr)
    return records


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def insert(collection, fields, what):
    created = now()
    updated = now()
    document = {"_id": bson.ObjectId(), **fields, "createdAt": created, "updatedAt": updated}
    try:
        collection.insert_one(document)
    except pymongo.errors.PyMongoError as error:
        print(f"failed to insert {what}: {error}", file=sys.stderr)


def migrate_keys(old, new):
    keys = read_all(old["keys"], read_key)
    print(f"migrating {len(keys)} keys", file=sys.stderr)
    target = new["Keys"]
    for key, claims in keys:
        if len(key.encode()) < 2:
            continue
        insert(target, {"key": key, "creditsAmount": claims}, "key")


def migrate_orders(old, new):
    orders = read_all(old["orders"], read_order)
    print(f"migrating {len(orders)} orders", file=sys.stderr)
    order_target, customer_target, bank_target = new["Order"], new["Customer"], new["Bank"]
    customers_seen = set()
    ledger = {}
    for order in orders:
        discord_id = order["discord_id"]
        if discord_id not in customers_seen:
            insert(customer_target, {"discordId": discord_id}, "customer")
            customers_seen.add(discord_id)
        if order["refunded"]:
            state = "Refunded"
        elif order["filled"]:
            state = "Finished"
        elif order["removed"]:
            state = "Removed"
        else:
            state = "Refunded"
            credit = wrap64(order["claims"] - len(order["nitro_types"]))
            ledger[discord_id] = wrap64(ledger.get(discord_id, 0) + credit)
        fields = {
            "discordId": discord_id,
            "creditsRedeemed": order["claims"],
            "claimsRedeemed": order["claims"],
            "claimsReceived": ";".join(order["nitro_types"]),
            "state": state,
            "guaranteeBoost": False,
        }
        insert(order_target, fields, "order")
    for discord_id, credits in ledger.items():
        print(f"refunding {credits} credits for {discord_id}", file=sys.stderr)
        insert(bank_target, {"discordId": discord_id, "credits": credits}, "bank")


def main():
    url, old_name, new_name = (os.environ.get(name, "") for name in ("MONGO_URL", "DATABASE_OLD", "DATABASE_NEW"))
    if not (url and old_name and new_name):
        print("MONGO_URL, DATABASE_OLD and DATABASE_NEW must be set", file=sys.stderr)
        return 2
    client = pymongo.MongoClient(url)
    client.admin.command("ping")
    old, new = client[old_name], client[new_name]
    migrate_keys(old, new)
    migrate_orders(old, new)
    return 0


if __name__ == "__main__":
    sys.exit(main())
