#include "migrate/lost_deployment_stop.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "connection/client.h"

namespace {

LostDeploymentEnd& StopSet() {
  static LostDeploymentEnd* end = new LostDeploymentEnd;
  return *end;
}

}  // namespace

void StopRunWhenDeploymentLost(LostDeploymentEnd end) {
  StopSet() = std::move(end);
}

bool DeploymentLostStopsRun(const Collection& collection, Access access) {
  return StopSet() && collection.database->client->DeploymentLost(access);
}

void EndIfDeploymentLost(const Collection& collection, Access access,
                         const RunTally& tally) {
  const LostDeploymentEnd& end = StopSet();
  if (!end || !collection.database->client->DeploymentLost(access)) return;
  LogJoined(LostDeploymentLine(tally));
  end();
  // The stop ends the process; nothing may go on past a lost deployment.
  std::abort();
}

std::string LostDeploymentLine(const RunTally& tally) {
  size_t written = 0;
  size_t unknown = 0;
  std::string each;
  for (const WriteTally& write : tally.writes()) {
    if (write.written == 0 && write.unknown == 0) continue;
    written += write.written;
    unknown += write.unknown;
    each += each.empty() ? " (" : ", ";
    each += write.collection + " " + std::to_string(write.written);
    if (write.unknown > 0) {
      each += " and " + std::to_string(write.unknown) + " of unknown outcome";
    }
  }
  if (!each.empty()) each += ")";
  const std::string& phase = tally.phase();
  return "Deployment lost (no server for two operations in a row): stopped "
         "while " +
         (phase.empty() ? std::string("starting") : phase) + ", " +
         std::to_string(written) + " documents written" +
         (unknown > 0 ? ", " + std::to_string(unknown) + " of unknown outcome"
                      : std::string()) +
         each;
}
