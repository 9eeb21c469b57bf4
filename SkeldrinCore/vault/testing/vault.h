#pragma once

// Driving the vault from a test: its calls awaited on the test's event loop, failures reported
// with their descriptions.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app::testing {

inline VaultContents contentsOf(SecretVault& v) {
  auto c = QCoro::waitFor(v.contents());
  EXPECT_TRUE(c) << c.error().description().toStdString();
  return c.value_or(VaultContents{});
}

inline void updateOk(SecretVault& v, SecretVault::Body body) {
  auto st = QCoro::waitFor(v.update(std::move(body)));
  EXPECT_TRUE(st) << st.error().description().toStdString();
}

inline QByteArray fileBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "(missing)";
  return f.readAll();
}

inline void writeFileBytes(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

}  // namespace skeldrin::app::testing
