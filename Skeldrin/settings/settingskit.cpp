/*
 * Finds a notice kind's symbol and tone in one constant table, so both calls from QML read the
 * same entry.
 */
#include "Skeldrin/settings/settingskit.h"

#include <algorithm>
#include <array>

namespace skeldrin::app {
namespace {

// Error stays first because noticeLook falls back to the front entry; the other rows may stand in
// any order, as the search goes by kind.
constexpr std::array<SettingsKit::NoticeLook, 6> noticeLooks{{
    {SettingsKit::Error, u"xmark.octagon.fill", ThemeColor::Error},
    {SettingsKit::Warning, u"exclamationmark.triangle.fill", ThemeColor::Warning},
    {SettingsKit::Success, u"checkmark.circle.fill", ThemeColor::Idle},
    {SettingsKit::Info, u"info.circle", ThemeColor::Muted},
    {SettingsKit::Locked, u"lock", ThemeColor::Muted},
    {SettingsKit::Waiting, u"hourglass", ThemeColor::Muted},
}};

}  // namespace

const SettingsKit::NoticeLook& SettingsKit::noticeLook(NoticeKind kind) {
  const auto* found = std::ranges::find(noticeLooks, kind, &NoticeLook::kind);
  // Not a kind (a number from QML): the error's look, which never hides a problem.
  return found == noticeLooks.end() ? noticeLooks.front() : *found;
}

// Takes a plain int from QML: 6 is one past Waiting, matches no entry and gives Error's symbol.
QString SettingsKit::noticeSymbol(int kind) {
  return noticeLook(static_cast<NoticeKind>(kind)).symbol.toString();
}

ThemeColor SettingsKit::noticeTone(int kind) {
  return noticeLook(static_cast<NoticeKind>(kind)).tone;
}

}  // namespace skeldrin::app
