/*
 * Gives GoogleTest readable text for GitHub errors, statuses and records in place of raw bytes.
 * GoogleTest finds a PrintTo by argument-dependent lookup, so these overloads must stay in the
 * namespace of the types they print.
 */
#pragma once

// How GoogleTest prints the GitHub records in failures.

#include <ostream>

#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/cli.h"
#include "SkeldrinCore/github/deviceflow.h"
#include "SkeldrinCore/github/httpcache.h"
#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/github/tokenstore.h"

namespace skeldrin::app {

inline void PrintTo(const GitHubAPIError& e, std::ostream* os) {
  *os << '{' << e.description().toStdString() << '}';
}

inline void PrintTo(const GitHubDeviceFlowError& e, std::ostream* os) {
  *os << '{' << e.description().toStdString() << '}';
}

inline void PrintTo(const GitHubTokenStoreError& e, std::ostream* os) {
  *os << '{' << e.message.toStdString() << '}';
}

inline void PrintTo(const GitHubCLITokenError& e, std::ostream* os) {
  *os << '{' << e.message.toStdString() << '}';
}

inline void PrintTo(const GitHubCLIStatus& s, std::ostream* os) {
  // The two alternatives printed with data of their own are taken first; the rest print a bare
  // name.
  if (auto* in = std::get_if<GitHubCLIStatus::SignedIn>(&s.value)) {
    *os << "signedIn(" << (in->account ? in->account->toStdString() : "none") << ")";
  } else if (auto* f = std::get_if<GitHubCLIStatus::Failed>(&s.value)) {
    *os << "failed(" << f->message.toStdString() << ")";
  } else {
    // Indexed by the variant's index, so the order must match that of its alternatives. The first
    // two entries are handled above and stay to keep the later positions right.
    static const char* const names[] = {"signedIn", "failed", "checking", "signedOut",
                                        "notInstalled"};
    *os << names[s.value.index()];
  }
}

// A present name is quoted, so an empty one prints as "" and cannot be mistaken for an absent one,
// which prints as none.
inline void PrintTo(const GitHubUser& u, std::ostream* os) {
  *os << "{login " << u.login.toStdString() << ", name "
      << (u.name ? '"' + u.name->toStdString() + '"' : std::string("none")) << ", avatar "
      << (u.avatarURL ? u.avatarURL->toString().toStdString() : std::string("none")) << '}';
}

// A private repository with id 7 that the user may administer prints as {7 acme/web private
// admin}.
inline void PrintTo(const GitHubRepo& r, std::ostream* os) {
  *os << '{' << r.id << ' ' << r.fullName.toStdString() << (r.isPrivate ? " private" : " public")
      << (r.canAdminister() ? " admin" : "") << '}';
}

inline void PrintTo(const GitHubRateLimit& l, std::ostream* os) {
  *os << "{remaining " << l.remaining << ", reset "
      << l.reset.toString(Qt::ISODateWithMs).toStdString() << '}';
}

inline void PrintTo(const GitHubTarget& t, std::ostream* os) {
  *os << '{' << t.target().toStdString() << '}';
}

}  // namespace skeldrin::app
