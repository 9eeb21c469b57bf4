#pragma once

// How GoogleTest prints the GitHub records in failures.

#include <ostream>

#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/httpcache.h"
#include "SkeldrinCore/github/records.h"

namespace skeldrin::app {

inline void PrintTo(const GitHubAPIError& e, std::ostream* os) {
  *os << '{' << e.description().toStdString() << '}';
}

inline void PrintTo(const GitHubUser& u, std::ostream* os) {
  *os << "{login " << u.login.toStdString() << ", name "
      << (u.name ? '"' + u.name->toStdString() + '"' : std::string("none")) << ", avatar "
      << (u.avatarURL ? u.avatarURL->toString().toStdString() : std::string("none")) << '}';
}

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
