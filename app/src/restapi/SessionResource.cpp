/*
 * Reports the caller's login state as JSON and hands logout requests on to the access policy. Both
 * paths take the caller's identity from the call parameters and keep nothing between calls. A null
 * policy is valid: Get then reports no login with full access, and logout changes nothing.
 */
#include "restapi/SessionResource.h"

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <utility>

#include "remoteitf/LoginUser.h"

namespace restapi {

namespace {

// The first header parameter with a non-null tree decides, even when it lacks the field; the
// result is then empty.
std::string AuthorizationOf(const std::vector<remoteitf::CallParameter>& params) {
  for (const auto& param : params) {
    if (param.type == remoteitf::CallParameter::HTTP_HEADERS) {
      const auto& headers = boost::any_cast<const remoteitf::IResource::PTreePtr&>(param.data);
      if (headers) {
        return headers->get<std::string>("Authorization", "");
      }
    }
  }
  return "";
}

}  // namespace

SessionResource::SessionResource(std::shared_ptr<const AccessPolicy> policy)
    : remoteitf::Resource("session"), policy_(std::move(policy)) {
  const remoteitf::Resource::Ptr ops = CreateChild("ops");
  // The handler captures a bare this, so it must not run after this node is gone.
  ops->AddChild(remoteitf::Redirector::Create(
      "logout", &remoteitf::NotImplementedOperation,
      [this](const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
        Logout(params, p_out);
      },
      &remoteitf::NotImplementedOperation, &remoteitf::NotImplementedOperation));
}

SessionResource::Ptr SessionResource::Create(std::shared_ptr<const AccessPolicy> policy) {
  return std::make_shared<SessionResource>(std::move(policy));
}

void SessionResource::Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
  const bool login = policy_ && policy_->LoginEnabled();
  const std::string user = remoteitf::LoginUserOf(params);
  // Without login nobody is restricted, so the role is not even asked for.
  const bool read_only = login && policy_->RoleOf(user.c_str()) != AccessPolicy::Role::kFull;
  // Written by hand because PTreeToJSON would quote the boolean as a string.
  std::string json = std::string("{\"login\":") + (login ? "true" : "false") + ",\"user\":\"";
  // A name from the role lists of the credentials: only the JSON quotes need care.
  for (const char c : user) {
    // A name a"b goes out as a\"b.
    if (c == '"' || c == '\\') {
      json += '\\';
    }
    json += c;
  }
  json += std::string("\",\"access\":\"") + (read_only ? "read" : "full") + "\"}";
  p_out->type = remoteitf::CallParameter::JSON_TEXT;
  p_out->data = std::move(json);
}

void SessionResource::Logout(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) {
  if (policy_) {
    const std::string authorization = AuthorizationOf(params);
    // A missing header and an empty one both reach the policy as null.
    policy_->Retire(authorization.empty() ? nullptr : authorization.c_str());
  }
  p_out->type = remoteitf::CallParameter::JSON_TEXT;
  p_out->data = std::string("{}");
}

}  // namespace restapi
