#include "SkeldrinCore/status/text_case.h"

namespace skeldrin::app {

namespace {

// The length of the first character: two code units for a surrogate pair.
qsizetype firstCharLength(QStringView text) {
  return text.size() > 1 && text.front().isHighSurrogate() && text[1].isLowSurrogate() ? 2 : 1;
}

}  // namespace

QString withCapitalFirst(QStringView text) {
  if (text.isEmpty()) return {};
  const qsizetype n = firstCharLength(text);
  return text.first(n).toString().toUpper().append(text.sliced(n));
}

QString capitalizedWords(QStringView text) {
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    if (text[i].isSpace()) {
      out += text[i++];
      continue;
    }
    qsizetype end = i;
    while (end < text.size() && !text[end].isSpace())
      ++end;
    const QStringView word = text.sliced(i, end - i);
    const qsizetype n = firstCharLength(word);
    out += word.first(n).toString().toUpper() + word.sliced(n).toString().toLower();
    i = end;
  }
  return out;
}

}  // namespace skeldrin::app
