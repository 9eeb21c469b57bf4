#include "SkeldrinCore/github/setuptoken.h"

#include <QStringList>
#include <algorithm>

namespace skeldrin::app {
namespace {

bool isASCIILetterOrDigit(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// A user or organisation login: letters, digits and single hyphens between them.
bool isValidOwner(const QString& s) {
  if (s.isEmpty() || s.startsWith(u'-') || s.endsWith(u'-') || s.contains(QLatin1String("--")))
    return false;
  return std::all_of(s.begin(), s.end(),
                     [](QChar c) { return isASCIILetterOrDigit(c) || c == u'-'; });
}

// A repository name: letters, digits, ".", "-" and "_"; "." and ".." would move an API path.
bool isValidRepoName(const QString& s) {
  if (s.isEmpty() || s == u"." || s == u"..") return false;
  return std::all_of(s.begin(), s.end(), [](QChar c) {
    return isASCIILetterOrDigit(c) || c == u'.' || c == u'-' || c == u'_';
  });
}

}  // namespace

bool isValidGitHubTarget(const QString& target) {
  const QString t = target.trimmed();
  if (t.startsWith(QLatin1String("org:"))) return isValidOwner(t.mid(4));
  const QStringList pieces = t.split(QLatin1Char('/'));
  return pieces.size() == 2 && isValidOwner(pieces[0]) && isValidRepoName(pieces[1]);
}

bool isOneWordToken(const QString& token) {
  return std::none_of(token.begin(), token.end(),
                      [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; });
}

}  // namespace skeldrin::app
