"""What a migration left in its target database, and how two of them compare.

Two runs match when every collection holds the same number of documents,
every document of a collection has the same keys in the same order with the
same BSON types, the documents are the same apart from `_id` and the two
timestamps, and every user has the same bank credits.
"""

import collections
import dataclasses
import datetime

import bson
from bson.int64 import Int64

COLLECTIONS = ("Keys", "Customer", "Order", "Bank")
VOLATILE = ("_id", "createdAt", "updatedAt")


def bson_type(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, Int64):
        return "int64"
    if isinstance(value, int):
        return "int32"
    if isinstance(value, datetime.datetime):
        return "datetime"
    if isinstance(value, bson.ObjectId):
        return "objectId"
    if isinstance(value, str):
        return "string"
    return type(value).__name__


@dataclasses.dataclass
class Summary:
    counts: dict  # collection -> number of documents
    layouts: dict  # collection -> Counter of ((key, type), ...) tuples
    contents: dict  # collection -> Counter of the documents without VOLATILE
    bank_credits: dict  # discordId -> credits
    timestamps_ordered: bool  # createdAt <= updatedAt everywhere

    @property
    def documents(self):
        return sum(self.counts.values())


def summarize(database):
    counts, layouts, contents = {}, {}, {}
    bank_credits = {}
    ordered = True
    for name in COLLECTIONS:
        layout, content = collections.Counter(), collections.Counter()
        count = 0
        for doc in database[name].find({}):
            count += 1
            layout[tuple((key, bson_type(value)) for key, value in doc.items())] += 1
            content[tuple((k, v) for k, v in doc.items() if k not in VOLATILE)] += 1
            if "createdAt" in doc and "updatedAt" in doc and doc["createdAt"] > doc["updatedAt"]:
                ordered = False
            if name == "Bank":
                if doc.get("discordId") in bank_credits:
                    bank_credits[doc.get("discordId")] = ("duplicate", doc.get("credits"))
                else:
                    bank_credits[doc.get("discordId")] = doc.get("credits")
        counts[name], layouts[name], contents[name] = count, layout, content
    return Summary(counts, layouts, contents, bank_credits, ordered)


def _sample(counter, limit=3):
    return ", ".join(repr(dict(item)) for item in list(counter)[:limit])


def compare(reference, other):
    """Returns the differences of other from reference, as readable lines."""
    problems = []
    if not other.timestamps_ordered:
        problems.append("a document has createdAt after updatedAt")
    for name in COLLECTIONS:
        if reference.counts[name] != other.counts[name]:
            problems.append(f"{name}: {other.counts[name]} documents, expected {reference.counts[name]}")
        if reference.layouts[name] != other.layouts[name]:
            extra = other.layouts[name] - reference.layouts[name]
            missing = reference.layouts[name] - other.layouts[name]
            problems.append(f"{name}: fields or types differ; unexpected {_sample(extra)}; missing {_sample(missing)}")
        if reference.contents[name] != other.contents[name]:
            extra = other.contents[name] - reference.contents[name]
            missing = reference.contents[name] - other.contents[name]
            problems.append(
                f"{name}: {sum(extra.values())} documents differ; unexpected {_sample(extra)}; missing {_sample(missing)}"
            )
    if reference.bank_credits != other.bank_credits:
        users = set(reference.bank_credits) | set(other.bank_credits)
        wrong = sorted(u for u in users if reference.bank_credits.get(u) != other.bank_credits.get(u))
        shown = ", ".join(f"{u!r}: {other.bank_credits.get(u)} not {reference.bank_credits.get(u)}" for u in wrong[:5])
        problems.append(f"Bank: credits differ for {len(wrong)} users ({shown})")
    return problems


def compare_counts(reference, other):
    """The floor writes copies of the reference's documents: counts must agree."""
    return [
        f"{name}: {other.counts[name]} documents, expected {reference.counts[name]}"
        for name in COLLECTIONS
        if reference.counts[name] != other.counts[name]
    ]


def write_insert_plan(database, path):
    """Writes every document of database's new collections, `_id` removed, as
    {"c": collection, "d": document}, in the order they were inserted (their
    ObjectIds come from one process, so they sort in creation order). Returns
    the number of documents written."""
    everything = []
    for name in COLLECTIONS:
        for doc in database[name].find({}):
            everything.append((doc["_id"], name, doc))
    everything.sort(key=lambda item: item[0])
    with open(path, "wb") as f:
        for _, name, doc in everything:
            del doc["_id"]
            f.write(bson.encode({"c": name, "d": doc}))
    return len(everything)
