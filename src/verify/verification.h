// A verification (--verify): proof, from the databases themselves, that the
// new database holds exactly the documents a complete run writes from the
// old one. The old "keys" and "orders" are read as a run reads them (its
// decoding failures logged alike), and the migrations build their records
// through a writer that collects them as the expected documents; then
// "Keys", "Order", "Customer" and "Bank" are read whole, with the
// connection's read preference and read concern, and each is compared with
// what is expected of it (verify/document_comparison.h). It sends reads
// only: nothing is written or created on either database.
//
// The log gets the verification's lines (operator/verification_report.h),
// and each read that fails its own line.
#ifndef CREDIT_MIGRATE_VERIFY_VERIFICATION_H_
#define CREDIT_MIGRATE_VERIFY_VERIFICATION_H_

#include "base/run_tally.h"
#include "operator/verification_findings.h"
#include "verify/database_comparison.h"

// Verifies NewDatabase against OldDatabase into `findings`, and returns the
// exit status: 0 exact, 1 when anything differs, 3 when a read failed (the
// verdict is then incomplete).
int RunVerification(RunTally* tally, VerificationFindings* findings);

// AnyReadFailed, which tells whether its verdict is incomplete for a
// failed read, is verify/database_comparison.h's.

#endif  // CREDIT_MIGRATE_VERIFY_VERIFICATION_H_
