// The key and order migration as an operator would write it with the official
// Node.js driver.
//
// A benchmark peer of credit-migrate: same reads (one find of each old
// collection, held in memory), same single-document inserts, awaited one at a
// time in the same order, same documents. Configured by MONGO_URL,
// DATABASE_OLD and DATABASE_NEW. Run from anywhere: the driver is resolved
// from ../node/node_modules.
'use strict';

const path = require('path');
const { createRequire } = require('module');
const nodeRequire = createRequire(path.join(__dirname, '..', 'node', 'package.json'));
const { MongoClient, ObjectId, Long } = nodeRequire('mongodb');

const INT32_MIN = -(2n ** 31n);
const INT32_MAX = 2n ** 31n - 1n;

// Integers are carried as BigInt (int64 reads come back as BigInt) and
// written as int32 when they fit, else as int64.
function toBson(value) {
  return value >= INT32_MIN && value <= INT32_MAX ? Number(value)
                                                  : Long.fromBigInt(value);
}

function wrapInt64(value) {
  return BigInt.asIntN(64, value);
}

function asText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (value instanceof ObjectId) return value.toHexString();
  throw new TypeError(`cannot use ${typeof value} as text`);
}

function asInt(value) {
  if (value === null || value === undefined) return 0n;
  if (typeof value === 'bigint') return value;
  if (typeof value === 'boolean') return value ? 1n : 0n;
  if (typeof value === 'number' && Number.isInteger(value) &&
      value >= -(2 ** 63) && value < 2 ** 63) {
    return BigInt(value);
  }
  throw new TypeError(`cannot use ${value} as an integer`);
}

function asBool(value) {
  if (value === null || value === undefined) return false;
  if (typeof value === 'boolean') return value;
  if (typeof value === 'number') return value !== 0;
  if (typeof value === 'bigint') return value !== 0n;
  throw new TypeError(`cannot use ${typeof value} as a boolean`);
}

function asDate(value) {
  if (value === null || value === undefined || value instanceof Date) return value;
  if (typeof value === 'string') {
    const date = new Date(value);
    if (Number.isNaN(date.getTime())) throw new RangeError(`bad date ${value}`);
    return date;
  }
  throw new TypeError(`cannot use ${typeof value} as a date`);
}

function asDoc(value) {
  if (value === null || value === undefined) return {};
  if (typeof value === 'object' && !Array.isArray(value) &&
      !(value instanceof ObjectId) && !(value instanceof Date)) {
    return value;
  }
  throw new TypeError('not a document');
}

function readKey(doc) {
  asBool(doc.bought);
  return { key: asText(doc.key), claims: asInt(doc.claims) };
}

function readOrder(doc) {
  asText(doc.key);
  asDate(doc.date);
  asBool(doc.bought);
  const filled = asDoc(doc.filled);
  const info = filled.info ?? [];
  if (!Array.isArray(info)) throw new TypeError('filled.info is not a list');
  return {
    refunded: asBool(asDoc(doc.refunded).isRefunded),
    discordId: asText(asDoc(doc.user).discordId),
    claims: asInt(doc.claims),
    removed: asBool(doc.removed),
    filled: asBool(filled.isFilled),
    nitroTypes: info.map((entry) => asText(asDoc(entry).nitroType)),
  };
}

async function readAll(collection, convert) {
  const docs = await collection.find({}, { useBigInt64: true }).toArray();
  const records = [];
  for (const doc of docs) {
    try {
      records.push(convert(doc));
    } catch (error) {
      console.error(`skipping ${collection.collectionName} document ${doc._id}: ${error.message}`);
    }
  }
  return records;
}

async function insert(collection, fields, what) {
  const createdAt = new Date();
  const updatedAt = new Date();
  const document = { _id: new ObjectId(), ...fields, createdAt, updatedAt };
  try {
    await collection.insertOne(document);
  } catch (error) {
    console.error(`failed to insert ${what}: ${error.message}`);
  }
}

async function migrateKeys(oldDb, newDb) {
  const keys = await readAll(oldDb.collection('keys'), readKey);
  console.error(`migrating ${keys.length} keys`);
  const target = newDb.collection('Keys');
  for (const { key, claims } of keys) {
    if (Buffer.byteLength(key, 'utf8') < 2) continue;
    await insert(target, { key, creditsAmount: toBson(claims) }, 'key');
  }
}

async function migrateOrders(oldDb, newDb) {
  const orders = await readAll(oldDb.collection('orders'), readOrder);
  console.error(`migrating ${orders.length} orders`);
  const orderTarget = newDb.collection('Order');
  const customerTarget = newDb.collection('Customer');
  const bankTarget = newDb.collection('Bank');
  const customersSeen = new Set();
  const ledger = new Map();
  for (const order of orders) {
    const { discordId } = order;
    if (!customersSeen.has(discordId)) {
      await insert(customerTarget, { discordId }, 'customer');
      customersSeen.add(discordId);
    }
    let state;
    if (order.refunded) {
      state = 'Refunded';
    } else if (order.filled) {
      state = 'Finished';
    } else if (order.removed) {
      state = 'Removed';
    } else {
      state = 'Refunded';
      const credit = wrapInt64(order.claims - BigInt(order.nitroTypes.length));
      ledger.set(discordId, wrapInt64((ledger.get(discordId) ?? 0n) + credit));
    }
    await insert(orderTarget, {
      discordId,
      creditsRedeemed: toBson(order.claims),
      claimsRedeemed: toBson(order.claims),
      claimsReceived: order.nitroTypes.join(';'),
      state,
      guaranteeBoost: false,
    }, 'order');
  }
  for (const [discordId, credits] of ledger) {
    console.error(`refunding ${credits} credits for ${discordId}`);
    await insert(bankTarget, { discordId, credits: toBson(credits) }, 'bank');
  }
}

async function main() {
  const { MONGO_URL: url = '', DATABASE_OLD: oldName = '', DATABASE_NEW: newName = '' } = process.env;
  if (!url || !oldName || !newName) {
    console.error('MONGO_URL, DATABASE_OLD and DATABASE_NEW must be set');
    return 2;
  }
  const client = new MongoClient(url);
  try {
    await client.connect();
    await client.db('admin').command({ ping: 1 });
    await migrateKeys(client.db(oldName), client.db(newName));
    await migrateOrders(client.db(oldName), client.db(newName));
  } finally {
    await client.close();
  }
  return 0;
}

main().then((code) => { process.exitCode = code; }, (error) => {
  console.error(error);
  process.exitCode = 1;
});
