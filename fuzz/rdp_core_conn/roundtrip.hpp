// The check every connection-PDU fuzz target makes: a value that decodes and re-encodes must
// decode again to the same value.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "common/base/bytes.hpp"

template <class T, class Decode>
void check_round_trip(const T& value, Decode decode, const char* what) {
  base::ByteWriter w;
  if (!value.encode(w).ok()) return;  // values the encoder refuses (over its limits) are fine
  auto again = decode(base::ByteView(w.buffer()));
  if (!again.ok() || !(*again == value)) {
    std::fprintf(stderr, "%s: re-encoded value does not decode to itself\n", what);
    std::abort();
  }
}
