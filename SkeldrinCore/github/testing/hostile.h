#pragma once

// Texts that must never pass for a target or a token, shared by the tests of every place one
// enters the app.

#include <QString>
#include <QStringList>

namespace skeldrin::app::testing {

// Each would move or cut an API path, pass for a flag, or pass for another owner.
inline const QStringList kHostileTargets = {
    QStringLiteral("../.."),
    QStringLiteral("acme/.."),
    QStringLiteral("acme/."),
    QStringLiteral("--token=x/y"),
    QStringLiteral("acme/web?x=1#f"),
    QStringLiteral("acme\n--force/web"),
    QStringLiteral("org:--force"),
    QStringLiteral("org:evil/x"),
    QStringLiteral("org:a--b"),
    QStringLiteral("org:acme-"),
    QStringLiteral("org:a b"),
    QStringLiteral("a b/c.d"),
    QStringLiteral("ORG:acme/x"),
    QStringLiteral("acme/we\\b"),
    QString::fromUtf8("\xd0\xb0"
                      "cme/web"),  // a Cyrillic "а"
    QString::fromUtf8("acme/w\xd0\xb5"
                      "b"),  // a Cyrillic "е"
    QString::fromUtf8("org:\xd0\xb0"
                      "cme"),
};

// Pasted tokens with a second line, white space or a control character inside.
inline const QStringList kHostileTokens = {
    QStringLiteral("ghp_pasted\r\nX-Injected: yes"),
    QStringLiteral("ghp_pasted\nghp_other"),
    QStringLiteral("ghp_pasted\rX"),
    QStringLiteral("ghp_ pasted"),
    QStringLiteral("ghp_\tpasted"),
    QStringLiteral("ghp_pasted\x01"),
    QString::fromUtf8("ghp_\xc2\xa0pasted"),      // a non-breaking space
    QString::fromUtf8("ghp_\xe2\x80\xa8pasted"),  // a line separator
};

}  // namespace skeldrin::app::testing
