#include "SkeldrinCore/history/fixture.h"

#include <QRegularExpression>

namespace skeldrin::app {

bool FixtureSignature::matches(const QString& message, const QString& slot) {
  // Most messages lack the phrase; only those pay for the expression.
  if (!message.contains(phrase, Qt::CaseSensitive)) return false;
  // The phrase holds letters and spaces only, so it stands in the pattern as it is.
  static const QRegularExpression shape(QRegularExpression::anchoredPattern(
      QStringLiteral("^runner (?<slot>[a-z0-9.-]+-skeldrin-sandbox-[0-9]+)-a1b2c3 [a-z_]+: ") +
      phrase.toString() + QStringLiteral(" #[0-9]+$")));
  const QRegularExpressionMatch m = shape.match(message);
  return m.hasMatch() && m.captured(u"slot") == slot;
}

}  // namespace skeldrin::app
