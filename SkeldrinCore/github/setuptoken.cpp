#include "SkeldrinCore/github/setuptoken.h"

#include <QStringList>
#include <string_view>

#include "internal/fleet/fleet.h"
#include "internal/fleet/token_advice.h"
#include "internal/secrets/secrets.h"

namespace skeldrin::app {

// Both rules are the daemon's own, so that the app never offers what setup would refuse.

bool isValidGitHubTarget(const QString& target) {
  return fleet::ParseTarget(target.toStdString()).has_value();
}

QString tokenPermissionsText() {
  const auto text = [](std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
  };
  QStringList repo;
  for (std::string_view permission : fleet::RepoPermissions)
    repo << text(permission);
  return QStringLiteral("%1 (for an organization: %2)")
      .arg(repo.join(QStringLiteral(" and ")), text(fleet::OrgPermission));
}

bool isOneWordToken(const QString& token) {
  return secrets::CheckOneWord(token.toStdString()).has_value();
}

}  // namespace skeldrin::app
