#include "SkeldrinCore/process/context.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

#include "internal/base/host.h"
#include "internal/vault/location.h"

#ifndef SKELDRIN_RELEASE_BUILD
#define SKELDRIN_RELEASE_BUILD 0
#endif

namespace skeldrin::app {
namespace {

QString executablePath() {
  if (auto exe = base::host::Executable()) return QString::fromStdString(*exe);
  return QCoreApplication::applicationFilePath();
}

QStringList processArguments(const QString& program) {
  if (QCoreApplication::instance() != nullptr) return QCoreApplication::arguments();
  // Before the application object exists the kernel's copy is all there is.
  QFile cmdline(QStringLiteral("/proc/self/cmdline"));
  QStringList args;
  if (cmdline.open(QIODevice::ReadOnly)) {
    for (const QByteArray& a : cmdline.readAll().split('\0')) {
      if (!a.isEmpty()) args << QString::fromLocal8Bit(a);
    }
  }
  if (args.isEmpty()) args << program;
  return args;
}

}  // namespace

BuildFlavor currentBuildFlavor() {
  return SKELDRIN_RELEASE_BUILD != 0 ? BuildFlavor::release : BuildFlavor::developer;
}

StoreContext StoreContext::current() {
  StoreContext c;
  QString program = executablePath();
  // A program replaced on disk (an update swapped the bundle) still names its old path.
  if (program.endsWith(QLatin1String(" (deleted)"))) program.chop(10);

  vault::Bundle bundle = vault::EnclosingBundle(program.toStdString());
  if (!bundle.ID.empty()) c.bundleID = QString::fromStdString(bundle.ID);

  c.arguments = processArguments(program);
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& key : env.keys())
    c.environment.insert(key, env.value(key));
  // A relative XDG_DATA_HOME is not a folder the XDG rules allow, and the daemon ignores it:
  // both must find the same vault file.
  const QString dataHome = env.value(QStringLiteral("XDG_DATA_HOME"));
  c.appSupport =
      dataHome.startsWith(u'/') ? dataHome : QDir::homePath() + QStringLiteral("/.local/share");
  c.processName = QFileInfo(program).fileName();
  c.flavor = currentBuildFlavor();
  return c;
}

bool StoreContext::isIsolationFlag(const QString& argument) {
  if (argument == tourArgument) return true;
  return argument.startsWith(QLatin1String("-Skeldrin")) &&
         argument.contains(QLatin1String("Preview"));
}

std::optional<QString> StoreContext::isolationReason() const {
  for (const QString& arg : arguments) {
    if (isIsolationFlag(arg)) return QStringLiteral("launched with ") + arg;
  }
  if (environment.value(isolationEnvironmentKey) == QLatin1String("1")) {
    return isolationEnvironmentKey + QStringLiteral("=1");
  }
  // Our own test programs are all named *_test; the other names are those of other test hosts.
  if (processName == QLatin1String("xctest") ||
      processName.endsWith(QLatin1String("PackageTests")) ||
      processName.endsWith(QLatin1String("_test"))) {
    return QStringLiteral("running unit tests");
  }
  for (const char* key :
       {"XCTestConfigurationFilePath", "XCTestBundlePath", "XCTestSessionIdentifier"}) {
    if (environment.contains(QLatin1String(key))) return QStringLiteral("running unit tests");
  }
  return std::nullopt;
}

}  // namespace skeldrin::app
