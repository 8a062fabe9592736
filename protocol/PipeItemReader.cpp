/*
 * Takes up to a batch of pipe messages in one system call and turns them into log items. Each
 * message lands in its own block, the rebuilder reads the blocks in order, and the loop stops at
 * the first end it meets, leaving later messages of that batch unread. The used blocks are then
 * zeroed for the next call.
 */
#include "protocol/PipeItemReader.h"

#include <cstring>

#include "platform/win/LastError.h"
#include "platform/win/NamedPipe.h"

namespace kel::loupe {

PipeItemReader::PipeItemReader() : blocks_(new BYTE[kPipeReadBatch * kRecordBlockBytes]()) {}

PipeItemReader::Outcome PipeItemReader::Read(const KelErrorContext& ctx, HANDLE pipe, kel::win::Flow flow,
                                             std::vector<ComPtr<IKelLoupeLogItem>>* items) {
  kel::win::PipeMessage slots[kPipeReadBatch];
  for (std::size_t i = 0; i < kPipeReadBatch; ++i) slots[i] = {blocks_.get() + i * kRecordBlockBytes, kRecordBlockBytes};
  std::size_t count = 0;
  const BOOL ok = kel::win::ReadPipeMessages(pipe, slots, &count, flow);
  // Taken at once, because later calls may overwrite the thread's last error.
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && count == 0 && error == ERROR_NO_DATA && flow == kel::win::Flow::NoWait) return {};
  // A class registered or unregistered before this read is in force for what it returned.
  if (count > 0) rebuilder_.Refresh();
  Outcome outcome;
  for (std::size_t i = 0; i < count; ++i) {
    kel::win::PipeMessage& slot = slots[i];
    if (slot.truncated) {
      outcome = {End::ReadFailed, ERROR_MORE_DATA, nullptr};
      break;
    }
    if (slot.size == 0) {
      outcome.end = End::Stream;
      break;
    }
    try {
      items->push_back(rebuilder_.Rebuild(ctx, static_cast<const BYTE*>(slot.data), slot.size));
    } catch (...) {
      outcome = {End::RebuildFailed, ERROR_SUCCESS, std::current_exception()};
      break;
    }
  }
  // Runs after an early break too, and covers the messages behind the end.
  for (std::size_t i = 0; i < count; ++i) std::memset(slots[i].data, 0, slots[i].size);
  // An end found among the messages came first, so it wins over the read's own error.
  if (outcome.end == End::None && !ok) outcome = {End::ReadFailed, error, nullptr};
  return outcome;
}

}  // namespace kel::loupe
