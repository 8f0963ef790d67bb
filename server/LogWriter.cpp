// TLogWriter: the server's one log.
#include "server/LogWriter.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/http/FileLog.h"
#include "server/Global.h"
#include "server/OpsProvider.h"
#include "server/QQWry.h"
#include "system/LogMask.h"
#include "system/Utils.h"

namespace tessel {

static_assert(sizeof(TServerRunningStatus) == kRunningStatusSize);
static_assert(kRunningStatusSize <= static_cast<int>(kSharedLogDataSize));

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a day-count date-time
// The URL and the User-Agent of a connection line share the line's budget of client text.
constexpr std::size_t kLogUrlMax = kLogClientTextMax - 512;

// Percent-decodes `piece`; kept as written when its escapes are not valid.
std::string DecodeRaw(std::string_view piece, bool plusIsSpace) {
  auto pct = boost::urls::make_pct_string_view(boost::urls::string_view(piece.data(), piece.size()));
  if (!pct) return std::string(piece);
  boost::urls::encoding_opts opt;
  opt.space_as_plus = plusIsSpace;
  return pct->decode(opt);
}

// Decoded text as a log line shows it: control characters (a line break would forge a log line)
// written back as %XX.
std::string Printable(const std::string& decoded) {
  std::string out;
  out.reserve(decoded.size());
  for (char c : decoded) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

TLogWriter::TLogWriter(std::uint32_t ALogSaveTypes, http::FileLog* AFileLog, std::string AQQWryFileName)
    : FLogSaveTypes(ALogSaveTypes),
      FItems(std::make_unique<TSharedLogItems>()),  // value-initialised: every slot zero
      qqwryFileName(AQQWryFileName.empty() ? QQWryDefaultFileName() : std::move(AQQWryFileName)),
      FFileLog(AFileLog ? AFileLog : &http::GetFileLog()) {
  FLine.reserve(1024);
  FFileName.reserve(64);
}

TLogWriter::~TLogWriter() = default;

void TLogWriter::UpdateClock() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t second = static_cast<std::time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (second != FClockSecond) {
    std::tm tm{};
    localtime_r(&second, &tm);
    std::strftime(FClockText, sizeof FClockText, "%Y-%m-%d %H:%M:%S", &tm);
    std::strftime(FClockDate, sizeof FClockDate, "%Y%m%d", &tm);
    FClockDayBase = kUnixEpochDays + static_cast<double>(second + tm.tm_gmtoff) / 86400.0;
    FClockSecond = second;
  }
  FLine.assign(FClockText, 19);
  char tail[5] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                  static_cast<char>('0' + milli % 10), ';'};
  FLine.append(tail, 5);
  FClockNow = FClockDayBase + milli / 86400000.0;
}

void TLogWriter::Write(TLogType ALogType, std::string_view Value, std::string_view AName) {
  if (!Needed(ALogType)) return;
  if (ALogType < GetServerMetrics().LogLinesByType.size()) GetServerMetrics().LogLinesByType[ALogType]->Inc();
  std::lock_guard lock(FLock);
  UpdateClock();  // FLine = "yyyy-mm-dd hh:nn:ss.zzz;"

  FFileName.assign(AName);
  FFileName.append(FClockDate, 8);
  FFileLog->Append(FFileName, Value);

  if (FLogIndex == 0) FLogIndex = 1;
  if (FItems) {
    TSharedLogItem& item = (*FItems)[static_cast<std::size_t>(FLogIndex)];
    std::size_t length = Utf8Prefix(Value, kSharedLogDataSize);
    item.LogType = ALogType;
    item.DateTime = FClockNow;
    item.Length = static_cast<std::uint32_t>(length);
    std::memcpy(item.Data, Value.data(), length);
  }
  if (++FLogIndex >= kSharedLogItemCount) FLogIndex = 1;

  FLine.append(Value);
  FLine.push_back('\n');
  std::fwrite(FLine.data(), 1, FLine.size(), stdout);
  std::fflush(stdout);
  if (FLine.capacity() > 64 * 1024) FLine = std::string();  // do not keep a huge line's buffer
}

std::string TLogWriter::Location(const std::string& AAddress) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(qqwryFileName, ec)) return {};
  std::lock_guard lock(FQQWryLock);
  try {
    if (!FQQWry) FQQWry = std::make_unique<TQQWry>(qqwryFileName);
    return FQQWry->GetLocation(AAddress);
  } catch (const std::exception&) {
    // An address the file cannot place (IPv6) or a file that cannot be read: no location, and
    // the line is still written.
    return {};
  }
}

