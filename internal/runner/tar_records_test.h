#pragma once

// Tar records written by hand, for entries the extractor reads past rather than places: kinds no
// tar writer makes with a body (a GNU dumpdir, a hard link or a folder with data, a sparse file
// whose map covers less than its body), each with a body of zeros.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace skeldrin::runner::testutil {

// Writes a header block's checksum.
inline void SealTarHeader(std::string& h) {
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h)
    sum += c;
  fmt::format("{:06o}", sum).copy(h.data() + 148, 6);
  h[154] = '\0';
}

// One 512-byte tar header block. magic: "ustar\0" "00" (POSIX) or "ustar  \0" (GNU).
inline std::string TarHeader(char type, std::string_view name, uint64_t size,
                             std::string_view magic = std::string_view("ustar\0"
                                                                       "00",
                                                                       8),
                             std::string_view link = "") {
  std::string h(512, '\0');
  auto put = [&](size_t at, std::string_view s, size_t width) {
    s.substr(0, width).copy(h.data() + at, std::min(s.size(), width));
  };
  auto octal = [&](size_t at, size_t width, uint64_t v) {
    put(at, fmt::format("{:0{}o}", v, width - 1), width - 1);
  };
  put(0, name, 100);
  octal(100, 8, 0755);
  octal(108, 8, 0);
  octal(116, 8, 0);
  if (size < (uint64_t{1} << 33)) {
    octal(124, 12, size);
  } else {
    // Past eleven octal digits: base 256, big-endian, behind a set top bit.
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i)
      h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  octal(136, 12, 1700000000);
  h[156] = type;
  put(157, link, 100);
  put(257, magic, 8);
  SealTarHeader(h);
  return h;
}

// A header declaring size bytes, then as much of its body of zeros as fits in at most have
// bytes, padded to whole blocks when it is all there.
inline std::string TarRecord(const std::string& header, uint64_t size, uint64_t have = UINT64_MAX) {
  const uint64_t padded = (size + 511) / 512 * 512;
  return header + std::string(static_cast<size_t>(std::min(padded, have)), '\0');
}

// One record of a pax extended header: "<length> key=value\n", the length counting itself.
inline std::string PaxRecord(std::string_view keyValue) {
  size_t n = keyValue.size() + 3;
  while (true) {
    std::string r = fmt::format("{} {}\n", n, keyValue);
    if (r.size() == n) return r;
    n = r.size();
  }
}

// A sparse file in the pax form whose map leads its body: `regions` regions of one byte each,
// a byte apart.
inline std::string PaxSparseFile(std::string_view name, uint64_t regions) {
  const std::string pax = PaxRecord("GNU.sparse.major=1") + PaxRecord("GNU.sparse.minor=0") +
                          PaxRecord(fmt::format("GNU.sparse.name={}", name)) +
                          PaxRecord(fmt::format("GNU.sparse.realsize={}", 2 * regions));
  std::string body = fmt::format("{}\n", regions);
  for (uint64_t i = 0; i < regions; ++i)
    body += fmt::format("{}\n1\n", 2 * i);
  body.resize((body.size() + 511) / 512 * 512, '\0');
  body += std::string(static_cast<size_t>(regions), 'y');
  auto padded = [](std::string b) {
    b.resize((b.size() + 511) / 512 * 512, '\0');
    return b;
  };
  return TarHeader('x', fmt::format("PaxHeaders/{}", name), pax.size()) + padded(pax) +
         TarHeader('0', fmt::format("GNUSparseFile.0/{}", name), body.size()) + padded(body);
}

}  // namespace skeldrin::runner::testutil
