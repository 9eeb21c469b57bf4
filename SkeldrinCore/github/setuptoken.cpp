#include "SkeldrinCore/github/setuptoken.h"

#include <QStringList>

namespace skeldrin::app {

bool isValidGitHubTarget(const QString& target) {
  const QString t = target.trimmed();
  if (t.startsWith(QLatin1String("org:"))) {
    const QString rest = t.mid(4);
    return !rest.isEmpty() && !rest.contains(QLatin1Char('/'));
  }
  const QStringList pieces = t.split(QLatin1Char('/'));
  return pieces.size() == 2 && !pieces[0].isEmpty() && !pieces[1].isEmpty();
}

}  // namespace skeldrin::app
