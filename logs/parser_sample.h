#pragma once
// Synthetic raw logs for demos, benchmarks and tests. The same seed gives the
// same text on every platform (the engine's raw output is fixed by the C++
// standard; no library distribution is used).
//
// Each log declares 12 columns with labels; lines carry times with seven
// fractional digits, Windows paths, SIDs, and messages with every character
// that needs escaping (tilde, bar, CR, LF, number sign), non-ASCII text and
// surrogate pairs. Some ids start with "#", written escaped.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace Quarvelon::Logs {

class SampleLogGenerator {
 public:
  explicit SampleLogGenerator(uint64_t seed);

  // Byte-order mark, declaration line and its line break.
  std::u16string Head() const;

  // The next data line, escaped, with its line break.
  std::u16string NextLine();

  // Appends `text` as UTF-16LE bytes.
  static void AppendUtf16Le(std::u16string_view text, std::string& out);

 private:
  uint64_t Pick(uint64_t n) { return engine_() % n; }
  std::u16string Time(bool utc);

  std::mt19937_64 engine_;
  uint64_t sequence_ = 0;
  uint64_t clock_ = 0;  // 100 ns ticks since 2024-01-01T00:00:00Z
};

}  // namespace Quarvelon::Logs
