#pragma once
// A one-file stage for tests: copies its input to its output, then behaves
// as told (succeed, fail, throw, or report that the machine refused the
// output), so that every fate the frame gives its two files can be shown.
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>

#include "logs/file_transformation.h"
#include "xpf/xpf_file.h"

namespace qvtest {

enum class Behaviour {
  kSucceed,
  kReturnFalse,
  kThrow,
  kThrowOutputError,   // OutputWriteError(ENOSPC)
  kReportFault,        // ReportOutputFault(EDQUOT), then false
  kThrowSystemEio,     // std::system_error(EIO)
  kThrowSystemEinval,  // std::system_error(EINVAL): not the machine's fault
  kThrowBadAlloc,      // std::bad_alloc: memory is the machine's
};

class TestStage : public Quarvelon::Logs::FileTransformation {
 public:
  TestStage(Behaviour behaviour, const char16_t* errorExtension)
      : FileTransformation(0, errorExtension), behaviour_(behaviour) {}

  bool Transform(Quarvelon::Xpf::EpsXpfFile& input, Quarvelon::Xpf::EpsXpfFile& output) override {
    char buffer[512];
    for (;;) {
      std::size_t got = 0;
      if (input.Read(buffer, sizeof buffer, got) != 0) return false;
      if (got == 0) break;
      std::size_t put = 0;
      if (output.Write(buffer, got, put) != 0) return false;
    }
    output.Flush();
    switch (behaviour_) {
      case Behaviour::kSucceed:
        return true;
      case Behaviour::kReturnFalse:
        return false;
      case Behaviour::kThrow:
        throw std::runtime_error("bad input");
      case Behaviour::kThrowOutputError:
        throw Quarvelon::Logs::OutputWriteError(ENOSPC, "no space");
      case Behaviour::kReportFault:
        ReportOutputFault(EDQUOT);
        return false;
      case Behaviour::kThrowSystemEio:
        throw std::system_error(EIO, std::generic_category(), "i/o");
      case Behaviour::kThrowSystemEinval:
        throw std::system_error(EINVAL, std::generic_category(), "invalid");
      case Behaviour::kThrowBadAlloc:
        throw std::bad_alloc();
    }
    return false;
  }

  std::uint64_t MaxInputSize() const override { return maxInputSize; }
  std::uint64_t maxInputSize = UINT64_MAX;

 private:
  Behaviour behaviour_;
};

}  // namespace qvtest
