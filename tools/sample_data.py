"""Generates a realistic old-schema data set ("keys" and "orders").

Seeded, so a given size always gives the same documents. Used by the demo
and the benchmarks; the end-to-end tests build their own small fixtures.
"""

import datetime
import random
import string

NITRO_TYPES = ["Nitro Classic", "Nitro Boost", "Nitro Basic"]


def discord_id(rng):
    return str(rng.randrange(10**16, 10**18 * 2))


def key_text(rng):
    alphabet = string.ascii_uppercase + string.digits
    return "-".join("".join(rng.choice(alphabet) for _ in range(5)) for _ in range(3))


def keys(rng, count, undecodable=2):
    docs = []
    for i in range(count):
        doc = {"key": key_text(rng), "claims": rng.randint(1, 10), "bought": rng.random() < 0.6}
        if i % 97 == 13:
            doc["key"] = rng.choice(["", "K"])  # too short to redeem
        docs.append(doc)
    for i in range(min(undecodable, count)):
        docs[(i * 7 + 3) % count] = {"key": key_text(rng), "claims": str(rng.randint(1, 9))}
    return docs


def order(rng, user, when):
    claims = rng.randint(1, 8)
    state = rng.random()
    doc = {
        "key": key_text(rng),
        "date": when,
        "user": {"discordId": user},
        "claims": claims,
        "bought": rng.random() < 0.5,
        "removed": False,
    }
    if state < 0.40:  # delivered in full
        doc["filled"] = {"isFilled": True, "info": [{"nitroType": rng.choice(NITRO_TYPES)} for _ in range(claims)]}
    elif state < 0.55:  # refunded by hand, maybe partly delivered
        doc["refunded"] = {"isRefunded": True}
        doc["filled"] = {"isFilled": False, "info": [{"nitroType": rng.choice(NITRO_TYPES)} for _ in range(rng.randint(0, claims))]}
    elif state < 0.65:  # removed
        doc["removed"] = True
    else:  # still open, some claims delivered
        delivered = rng.randint(0, claims)
        doc["filled"] = {"isFilled": False, "info": [{"nitroType": rng.choice(NITRO_TYPES)} for _ in range(delivered)]}
    return doc


def orders(rng, count, users, undecodable=2):
    people = [discord_id(rng) for _ in range(users)]
    start = datetime.datetime(2023, 1, 1)
    docs = [order(rng, rng.choice(people), start + datetime.timedelta(minutes=17 * i)) for i in range(count)]
    broken = [
        lambda d: d.update(claims=2.5),
        lambda d: d.update(user={"discordId": 123456789012345678}),
    ]
    for i in range(min(undecodable, count)):
        broken[i % len(broken)](docs[(i * 11 + 5) % count])
    return docs


def seed(database, key_count, order_count, user_count, undecodable=2, seed_value=20240131):
    """Fills database's "keys" and "orders" (dropping what they held)."""
    rng = random.Random(seed_value)
    database.drop_collection("keys")
    database.drop_collection("orders")
    key_docs = keys(rng, key_count, undecodable)
    order_docs = orders(rng, order_count, user_count, undecodable)
    for name, docs in (("keys", key_docs), ("orders", order_docs)):
        for start in range(0, len(docs), 1000):
            database[name].insert_many(docs[start:start + 1000], ordered=True)
    return key_docs, order_docs
