// Acknowledged insert commands sent as the official drivers send retryable
// writes, so that a failover or a dropped connection neither loses nor
// doubles a document.
//
// When the connection string leaves retryWrites on (the default) and the
// server chosen for the command reports logicalSessionTimeoutMinutes and is
// not a standalone (a replica-set primary, a mongos), the command carries
// the run's write session ("lsid") and a transaction number ("txnNumber"),
// new for every command. After a network failure or a retryable server error
// (wire/retryable_error.h) it goes out once more, with the same session and
// number, to a server chosen anew; the server applies each document at most
// once. A write error, or a second failure, is never retried.
//
// The outcome is that of the attempt the drivers report: the retry's, or the
// first attempt's when the retry says it wrote nothing ("NoWritesPerformed")
// or no server could be chosen for it. Every reply of either attempt goes
// through the reply guard and is judged by the program, in its own words.
//
// Where that attempt went out and its reply was lost (with or without a
// retry), or where a retry meets a duplicate key (a server that does not
// recognise the repeat finds the first attempt's documents), the outcomes
// are marked in doubt, for what is stored to settle
// (store/insert_settlement.h): a read, never another write.
//
// Against a standalone server, with retryWrites=false, or with a server that
// keeps no sessions, the command goes out once, exactly as before; a server
// found to take no retryable writes is looked at again only once the
// driver reports a change of the deployment, not for every insert.
//
// Both attempts belong to one send: an interruption is looked at only once
// the send has settled.
#ifndef CREDIT_MIGRATE_STORE_RETRYABLE_WRITE_H_
#define CREDIT_MIGRATE_STORE_RETRYABLE_WRITE_H_

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <vector>

#include "wire/command_reply.h"

class Client;

// Sends the ordered insert `command` (holding `count` documents) to
// `database` under the connection's write concern, which must be
// acknowledged, and judges the reply: one outcome per document.
std::vector<DocumentOutcome> SendAcknowledgedInsert(Client* client,
                                                    const std::string& database,
                                                    const bson_t& command,
                                                    size_t count);

#endif  // CREDIT_MIGRATE_STORE_RETRYABLE_WRITE_H_
