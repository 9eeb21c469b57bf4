#pragma once

// Recognises the events of the long-message fixtures (sandbox slots that wrap and truncate a
// long sentence in narrow windows), which must stay out of the user's archive.

#include <QString>
#include <QStringView>

namespace skeldrin::app {

struct FixtureSignature {
  FixtureSignature() = delete;

  static constexpr QStringView phrase =
      u"a deliberately long message to check wrapping and truncation in narrow windows";

  // Whether the whole message has the fixture shape and names exactly this slot. An empty slot
  // never matches.
  static bool matches(const QString& message, const QString& slot);
};

}  // namespace skeldrin::app
