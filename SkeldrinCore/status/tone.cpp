/*
 * Gives a tone's text by looking it up in tones.
 */
#include "SkeldrinCore/status/tone.h"

namespace skeldrin::app {

QString rawValue(Tone tone) {
  return rawValueIn(tones, tone);
}

}  // namespace skeldrin::app
