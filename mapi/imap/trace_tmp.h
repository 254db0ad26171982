#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
namespace vnex::mapi::imap {
inline double TraceNow() {
  static auto t0 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
inline bool TraceOn() { static bool on = std::getenv("VNEX_IMAP_TRACE"); return on; }
struct TraceAcc { const char* name; double total = 0; long n = 0; ~TraceAcc() { if (TraceOn()) std::fprintf(stderr, "TRACE %s total %.1f ms n %ld\n", name, total, n); } };
struct TraceScope { TraceAcc& a; double t = TraceNow(); ~TraceScope() { a.total += TraceNow() - t; ++a.n; } };
}
