/*
 * Stores the save callback and runs it before TriggerSave returns.
 */
#include "persistency/Persistable.h"

#include <utility>

namespace persistency {

Persistable::Persistable(SaveTrigger trigger) : save_trigger_(std::move(trigger)) {}

void Persistable::TriggerSave() { save_trigger_(); }

}  // namespace persistency
