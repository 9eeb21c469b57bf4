#pragma once

// Letter-case changes of the app's titles.

#include <QString>
#include <QStringView>

namespace skeldrin::app {

// The first character upper case, the rest unchanged.
QString withCapitalFirst(QStringView text);
// Each word's first character upper case and the rest lower case; words are separated by
// white space, which is kept as it is.
QString capitalizedWords(QStringView text);

}  // namespace skeldrin::app
