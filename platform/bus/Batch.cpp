#include "platform/bus/internal/Batch.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/bus/internal/WireOut.h"
#include "platform/win/UniqueFd.h"

namespace kel::bus {
namespace {

constexpr int kMaxDepth = 64;             // the bus allows 32 nested structs and 32 nested arrays
constexpr std::size_t kMaxSignature = 255;  // the bus's limit for a message's signature

// The size of a fixed-size basic type's value in a batch (0: not one).
std::size_t FixedSize(char type) {
  switch (type) {
    case SD_BUS_TYPE_BYTE: return 1;
    case SD_BUS_TYPE_INT16:
    case SD_BUS_TYPE_UINT16: return 2;
    case SD_BUS_TYPE_BOOLEAN:
    case SD_BUS_TYPE_INT32:
    case SD_BUS_TYPE_UINT32: return 4;
    case SD_BUS_TYPE_INT64:
    case SD_BUS_TYPE_UINT64:
    case SD_BUS_TYPE_DOUBLE: return 8;
    default: return 0;
  }
}

bool IsStringType(char type) {
  return type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH || type == SD_BUS_TYPE_SIGNATURE;
}

// The length of the one complete type at the start of signature, 0 when there is none.
std::size_t CompleteTypeLength(std::string_view signature, int depth = 0) {
  if (signature.empty() || depth > kMaxDepth) return 0;
  const char c = signature[0];
  if (FixedSize(c) || IsStringType(c) || c == SD_BUS_TYPE_VARIANT) return 1;
  if (c == SD_BUS_TYPE_ARRAY) {
    const std::size_t element = CompleteTypeLength(signature.substr(1), depth + 1);
    return element ? element + 1 : 0;
  }
  if (c != SD_BUS_TYPE_STRUCT_BEGIN && c != SD_BUS_TYPE_DICT_ENTRY_BEGIN) return 0;
  const char end = c == SD_BUS_TYPE_STRUCT_BEGIN ? SD_BUS_TYPE_STRUCT_END : SD_BUS_TYPE_DICT_ENTRY_END;
  std::size_t i = 1;
  while (i < signature.size() && signature[i] != end) {
    const std::size_t field = CompleteTypeLength(signature.substr(i), depth + 1);
    if (!field) return 0;
    i += field;
  }
  return i < signature.size() && i > 1 ? i + 1 : 0;
}

void PutU32(std::string& to, std::uint32_t v) { to.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutText(std::string& to, std::string_view text) {
  PutU32(to, static_cast<std::uint32_t>(text.size()));
  to.append(text);
  to.push_back('\0');
}

// Reads a batch, checking every length against what is left.
class BatchIn {
 public:
  BatchIn(const void* data, std::size_t size) : p_(static_cast<const char*>(data)), end_(p_ + size) {}
  bool AtEnd() const { return p_ == end_; }
  bool Take(void* to, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size) return false;
    std::memcpy(to, p_, size);
    p_ += size;
    return true;
  }
  bool TakeU32(std::uint32_t* v) { return Take(v, sizeof *v); }
  // A view of the next size bytes, which this reader passes over.
  bool TakeBytes(std::size_t size, const char** data) {
    if (static_cast<std::size_t>(end_ - p_) < size) return false;
    *data = p_;
    p_ += size;
    return true;
  }
  bool TakeText(const char** text) {
    std::uint32_t size = 0;
    const char* data = nullptr;
    if (!TakeU32(&size) || size == UINT32_MAX || !TakeBytes(size + 1, &data) || data[size] != '\0') return false;
    if (std::memchr(data, '\0', size)) return false;
    *text = data;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

int AppendOne(BatchIn& in, sd_bus_message* m, std::string_view type, int depth);

// Every complete type of signature, in turn.
int AppendAll(BatchIn& in, sd_bus_message* m, std::string_view signature, int depth) {
  while (!signature.empty()) {
    const std::size_t length = CompleteTypeLength(signature, depth);
    if (!length) return -EBADMSG;
    if (int r = AppendOne(in, m, signature.substr(0, length), depth); r < 0) return r;
    signature.remove_prefix(length);
  }
  return 0;
}

// One value of the complete type `type`, read from the batch and appended to m.
int AppendOne(BatchIn& in, sd_bus_message* m, std::string_view type, int depth) {
  if (depth > kMaxDepth) return -EBADMSG;
  const char c = type[0];
  if (const std::size_t size = FixedSize(c)) {
    union {
      std::uint64_t u64;
      double d;
      char bytes[8];
    } value{};
    if (!in.Take(value.bytes, size)) return -EBADMSG;
    return sd_bus_message_append_basic(m, c, value.bytes);
  }
  if (IsStringType(c)) {
    const char* text = nullptr;
    if (!in.TakeText(&text)) return -EBADMSG;
    return sd_bus_message_append_basic(m, c, text);
  }
  if (c == SD_BUS_TYPE_VARIANT) {
    const char* contents = nullptr;
    if (!in.TakeText(&contents)) return -EBADMSG;
    const std::string_view inner = contents;
    if (inner.empty() || CompleteTypeLength(inner, depth + 1) != inner.size()) return -EBADMSG;
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r >= 0) r = AppendOne(in, m, inner, depth + 1);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  if (c == SD_BUS_TYPE_ARRAY) {
    const std::string element(type.substr(1));
    std::uint32_t size = 0;
    const char* data = nullptr;
    if (!in.TakeU32(&size) || !in.TakeBytes(size, &data)) return -EBADMSG;
    if (element.size() == 1 && FixedSize(element[0])) {
      if (size % FixedSize(element[0]) != 0) return -EBADMSG;
      return sd_bus_message_append_array(m, element[0], data, size);
    }
    BatchIn elements(data, size);
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, element.c_str());
    while (r >= 0 && !elements.AtEnd()) r = AppendOne(elements, m, element, depth + 1);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  // A struct or dict entry: its fields.
  const std::string fields(type.substr(1, type.size() - 2));
  int r = sd_bus_message_open_container(m, c == SD_BUS_TYPE_STRUCT_BEGIN ? SD_BUS_TYPE_STRUCT : SD_BUS_TYPE_DICT_ENTRY,
                                        fields.c_str());
  if (r >= 0) r = AppendAll(in, m, fields, depth + 1);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The header of the bus message that carries a batch of size bytes to destination, up to and with the length
// of its one argument (ay): a method call, no reply expected, protocol version 1, in this machine's byte order,
// its fields PATH, INTERFACE, MEMBER, DESTINATION and SIGNATURE, each 8-aligned, the header padded to 8.
std::string BatchMessageHeader(const std::string& destination, std::uint32_t serial, std::size_t size) {
  std::string h;
  h.reserve(160 + destination.size());
  const char endian = std::endian::native == std::endian::little ? 'l' : 'B';
  h += endian;
  h += '\x01';  // a method call
  h += '\x01';  // no reply expected
  h += '\x01';  // protocol version
  PutU32(h, static_cast<std::uint32_t>(sizeof(std::uint32_t) + size));
  PutU32(h, serial);
  PutU32(h, 0);  // the fields' byte count, once they are written
  auto pad = [&](std::size_t to) { h.resize((h.size() + to - 1) / to * to, '\0'); };
  auto field = [&](char code, char type, std::string_view value) {
    pad(8);
    h += code;
    h += '\x01';
    h += type;
    h += '\0';
    if (type == SD_BUS_TYPE_SIGNATURE) {
      h += static_cast<char>(value.size());
      h.append(value);
      h += '\0';
    } else {
      PutText(h, value);
    }
  };
  field(1, SD_BUS_TYPE_OBJECT_PATH, kObjectRoot);
  field(2, SD_BUS_TYPE_STRING, kBatchInterface);
  field(3, SD_BUS_TYPE_STRING, kBatchMember);
  field(6, SD_BUS_TYPE_STRING, destination);
  field(8, SD_BUS_TYPE_SIGNATURE, "ay");
  const auto fields = static_cast<std::uint32_t>(h.size() - 16);
  std::memcpy(h.data() + 12, &fields, sizeof fields);
  pad(8);
  PutU32(h, static_cast<std::uint32_t>(size));
  return h;
}

// Sends the batches whose time has come, for threads that went on without waiting. Its thread sleeps on a
// timer set to the earliest time due, so a batch that its own thread sends first (the usual case: the thread
// waits soon after a call) costs setting the timer and clearing it again, and wakes nobody.
class Flusher {
 public:
  static Flusher& Instance() {
    static auto* flusher = new Flusher;  // never destroyed: connections may batch until the process ends
    return *flusher;
  }

  bool Add(const Connection* key, std::weak_ptr<Connection> connection, CallBatches::Clock::time_point when) {
    std::lock_guard lock(lock_);
    if (!started_) {
      timer_.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
      if (!timer_) return false;
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    due_.emplace(when, Due{key, std::move(connection)});
    if (due_.begin()->first == when) ArmLocked();
    return true;
  }

  void Cancel(const Connection* key) {
    std::lock_guard lock(lock_);
    if (due_.empty()) return;
    const auto first = due_.begin()->first;
    std::erase_if(due_, [&](const auto& entry) { return entry.second.key == key; });
    if (due_.empty() || due_.begin()->first != first) ArmLocked();
  }

 private:
  struct Due {
    const Connection* key;  // only compared: the connection may have gone
    std::weak_ptr<Connection> connection;
  };

  // Under lock_: the timer goes off at the earliest time due, or not at all.
  void ArmLocked() {
    itimerspec at{};
    if (!due_.empty()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due_.begin()->first.time_since_epoch()).count();
      // 0 would disarm it: a time already past goes off at once.
      at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr);
  }

  void Run() {
    for (;;) {
      std::uint64_t expirations = 0;
      if (read(timer_.get(), &expirations, sizeof expirations) < 0 && errno != EINTR && errno != EAGAIN) return;
      std::vector<std::weak_ptr<Connection>> now;
      {
        std::lock_guard lock(lock_);
        const auto time = CallBatches::Clock::now();
        while (!due_.empty() && due_.begin()->first <= time) {
          now.push_back(std::move(due_.begin()->second.connection));
          due_.erase(due_.begin());
        }
        ArmLocked();
      }
      for (auto& due : now)
        if (auto connection = due.lock()) connection->SendStaleBatches();
    }
  }

  std::mutex lock_;
  std::multimap<CallBatches::Clock::time_point, Due> due_;  // under lock_
  kel::win::UniqueFd timer_;                                // set once, under lock_, before the thread starts
  bool started_ = false;
};

}  // namespace

BatchEntry::BatchEntry() { values_.reserve(512); }

int BatchEntry::Basic(char type, const void* value) {
  if (const std::size_t size = FixedSize(type)) {
    values_.append(static_cast<const char*>(value), size);
  } else if (IsStringType(type)) {
    const char* text = static_cast<const char*>(value);
    PutText(values_, text ? text : "");
  } else {
    return -EINVAL;  // file descriptors do not travel in batches
  }
  Typed({&type, 1});
  return 0;
}

int BatchEntry::FixedArray(char type, const void* data, std::size_t size) {
  if (!FixedSize(type) || size % FixedSize(type) != 0 || size > UINT32_MAX) return -EINVAL;
  PutU32(values_, static_cast<std::uint32_t>(size));
  values_.append(static_cast<const char*>(data), size);
  const char signature[] = {SD_BUS_TYPE_ARRAY, type};
  Typed({signature, 2});
  return 0;
}

int BatchEntry::Open(char type, const char* contents) {
  if (!contents) return -EINVAL;
  const std::string_view inner = contents;
  if (type == SD_BUS_TYPE_STRUCT) {
    Typed("(" + std::string(inner) + ")");
  } else if (type == SD_BUS_TYPE_DICT_ENTRY) {
    Typed("{" + std::string(inner) + "}");
  } else if (type == SD_BUS_TYPE_VARIANT) {
    PutText(values_, inner);
    Typed("v");
  } else if (type == SD_BUS_TYPE_ARRAY) {
    Typed("a" + std::string(inner));
  } else {
    return -EINVAL;
  }
  open_.push_back({type, values_.size()});
  if (type == SD_BUS_TYPE_ARRAY) PutU32(values_, 0);  // its byte count, once it is closed
  return 0;
}

int BatchEntry::Close() {
  if (open_.empty()) return -EINVAL;
  const auto [type, at] = open_.back();
  open_.pop_back();
  if (type == SD_BUS_TYPE_ARRAY) {
    const std::size_t size = values_.size() - at - sizeof(std::uint32_t);
    if (size > UINT32_MAX) return -E2BIG;
    const auto count = static_cast<std::uint32_t>(size);
    std::memcpy(values_.data() + at, &count, sizeof count);
  }
  return 0;
}

void BatchEntry::Typed(std::string_view type) {
  if (open_.empty()) signature_.append(type);
}

int CallBatches::Add(const std::string& destination, const std::string& path, const std::string& interface,
                     const char* member, const BatchEntry& entry, bool* full) {
  *full = false;
  if (!entry.Complete()) return -EINVAL;
  if (entry.Signature().size() > kMaxSignature) return -E2BIG;  // it could not travel on its own either
  auto batch = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.destination == destination; });
  if (batch == pending_.end()) {
    if (pending_.empty()) since_ = Clock::now();
    pending_.push_back({destination, {}, 0});
    batch = pending_.end() - 1;
    if (!spare_.empty()) {
      batch->bytes = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  std::string& bytes = batch->bytes;
  const std::size_t start = bytes.size();
  PutU32(bytes, 0);
  PutText(bytes, path);
  PutText(bytes, interface);
  PutText(bytes, member);
  PutText(bytes, entry.Signature());
  bytes.append(entry.Values());
  const std::size_t size = bytes.size() - start - sizeof(std::uint32_t);
  if (size > UINT32_MAX) {
    bytes.resize(start);
    return -E2BIG;
  }
  const auto count = static_cast<std::uint32_t>(size);
  std::memcpy(bytes.data() + start, &count, sizeof count);
  ++batch->calls;
  *full = batch->calls >= kMaxBatchCalls || bytes.size() >= kMaxBatchBytes;
  return 0;
}

int CallBatches::Send(sd_bus* bus) {
  int r = pending_.empty() ? 0 : SendTogether(bus);
  if (r == -ENOTSUP) r = SendEach(bus);
  // Their room is kept for the next ones: a busy connection would otherwise give back and fault in again the
  // same memory for every batch.
  for (Pending& p : pending_) {
    if (spare_.size() >= kMaxSpare) break;
    p.bytes.clear();
    spare_.push_back(std::move(p.bytes));
  }
  pending_.clear();
  return r;
}

int CallBatches::SendEach(sd_bus* bus) {
  int failed = 0;
  for (Pending& p : pending_) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, p.destination.c_str(), kObjectRoot, kBatchInterface, kBatchMember);
    Message message(m);
    if (r >= 0) r = sd_bus_message_append_array(m, SD_BUS_TYPE_BYTE, p.bytes.data(), p.bytes.size());
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    if (r < 0) {
      std::fprintf(stderr, "kel bus: lost %zu one-way calls to %s: %s\n", p.calls, p.destination.c_str(),
                   std::strerror(-r));
      if (failed == 0) failed = r;
    }
  }
  const int r = sd_bus_flush(bus);
  return failed < 0 ? failed : std::min(r, 0);
}

// Every pending batch framed as the bus message SendEach would make, all written to the socket at once: an
// item delivered to many clients then costs this thread (and the daemon's wake-up) one write, not one per
// client. sd-bus has nothing of its own left to write once flushed, and nothing else writes on the connection
// while its lock is held, so the messages cannot interleave with sd-bus's. -ENOTSUP when the connection is
// not a socket, before anything was written.
int CallBatches::SendTogether(sd_bus* bus) {
  if (int r = sd_bus_flush(bus); r < 0) return r;
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) return -ENOTSUP;
  std::vector<std::string> headers;
  headers.reserve(pending_.size());
  std::vector<iovec> parts;
  parts.reserve(2 * pending_.size());
  for (Pending& p : pending_) {
    // Serials are only for matching replies, and these want none; they stay clear of sd-bus's own.
    if (++serial_ == 0) serial_ = kFirstSerial;
    headers.push_back(BatchMessageHeader(p.destination, serial_, p.bytes.size()));
    parts.push_back({headers.back().data(), headers.back().size()});
    parts.push_back({p.bytes.data(), p.bytes.size()});
  }
  std::size_t at = 0;
  bool wrote = false;
  while (at < parts.size()) {
    msghdr message{};
    message.msg_iov = parts.data() + at;
    message.msg_iovlen = std::min<std::size_t>(parts.size() - at, IOV_MAX);
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, -1);
        continue;
      }
      if (errno == ENOTSOCK && !wrote) return -ENOTSUP;
      const int error = errno;
      std::fprintf(stderr, "kel bus: lost one-way calls to %zu peers: %s\n", pending_.size(), std::strerror(error));
      return -error;
    }
    wrote = true;
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      iovec& part = parts[at];
      const std::size_t taken = std::min(left, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      left -= taken;
      if (part.iov_len == 0) ++at;
    }
    while (at < parts.size() && parts[at].iov_len == 0) ++at;
  }
  return 0;
}

