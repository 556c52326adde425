// A run whose deployment is lost stops where it finds so, rather than
// failing every remaining document at once: once an operation has ended
// and the deployment counts as lost (connection/lost_deployment.h), one line
// says so and where the run stopped, nothing more is sent, no later phase
// starts, and the run ends through the stop set here (exit status 3, the
// closing summary and report). Only a run's migrations stop so; a dry run,
// which writes nothing, reads on.
#ifndef CREDIT_MIGRATE_MIGRATE_LOST_DEPLOYMENT_STOP_H_
#define CREDIT_MIGRATE_MIGRATE_LOST_DEPLOYMENT_STOP_H_

#include <functional>
#include <string>

#include "base/run_tally.h"
#include "connection/lost_deployment.h"
#include "store/database.h"

// Called once the line is logged; it ends the process. Set once, before
// the migrations start.
using LostDeploymentEnd = std::function<void()>;
void StopRunWhenDeploymentLost(LostDeploymentEnd end);

// A check point, reached once an operation on `collection` (of access
// `access`) has ended and its outcomes are settled: if the deployment is
// lost and a stop is set, logs LostDeploymentLine and ends the run.
void EndIfDeploymentLost(const Collection& collection, Access access,
                         const RunTally& tally);

// Whether EndIfDeploymentLost would end the run there, for a caller with
// lines to write before the one that says so.
bool DeploymentLostStopsRun(const Collection& collection, Access access);

// E.g. "Deployment lost (no server for two operations in a row): stopped
// while migrating keys, 2500 documents written (Keys 2500)"; documents of
// unknown outcome are counted apart, where there are any: "..., 2500
// documents written, 100 of unknown outcome (Keys 2500 and 100 of unknown
// outcome)".
std::string LostDeploymentLine(const RunTally& tally);

#endif  // CREDIT_MIGRATE_MIGRATE_LOST_DEPLOYMENT_STOP_H_
