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

// Pasted tokens with a second line, white space, a control character or a character that shows
// as nothing inside.
inline const QStringList kHostileTokens = {
    QStringLiteral("ghp_pasted\r\nX-Injected: yes"),
    QStringLiteral("ghp_pasted\nghp_other"),
    QStringLiteral("ghp_pasted\rX"),
    QStringLiteral("ghp_ pasted"),
    QStringLiteral("ghp_\tpasted"),
    QStringLiteral("ghp_pasted\x01"),
    QString::fromUtf8("ghp_\xc2\xa0pasted"),      // a non-breaking space
    QString::fromUtf8("ghp_\xe2\x80\xa8pasted"),  // a line separator
    QString::fromUtf8("ghp_\xe2\x80\x8bpasted"),  // a zero-width space
    QString::fromUtf8("ghp_pasted\xef\xbb\xbf"),  // a byte order mark
    QString::fromUtf8("ghp_\xe2\x80\xaepasted"),  // a right-to-left override
    QString::fromUtf8("ghp_\xe2\x81\xa0pasted"),  // a word joiner
    QString::fromUtf8("ghp_\xe3\x85\xa4pasted"),  // the Hangul filler
    QString::fromUtf8("ghp_\xe1\x85\x9fpasted"),  // the Hangul choseong filler
};

}  // namespace skeldrin::app::testing