bool IsBatch(sd_bus_message* m) {
  const char* path = sd_bus_message_get_path(m);
  return path && std::strcmp(path, kObjectRoot) == 0 && sd_bus_message_is_method_call(m, kBatchInterface, kBatchMember) > 0;
}

int SplitBatch(sd_bus* bus, sd_bus_message* batch, const std::function<void(Message)>& take) {
  const char* sender = sd_bus_message_get_sender(batch);
  uint64_t cookie = 1;
  sd_bus_message_get_cookie(batch, &cookie);
  const void* data = nullptr;
  size_t size = 0;
  if (int r = sd_bus_message_read_array(batch, SD_BUS_TYPE_BYTE, &data, &size); r < 0) return r;
  BatchIn in(data, size);
  while (!in.AtEnd()) {
    std::uint32_t length = 0;
    const char* bytes = nullptr;
    if (!in.TakeU32(&length) || !in.TakeBytes(length, &bytes)) return -EBADMSG;
    BatchIn call(bytes, length);
    const char *path = nullptr, *interface = nullptr, *member = nullptr, *signature = nullptr;
    if (!call.TakeText(&path) || !call.TakeText(&interface) || !call.TakeText(&member) ||
        !call.TakeText(&signature) || std::strlen(signature) > kMaxSignature)
      return -EBADMSG;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, nullptr, path, interface, member);
    Message message(m);
    if (r >= 0 && sender) r = sd_bus_message_set_sender(m, sender);
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = AppendAll(call, m, signature, 0);
    if (r >= 0 && !call.AtEnd()) r = -EBADMSG;
    if (r >= 0) r = sd_bus_message_seal(m, cookie, 0);
    if (r < 0) return r;
    take(std::move(message));
  }
  return 0;
}

bool SendBatchesBy(const std::shared_ptr<Connection>& connection, CallBatches::Clock::time_point when) {
  return Flusher::Instance().Add(connection.get(), connection, when);
}

void BatchesSent(const Connection* connection) { Flusher::Instance().Cancel(connection); }

}  // namespace kel::bus
