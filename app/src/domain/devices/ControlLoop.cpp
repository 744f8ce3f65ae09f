#include "domain/devices/ControlLoop.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "domain/devices/ListChanges.h"
#include "remoteitf/JsonWriter.h"
#include "util/Util.h"

namespace domain {

namespace pt = boost::posix_time;

namespace {

constexpr std::chrono::seconds kSendInterval{30};

}  // namespace

ControlLoop::ControlLoop(std::string loop_id, std::string device_id, ILogClient::Ptr log_client,
                         SteadyNow steady_now, ILoopObserver::Ptr observer)
    : remoteitf::Resource(std::move(loop_id)),
      log_client_(std::move(log_client)),
      observer_(std::move(observer)),
      list_id_(std::to_string(std::strtoul(GetID().c_str(), nullptr, 10))),
      last_send_time_(pt::microsec_clock::local_time()),
      next_send_time_(last_send_time_ + pt::seconds(kSendInterval.count())),
      steady_now_(steady_now ? std::move(steady_now) : SteadyNow(&std::chrono::steady_clock::now)),
      device_id_(std::move(device_id)) {
  last_send_steady_ = steady_now_();
}

ControlLoop::Ptr ControlLoop::Create(std::string loop_id, std::string device_id, ILogClient::Ptr log_client,
                                     SteadyNow steady_now, ILoopObserver::Ptr observer) {
  return std::make_shared<ControlLoop>(std::move(loop_id), std::move(device_id), std::move(log_client),
                                       std::move(steady_now), std::move(observer));
}

bool ControlLoop::TempWithinLimits(float temperature) {
  // NaN fails both comparisons and is therefore out of limits.
  return temperature > -50.0f && temperature < 100.0f;
}

QuendoQuickInfoMessage ControlLoop::GetData() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return quick_info_cache_;
}

void ControlLoop::GetQuickInfo(QuendoQuickInfoMessage::QuickInfo& record, pt::ptime& stamp) const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  record = quick_info_cache_.GetQuickInfoData();
  stamp = quick_info_cache_.GetTimestamp();
}

void ControlLoop::Seed(const QuendoQuickInfoMessage& message) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    quick_info_cache_ = message;
    answer_.clear();
    ++changes_;
  }
  ListChanges::Count(ListChanges::kLoops);
}

remoteitf::IResource::Ptr ControlLoop::GetChildByID(std::string id) {
  if (id == "history" && observer_) {
    if (const ILoopHistory::Ptr history = observer_->History()) {
      if (remoteitf::IResource::Ptr node = history->Node(device_id_, GetID())) {
        return node;
      }
    }
  }
  return remoteitf::Resource::GetChildByID(std::move(id));
}

void ControlLoop::UpdateQuickInfo(const QuendoQuickInfoMessage& message, bool connected) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    quick_info_cache_ = message;
    answer_.clear();
    list_element_.clear();
    ++changes_;
  }
  ListChanges::Count(ListChanges::kLoops);
  if (observer_) {
    observer_->OnQuickInfo(device_id_, GetID(), message, connected);
  }
  if (!connected) {
    return;
  }
  const pt::ptime stamp = message.GetTimestamp();
  if (stamp.is_not_a_date_time() || stamp.is_neg_infinity()) {
    return;
  }
  // The stamps decide while they go forward; the steady clock is asked only once they
  // went back, so that a quick info costs no reading of a clock. Compared, not
  // subtracted: nearly every quick info ends here, and a difference of two times
  // costs several times a comparison.
  const bool went_back = stamp < last_send_time_;
  std::chrono::steady_clock::time_point now{};
  if (went_back) {
    now = steady_now_();
    if (now - last_send_steady_ <= kSendInterval) {
      return;
    }
  } else if (stamp <= next_send_time_) {
    return;
  }
  if (log_client_) {
    const std::string prefix = device_id_ + "." + GetID();
    if (message.GetRTempExist() && !message.GetRTempErr() && TempWithinLimits(message.GetRTemp())) {
      log_client_->SendData(prefix + ".RTemp", message.GetRTempStr(), stamp);
    }
    if (message.GetDTempExist() && !message.GetDTempErr() && TempWithinLimits(message.GetDTemp())) {
      log_client_->SendData(prefix + ".DTemp", message.GetDTempStr(), stamp);
    }
    if (message.GetSVExist()) {
      log_client_->SendData(prefix + ".SV_Out", message.GetSVOutStr(), stamp);
    }
    if (message.GetDVExist()) {
      log_client_->SendData(prefix + ".DV_Out", message.GetDVOutStr(), stamp);
    }
    if (message.GetHGExist()) {
      log_client_->SendData(prefix + ".HG_Out", message.GetHGOutStr(), stamp);
    }
    if (message.GetHGExist() && TempWithinLimits(message.GetSollTemp())) {
      log_client_->SendData(prefix + ".SollTemp", message.GetSollTempStr(), stamp);
    }
  }
  last_send_time_ = stamp;
  next_send_time_ = stamp + pt::seconds(kSendInterval.count());
  last_send_steady_ = went_back ? now : steady_now_();
}

