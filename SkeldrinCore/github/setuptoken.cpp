#include "SkeldrinCore/github/setuptoken.h"

#include "internal/fleet/fleet.h"
#include "internal/secrets/secrets.h"

namespace skeldrin::app {

// Both rules are the daemon's own, so that the app never offers what setup would refuse.

bool isValidGitHubTarget(const QString& target) {
  return fleet::ParseTarget(target.toStdString()).has_value();
}

bool isOneWordToken(const QString& token) {
  return secrets::CheckOneWord(token.toStdString()).has_value();
}

}  // namespace skeldrin::app