void TLogWriter::Log(const ILogConnection* Sender, TLogType ALogType, std::string_view Value, std::string_view AName) {
  if (!Needed(ALogType)) return;
  if (Sender == nullptr) {
    Write(ALogType, Value, AName);
    return;
  }
  std::string line;
  std::string user = Sender->SessionUserName();
  if (!user.empty()) {
    std::string addr = Sender->PeerAddr();
    std::string location = Location(addr);
    line.reserve(user.size() + location.size() + addr.size() + Value.size() + 16);
    line.append(user).append(" ").append(location).append(" ").append(addr).append(":");
    line.append(Sender->PeerPort()).append(" ").append(Value);
  } else {
    line.append(Sender->PeerAddr()).append(":").append(Sender->PeerPort()).append(" ");
    line.append(Sender->Method()).append(" ").append(ClipLogText(MaskedUrl(Sender->Url()), kLogUrlMax)).append(" ");
    line.append(ClipLogText(Sender->UserAgent(), kLogClientTextMax - kLogUrlMax)).append(" ").append(Value);
  }
  Write(ALogType, line, AName);
}

int TLogWriter::LogIndex() const {
  std::lock_guard lock(FLock);
  return FLogIndex;
}

void TLogWriter::TakeLines(const std::function<void(int ASlot, const TSharedLogItem& AItem)>& AReader) {
  std::lock_guard lock(FLock);
  for (int slot = 1; slot < kSharedLogItemCount; ++slot) {
    TSharedLogItem& item = (*FItems)[static_cast<std::size_t>(slot)];
    if (item.Length == 0) continue;
    AReader(slot, item);
    item.Length = 0;
  }
}

bool TLogWriter::PublishStatus(const TServerRunningStatus& AStatus) {
  std::lock_guard lock(FLock);
  TSharedLogItem& item = (*FItems)[0];
  if (item.Length != 0) return false;
  UpdateClock();
  item.LogType = ltInfo;
  item.DateTime = FClockNow;
  std::memcpy(item.Data, &AStatus, kRunningStatusSize);
  item.Length = kRunningStatusSize;
  return true;
}

bool TLogWriter::TakeStatus(TServerRunningStatus& AStatus) {
  std::lock_guard lock(FLock);
  TSharedLogItem& item = (*FItems)[0];
  if (item.Length != kRunningStatusSize) {
    item.Length = 0;  // nothing, or not a status block: leave the slot free for the next one
    return false;
  }
  std::memcpy(&AStatus, item.Data, kRunningStatusSize);
  item.Length = 0;
  return true;
}

std::string TLogWriter::MaskedUrl(std::string_view ARawUrl) {
  std::string out;
  std::size_t q = ARawUrl.find('?');
  out = Printable(DecodeRaw(ARawUrl.substr(0, q), false));
  if (q == std::string_view::npos) return out;
  out.push_back('?');
  std::string_view query = ARawUrl.substr(q + 1);
  std::size_t hash = query.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : query.substr(hash);
  query = query.substr(0, hash == std::string_view::npos ? query.size() : hash);
  // Pairs are split at '&' and at ';' (which some servers take as a separator too), and the name
  // is judged after decoding, control bytes and all.
  while (true) {
    const std::size_t sep = query.find_first_of("&;");
    std::string_view pair = query.substr(0, sep);
    std::size_t eq = pair.find('=');
    const std::string key = DecodeRaw(pair.substr(0, eq), true);
    out.append(Printable(key));
    if (eq != std::string_view::npos) {
      out.push_back('=');
      if (IsSecretName(key)) {
        out.append("***");
      } else {
        out.append(Printable(DecodeRaw(pair.substr(eq + 1), true)));
      }
    }
    if (sep == std::string_view::npos) break;
    out.push_back(query[sep]);
    query = query.substr(sep + 1);
  }
  out.append(Printable(DecodeRaw(fragment, false)));
  return out;
}

TLogWriter& GetLogWriter() {
  // Never destroyed: services that log while the program ends must still find it.
  static TLogWriter* const instance = new TLogWriter(kLogSaveTypesAll);
  return *instance;
}

}  // namespace tessel
