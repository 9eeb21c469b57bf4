/*
 * Condenses the fleet model's status, last error, staleness and base URL into one PhoneDashboard
 * value and serves the page's texts from it. A snapshot or staleness signal runs follow(), which
 * works the value out again and, when it differs, replaces it, resets the copy state and then
 * announces the change. Each text getter reads one side of the outcome and gives an empty string
 * when that side is absent.
 */
#include "Skeldrin/pages/phoneqr.h"

#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {
namespace {

PhoneDashboard outcomeOf(const FleetModel* fleet) {
  // With no fleet there is nothing to read, so the outcome is resolved as stale, with no status,
  // no error and an empty URL.
  if (fleet == nullptr) return PhoneDashboard::resolve(std::nullopt, std::nullopt, true, QUrl());
  return PhoneDashboard::resolve(fleet->status(), fleet->lastError(), fleet->isStale(),
                                 fleet->baseURL());
}

}  // namespace

PhoneQRModel::PhoneQRModel(QObject* parent)
    : QObject(parent),
      copy_([](const QString& text) { return Kit::copyText(text); }),
      fleet_(this, [this] { follow(); },
             {Followed<FleetModel>::signal(&FleetModel::snapshotChanged),
              // A poll's start may find the last answer too old.
              Followed<FleetModel>::signal(&FleetModel::isStaleChanged)}),
      outcome_(outcomeOf(nullptr)) {}

FleetModel* PhoneQRModel::fleet() const {
  return fleet_.get();
}

void PhoneQRModel::setFleet(FleetModel* fleet) {
  if (fleet_.set(fleet)) Q_EMIT fleetChanged();
}

void PhoneQRModel::follow() {
  PhoneDashboard next = outcomeOf(fleet_.get());
  // An equal outcome returns before the copy state is touched, so a poll with the same answer
  // leaves "Copied" standing.
  if (next == outcome_) return;
  outcome_ = std::move(next);
  // What was copied belonged to the outcome before.
  setCopyState(false, false);
  Q_EMIT outcomeChanged();
}

QString PhoneQRModel::address() const {
  const auto* ready = outcome_.ready();
  return ready != nullptr ? ready->url.toString(QUrl::FullyEncoded) : QString();
}

QString PhoneQRModel::localAddress() const {
  const auto* ready = outcome_.ready();
  return ready != nullptr && ready->here ? ready->here->toString(QUrl::FullyEncoded) : QString();
}

QString PhoneQRModel::note() const {
  const auto* ready = outcome_.ready();
  return ready != nullptr ? ready->note.value_or(QString()) : QString();
}

QString PhoneQRModel::title() const {
  const auto* unavailable = outcome_.unavailable();
  return unavailable != nullptr ? unavailable->title : QString();
}

QString PhoneQRModel::message() const {
  const auto* unavailable = outcome_.unavailable();
  return unavailable != nullptr ? unavailable->message : QString();
}

QString PhoneQRModel::copyTitle() const {
  return copied_ ? tr("Copied") : tr("Copy");
}

void PhoneQRModel::copy() {
  if (!ready()) return;
  // An empty copier counts as a failed copy; calling it would throw std::bad_function_call.
  const bool done = copy_ && copy_(address());
  setCopyState(done, !done);
}

void PhoneQRModel::setCopyState(bool copied, bool failed) {
  if (copied == copied_ && failed == copyFailed_) return;
  // Both flags share one signal, so both are set before it goes out and a handler reads a matching
  // pair.
  copied_ = copied;
  copyFailed_ = failed;
  Q_EMIT copyChanged();
}

}  // namespace skeldrin::app
