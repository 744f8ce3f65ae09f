#pragma once
// api/v1/session: who the caller is logged in as, and ops/logout, which retires the
// digest nonce the caller used (see DigestLogin::Retire).
//
// Threads: web-server workers, several at once; the node reads only the policy,
// which outlives the tree's service (the web server stops before it goes).

#include <memory>
#include <vector>

#include "remoteitf/Resource.h"
#include "restapi/AccessPolicy.h"

namespace restapi {

class SessionResource : public remoteitf::Resource {
 public:
  using Ptr = std::shared_ptr<SessionResource>;

  explicit SessionResource(std::shared_ptr<const AccessPolicy> policy);
  static Ptr Create(std::shared_ptr<const AccessPolicy> policy);

  // {"login":true,"user":"admin","access":"full"}; "read" for a read-only user.
  void Get(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out) override;

 private:
  void Logout(const std::vector<remoteitf::CallParameter>& params, remoteitf::CallParameter* p_out);

  const std::shared_ptr<const AccessPolicy> policy_;
};

}  // namespace restapi
