#pragma once
// The reading of a data pipe: up to kPipeReadBatch messages per system call, each rebuilt into a log item in
// the order it came. Every reader of a data pipe (the in-process monitor, the server's pipe instance) reads
// through one, so the ends of a stream mean the same everywhere:
//   - a message longer than a record block ends the stream as the read error ERROR_MORE_DATA;
//   - a zero-size message is the source's own end of the stream;
//   - a failed read ends it with the read's error;
//   - a message that cannot be rebuilt ends it with the rebuild's raised error.
// Whatever came before an end in the same read is rebuilt and returned first.
//
// Ownership: one reader's thread at a time (the rebuilder's rule, LogItemRebuild.h).
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/com/ComPtr.h"
#include "common/KelErrorContext.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/WinTypes.h"
#include "protocol/LogItemRebuild.h"

namespace kel::loupe {

inline constexpr std::size_t kPipeReadBatch = 32;
// What the clients are told when the source ended the stream itself (End::Stream).
inline constexpr std::u16string_view kSourceEndedReason = u"The source ended the stream";

class PipeItemReader {
 public:
  enum class End {
    None,          // the stream goes on (with Flow::NoWait: maybe nothing was waiting)
    Stream,        // the source ended it with a zero-size message
    ReadFailed,    // error says why: the read's error, or ERROR_MORE_DATA
    RebuildFailed  // failure holds the rebuild's raised error, for the caller's frame to log
  };
  struct Outcome {
    End end = End::None;
    DWORD error = ERROR_SUCCESS;
    std::exception_ptr failure;
  };

  // Throws std::bad_alloc when the blocks cannot be had.
  PipeItemReader();
  PipeItemReader(const PipeItemReader&) = delete;
  PipeItemReader& operator=(const PipeItemReader&) = delete;

  // One read of pipe, appending what it rebuilt to *items. Flow::Block sleeps until the first message.
  Outcome Read(const KelErrorContext& ctx, HANDLE pipe, kel::win::Flow flow, std::vector<ComPtr<IKelLoupeLogItem>>* items);

 private:
  // Cleared before each read, as a single record block was: a rebuild never sees an earlier message's bytes.
  std::unique_ptr<BYTE[]> blocks_;
  LogItemRebuilder rebuilder_;
};

}  // namespace kel::loupe
