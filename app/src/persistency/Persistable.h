#pragma once
// Base of the domain objects that ask for the property store to be saved without
// knowing who owns it.

#include <boost/property_tree/ptree.hpp>
#include <functional>

namespace persistency {

class Persistable {
 public:
  // Provided by the owner of the property store; it collects the stored subtrees and
  // writes the store. Called on whatever thread requests the save.
  using SaveTrigger = std::function<void()>;

  explicit Persistable(SaveTrigger trigger);
  virtual ~Persistable() = default;

  // Calls the trigger; an empty trigger throws std::bad_function_call.
  void TriggerSave();

  // The object's stored subtree. The object does not place it anywhere: the owner of
  // the store does.
  virtual boost::property_tree::ptree Save() = 0;

 private:
  SaveTrigger save_trigger_;
};

}  // namespace persistency
