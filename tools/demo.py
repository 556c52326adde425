"""The demo: a local server, a sample old database, one run, a report."""

import collections
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import local_server  # noqa: E402
import sample_data  # noqa: E402

BINARY = os.path.join(local_server.ROOT, "build", "credit-migrate")


def main():
    with local_server.FerretDB() as server:
        client = server.client
        old = client["shop_old"]
        print(f"FerretDB listening on {server.url} (a throwaway copy in {server.dir})")
        keys, orders = sample_data.seed(old, key_count=300, order_count=400, user_count=40)
        print(f"Seeded shop_old: {len(keys)} keys, {len(orders)} orders over 40 users,"
              " including a few documents that cannot be decoded.\n")

        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "MONGO_URL": server.url,
            "DATABASE_OLD": "shop_old",
            "DATABASE_NEW": "shop_new",
        }
        print("$ credit-migrate   (log on standard error)")
        run = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=600)
        lines = run.stderr.splitlines()
        refunds = [line for line in lines if " Refunding " in line]
        for line in lines:
            if " Refunding " not in line:
                print("  " + line)
        if refunds:
            print(f"  ... {len(refunds)} 'Refunding' lines, for example:")
            for line in refunds[:3]:
                print("  " + line)
        print(f"exit status {run.returncode}"
              + ("  (1: the run finished, but some documents failed; see the log)" if run.returncode == 1 else ""))

        new = client["shop_new"]
        print("\nWhat the new database holds:")
        for name in ("Keys", "Order", "Customer", "Bank"):
            print(f"  {name:<9}{new[name].count_documents({}):>6} documents")
        states = collections.Counter(doc["state"] for doc in new["Order"].find({}, {"state": 1}))
        print("\nOrders per state:")
        for state, count in sorted(states.items()):
            print(f"  {state:<9}{count:>6}")
        print("\nLargest bank balances (credits refunded for undelivered claims):")
        for doc in new["Bank"].find().sort("credits", -1).limit(5):
            print(f"  {doc['discordId']:<20}{doc['credits']:>6}")
        sample = new["Order"].find_one({"claimsReceived": {"$ne": ""}})
        if sample:
            sample.pop("_id")
            print("\nOne migrated order:", sample)
        return 0


if __name__ == "__main__":
    sys.exit(main())
