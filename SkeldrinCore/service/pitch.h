#pragma once

// Fixed content of the onboarding: the product's pitch, and the sample workflow that the last
// step offers for a first test job on this computer's runners.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <expected>

namespace skeldrin::app {

namespace Pitch {
inline const QString title = QStringLiteral("Run GitHub Actions on your own computer.");
inline const QString subline = QStringLiteral(
    "Connect GitHub and Skeldrin handles the runners: a fresh one for every job, recycled "
    "automatically, sized to your computer.");
}  // namespace Pitch

namespace SampleWorkflow {

inline const QString resourceName = QStringLiteral("skeldrin-test");
inline const QString path = QStringLiteral(".github/workflows/skeldrin-test.yml");
// The line the workflow resource carries: the one for runners with the daemon's default label.
inline const QString runsOn = QStringLiteral("runs-on: [self-hosted, skeldrin]");

// The line for the runners of a pool with these labels (the daemon's configured ones; none: its
// default label).
QString runsOnLine(const QStringList& labels);
// The workflow text with its runs-on line for those runners.
QString withRunsOn(const QString& yaml, const QStringList& labels);

// The resource inside a bundle: <bundle>/Contents/Resources/skeldrin-test.yml.
QString resourcePath(const QString& bundlePath);
// The workflow text, or why it could not be read.
[[nodiscard]] std::expected<QString, QString> read(const QString& bundlePath);
// The workflow text; a bundle without it is a broken build, and the app stops with the reason.
QString load(const QString& bundlePath);

// "https://github.com", or SKELDRIN_GITHUB_WEB when set.
QString defaultWebBase();
// GitHub's new-file page for repo (owner/name) on branch with the workflow's path and text
// filled in, fully encoded.
QString newFileURLText(const QString& repo, const QString& branch, const QString& yaml,
                       const QString& webBase = defaultWebBase());
QUrl newFileURL(const QString& repo, const QString& branch, const QString& yaml,
                const QString& webBase = defaultWebBase());

}  // namespace SampleWorkflow

}  // namespace skeldrin::app
