#include "domain/devices/ControlLoop.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>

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
      last_send_time_(pt::microsec_clock::local_time()),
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

void ControlLoop::UpdateQuickInfo(QuendoQuickInfoMessage message, bool connected) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    quick_info_cache_ = message;
    answer_.clear();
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
  // went back, so that a quick info costs no reading of a clock.
  const pt::time_duration since = stamp - last_send_time_;
  std::chrono::steady_clock::time_point now{};
  if (since.is_negative()) {
    now = steady_now_();
    if (now - last_send_steady_ <= kSendInterval) {
      return;
    }
  } else if (!since.is_pos_infinity() && since <= pt::seconds(kSendInterval.count())) {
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
  last_send_steady_ = since.is_negative() ? now : steady_now_();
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

}  // namespace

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
