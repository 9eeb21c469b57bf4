#include "Skeldrin/settings/settingskit.h"

#include <algorithm>
#include <array>

namespace skeldrin::app {
namespace {

constexpr std::array<SettingsKit::NoticeLook, 6> noticeLooks{{
    {SettingsKit::Error, u"xmark.octagon.fill", u"error"},
    {SettingsKit::Warning, u"exclamationmark.triangle.fill", u"warning"},
    {SettingsKit::Success, u"checkmark.circle.fill", u"idle"},
    {SettingsKit::Info, u"info.circle", u"muted"},
    {SettingsKit::Locked, u"lock", u"muted"},
    {SettingsKit::Waiting, u"hourglass", u"muted"},
}};

}  // namespace

const SettingsKit::NoticeLook& SettingsKit::noticeLook(NoticeKind kind) {
  const auto* found = std::ranges::find(noticeLooks, kind, &NoticeLook::kind);
  // Not a kind (a number from QML): the error's look, which never hides a problem.
  return found == noticeLooks.end() ? noticeLooks.front() : *found;
}

QString SettingsKit::noticeSymbol(int kind) {
  return noticeLook(static_cast<NoticeKind>(kind)).symbol.toString();
}

QString SettingsKit::noticeTone(int kind) {
  return noticeLook(static_cast<NoticeKind>(kind)).tone.toString();
}

}  // namespace skeldrin::app
