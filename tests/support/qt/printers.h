#pragma once

// How GoogleTest prints Qt values in failures. Every app test program includes this first (the
// build adds it to each file), so all files of a program agree on the printer.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QByteArray& b, std::ostream* os) {
  *os << "bytes \"" << b.toStdString() << '"';
}

inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[';
  for (qsizetype i = 0; i < l.size(); ++i)
    *os << (i ? ", " : "") << '"' << l[i].toStdString() << '"';
  *os << ']';
}

inline void PrintTo(const QDateTime& d, std::ostream* os) {
  *os << (d.isValid() ? d.toString(Qt::ISODateWithMs).toStdString() : std::string("invalid date"));
}
