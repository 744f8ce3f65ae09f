/*
 * Keeps the latest quick-info message of one control loop for readers and passes its values on to
 * a log client. UpdateQuickInfo() stores the message under cache_mutex_, then sends the usable
 * values if the call says connected and more than 30 seconds of message time have passed since the
 * last send. Get() renders the stored message as a property tree, whether or not it was logged.
 */
#include "domain/ControlLoop.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>

#include "util/Util.h"

namespace domain {

namespace pt = boost::posix_time;

// last_send_time_ starts at the creation time, so nothing is logged until a message is stamped
// more than 30 seconds later. It is local time, and the message stamps are measured against it.
ControlLoop::ControlLoop(std::string loop_id, std::string device_id, ILogClient::Ptr log_client)
    : remoteitf::Resource(std::move(loop_id)),
      log_client_(std::move(log_client)),
      last_send_time_(pt::microsec_clock::local_time()),
      device_id_(std::move(device_id)) {}

ControlLoop::Ptr ControlLoop::Create(std::string loop_id, std::string device_id, ILogClient::Ptr log_client) {
  return std::make_shared<ControlLoop>(std::move(loop_id), std::move(device_id), std::move(log_client));
}

bool ControlLoop::TempWithinLimits(float temperature) {
  // NaN fails both comparisons and is therefore out of limits.
  return temperature > -50.0f && temperature < 100.0f;
}

QuendoQuickInfoMessage ControlLoop::GetData() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return quick_info_cache_;
}

void ControlLoop::UpdateQuickInfo(QuendoQuickInfoMessage message, bool connected) {
  {
    // The lock covers just the cache; the log client is called later with the local message, so a
    // slow client does not hold up GetData().
    std::lock_guard<std::mutex> lock(cache_mutex_);
    quick_info_cache_ = message;
  }
  if (!connected) {
    return;
  }
  const pt::ptime stamp = message.GetTimestamp();
  if (stamp.is_not_a_date_time() || stamp.is_neg_infinity()) {
    return;
  }
  // A stamp older than the last one gives a negative difference and ends here too. After a send
  // stamped 12:00:00, a message of 12:00:30 is dropped and one of 12:00:31 goes through.
  const pt::time_duration since = stamp - last_send_time_;
  if (!since.is_pos_infinity() && since <= pt::seconds(30)) {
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
  // Moves on even if no value qualified or there is no log client, so the next attempt waits
  // another 30 seconds.
  last_send_time_ = stamp;
}

void ControlLoop::Get(const std::vector<remoteitf::CallParameter>& /*params*/, remoteitf::CallParameter* p_out) {
  auto tree = remoteitf::PrepareTreeResult(p_out);
  // One copy serves the whole answer, so its fields belong to the same message. Keys with a dot
  // nest: QInfo.DV_Err becomes DV_Err below a QInfo node.
  const QuendoQuickInfoMessage q = GetData();
  tree->put("RTemp", q.GetRTempStr());
  tree->put("RTemp_Exist", q.GetRTempExistStr());
  tree->put("RTemp_Err", q.GetRTempErrStr());
  tree->put("RTemp_Info", q.GetRTempInfoStr());
  tree->put("Reg_Err", q.GetRegErrStr());
  tree->put("Reg_Info", q.GetRegInfoStr());
  tree->put("DTemp", q.GetDTempStr());
  tree->put("DTemp_Exist", q.GetDTempExistStr());
  tree->put("DTemp_Err", q.GetDTempErrStr());
  tree->put("DTemp_Info", q.GetDTempInfoStr());
  tree->put("SV_Out", q.GetSVOutStr());
  tree->put("SV_Exist", q.GetSVExistStr());
  tree->put("DV_Out", q.GetDVOutStr());
  tree->put("DV_Exist", q.GetDVExistStr());
  tree->put("HG_Out", q.GetHGOutStr());
  tree->put("HG_Exist", q.GetHGExistStr());
  tree->put("QInfo.DV_Err", q.GetQInfo_DVErrStr());
  tree->put("QInfo.DV_Info", q.GetQInfo_DVInfoStr());
  tree->put("QInfo.HG_Err", q.GetQInfo_HGErrStr());
  tree->put("QInfo.HG_Info", q.GetQInfo_HGInfoStr());
  tree->put("QInfo.SV_Err", q.GetQInfo_SVErrStr());
  tree->put("QInfo.SV_Info", q.GetQInfo_SVInfoStr());
  tree->put("QInfo.Op_Mode", q.GetQInfo_OPModeStr());
  tree->put("SollTemp", q.GetSollTempStr());
  tree->put("timestamp", util::PTimeToString(q.GetTimestamp()));
}

}  // namespace domain
