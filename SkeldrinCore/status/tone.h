#pragma once

// What a state's colour says. The core gives each state of the fleet and the service its tone;
// the views draw each tone in a colour of their theme.

#include <QString>
#include <array>

#include "SkeldrinCore/status/raw_value.h"

namespace skeldrin::app {

enum class Tone { idle, busy, warning, error, transition, faint };

inline constexpr std::array<EnumName<Tone>, 6> tones{{
    {Tone::idle, u"idle"},
    {Tone::busy, u"busy"},
    {Tone::warning, u"warning"},
    {Tone::error, u"error"},
    {Tone::transition, u"transition"},
    {Tone::faint, u"faint"},
}};
inline constexpr std::array allTones = valuesOf(tones);

QString rawValue(Tone tone);

}  // namespace skeldrin::app