namespace {

std::string Render(const QuendoQuickInfoMessage& q) {
  remoteitf::JsonWriter out;
  // The answer is about 450 characters; the writer asks for room for the worst
  // case of every member (each character escaped), which this covers without a regrowth.
  out.Reserve(1024);
  out.BeginObject();
  out.Member("RTemp", q.GetRTempStr());
  out.Member("RTemp_Exist", q.GetRTempExistStr());
  out.Member("RTemp_Err", q.GetRTempErrStr());
  out.Member("RTemp_Info", q.GetRTempInfoStr());
  out.Member("Reg_Err", q.GetRegErrStr());
  out.Member("Reg_Info", q.GetRegInfoStr());
  out.Member("DTemp", q.GetDTempStr());
  out.Member("DTemp_Exist", q.GetDTempExistStr());
  out.Member("DTemp_Err", q.GetDTempErrStr());
  out.Member("DTemp_Info", q.GetDTempInfoStr());
  out.Member("SV_Out", q.GetSVOutStr());
  out.Member("SV_Exist", q.GetSVExistStr());
  out.Member("DV_Out", q.GetDVOutStr());
  out.Member("DV_Exist", q.GetDVExistStr());
  out.Member("HG_Out", q.GetHGOutStr());
  out.Member("HG_Exist", q.GetHGExistStr());
  out.Key("QInfo");
  out.BeginObject();
  out.Member("DV_Err", q.GetQInfo_DVErrStr());
  out.Member("DV_Info", q.GetQInfo_DVInfoStr());
  out.Member("HG_Err", q.GetQInfo_HGErrStr());
  out.Member("HG_Info", q.GetQInfo_HGInfoStr());
  out.Member("SV_Err", q.GetQInfo_SVErrStr());
  out.Member("SV_Info", q.GetQInfo_SVInfoStr());
  out.Member("Op_Mode", q.GetQInfo_OPModeStr());
  out.EndObject();
  out.Member("SollTemp", q.GetSollTempStr());
  out.Member("timestamp", util::PTimeToString(q.GetTimestamp()));
  out.EndObject();
  return out.Release();
}

// Both hex digits of every byte value, so that a byte costs one load.
constexpr std::array<char, 512> HexPairs() {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<char, 512> pairs{};
  for (int value = 0; value < 256; ++value) {
    pairs[2 * value] = kHex[value >> 4];
    pairs[2 * value + 1] = kHex[value & 0x0F];
  }
  return pairs;
}
constexpr std::array<char, 512> kHexPairs = HexPairs();

// Written by hand into one buffer, not through a JsonWriter: nothing in it is ever
// escaped (decimal digits, upper-case hex, the date's digits and separators or the
// words of a time that is not one), so the text is the writer's. The browser's poll
// renders 508 of these after a polling pass: through the writer, from a copy of the
// message with its payload as a vector, the loops took 1.1 M of the poll's
// 1.66 M instructions of rendering; now about 550 each, the lock, the time and the
// copy into the answer included.
void RenderListElement(const std::string& id, const QuendoQuickInfoMessage& q, std::string& out) {
  static constexpr std::string_view kId = "{\"id\":\"";
  static constexpr std::string_view kPayload = "\",\"payload\":\"";
  static constexpr std::string_view kStamp = "\",\"timestamp\":\"";
  static constexpr std::string_view kEnd = "\"}";
  char stamp[util::kPTimeTextSize];
  const std::string_view stamp_text = util::FormatPTime(q.GetTimestamp(), true, stamp);
  const std::size_t size = q.DataSize();
  const std::size_t length = kId.size() + id.size() + kPayload.size() + 2 * size + kStamp.size() +
                             stamp_text.size() + kEnd.size();
  out.resize(length);
  char* p = &out[0];
  const auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  put(kId);
  put(id);
  put(kPayload);
  const uint8_t* const bytes = q.DataBytes();
  for (std::size_t i = 0; i < size; ++i, p += 2) {
    std::memcpy(p, &kHexPairs[2 * bytes[i]], 2);
  }
  put(kStamp);
  put(stamp_text);
  put(kEnd);
}

}  // namespace

void ControlLoop::AppendListElement(std::string& out) {
  // Rendered under the lock: that makes the event loop's update wait about 400
  // instructions at most, and spares every first read after an update a copy of the
  // values and a second lock.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (list_element_.empty()) {
    RenderListElement(list_id_, quick_info_cache_, list_element_);
  }
  out.append(list_element_);
}

void ControlLoop::Get(const std::vector<remoteitf::CallParameter>& /*params*/, remoteitf::CallParameter* p_out) {
  remoteitf::SetJsonResult(p_out, Answer());
}

std::string ControlLoop::Answer() {
  QuendoQuickInfoMessage values;
  std::uint64_t changes = 0;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (!answer_.empty()) {
      return answer_;
    }
    values = quick_info_cache_;
    changes = changes_;
  }
  // Rendered outside the lock, so that the event loop's update never waits for it;
  // kept only if no update came meanwhile.
  std::string answer = Render(values);
  std::lock_guard<std::mutex> lock(cache_mutex_);
  if (changes == changes_) {
    answer_ = answer;
  }
  return answer;
}

}  // namespace domain
